// What a session keeps for its loop, against fake programs that print as fast as the pipe takes
// them: nothing before the loop starts, a bounded backlog for a loop that falls behind (losing
// only the oldest levels and thumbnails), every line for a loop that keeps up. The end carries
// its result in every case. Heap sizes are taken after a forced collection (node --expose-gc).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

const client = createRequire(import.meta.url)(process.env.CLIENT_PACKAGE_DIR);
const { record, watchScreen } = client;

const execFileAsync = promisify(execFile);
const readingHost =
    path.join(path.dirname(new URL(import.meta.url).pathname), 'reading_host.mjs');
let temp;

before(async () => {
  temp = await fs.mkdtemp(path.join(os.tmpdir(), 'client-unread-'));
});

after(async () => {
  if (temp) await fs.rm(temp, { recursive: true, force: true });
});

// A fake program is a Node.js script: `print(message)` writes one protocol line (`v` added) in
// 64 KiB writes, which block while the pipe is full.
const printer = `
let out = '';
const flush = () => { process.stdout.write(out); out = ''; };
const print = (m) => {
  out += JSON.stringify({ v: 1, ...m }) + '\\n';
  if (out.length >= 65536) flush();
};
// A levels line whose two peaks spell its index (0 to 999999) in thousandths.
const levels = (i) => ({ type: 'levels', you: (i % 1000) / 1000,
                         others: Math.floor(i / 1000) / 1000 });
const started = { type: 'started', path: 'x.wav', sampleRate: 48000, channels: 2,
                  format: 'pcm_s16le', mic: 'Fake Mic', systemAudio: true };
const warning = (i) => ({ type: 'warning', code: 'device_changed',
                          message: 'Now on device ' + i + '.' });
const stopped = { type: 'stopped', path: 'x.wav', frames: 48000, seconds: 1, failedWrites: 0,
                  reason: 'requested' };
`;
let fakes = 0;
async function fake(body) {
  const file = path.join(temp, `fake${fakes++}`);
  await fs.writeFile(file, `#!${process.execPath}\n${printer}\n${body}\nflush();\n`,
                     { mode: 0o755 });
  return file;
}

const levelIndex = (m) => Math.round(m.others * 1000) * 1000 + Math.round(m.you * 1000);

// A record of a million levels lines with a warning every 100 000, between started and stopped.
const million = 1_000_000;
const millionBody = `
print(started);
for (let i = 0; i < ${million}; i++) {
  print(levels(i));
  if (i % 100000 === 99999) print(warning(i));
}
print(stopped);`;
const millionKept = ['started', ...Array(10).fill('warning'), 'stopped'];
const warmUpBody =
    'print(started); for (let i = 0; i < 20000; i++) print(levels(i)); print(stopped);';

// Each host runs in a process of its own (reading_host.mjs) and reports the heap's largest
// growth over the start of its run, sampled every 20 ms after a forced collection.
const hosts = [
  { mode: 'never', name: 'a host that only awaits the end',
    check: (r) => r.dropped === 0 && r.levels === 0 && r.kept.length === 0 },
  { mode: 'slow', name: 'a host that reads slowly',
    check: (r) => r.dropped > 0 && r.levels + r.dropped === million && r.inOrder &&
                  r.kept.join() === millionKept.join() },
  { mode: 'keep-up', name: 'a host that keeps up',
    check: (r) => r.dropped === 0 && r.levels === million && r.consecutive &&
                  r.kept.join() === millionKept.join() },
];

for (const host of hosts) {
  test(`${host.name} holds at most 1 MB of a million lines and still gets the end`,
       { timeout: 120_000 }, async () => {
    const args = [readingHost, await fake(warmUpBody), await fake(millionBody), host.mode];
    const { stdout } = await execFileAsync(process.execPath, ['--expose-gc', ...args],
                                           { timeout: 100_000 });
    const r = JSON.parse(stdout);
    console.log(`${host.name}: the heap grew by at most ${r.growth} bytes; ${r.dropped} dropped`);
    assert.ok(r.growth < 1 << 20, `the heap grew by ${r.growth} bytes`);
    assert.equal(r.reason, 'requested');
    assert.ok(r.stoppedLast, 'the last message of the end is its stopped line');
    assert.ok(host.check(r), stdout);
  });
}

// Each case's loop starts at once (or only after the end) and reads nothing until the program
// has exited: what it then reads is what the bound kept.
// A thumbnail of 9216 black pixels, numbered by its time.
const frame = (i) => ({ type: 'screenFrame', t: 1000 + i, window: 7, w: 128, h: 72,
                        gray: 'A'.repeat(12288) });
const framesIn1MiB = Math.floor(2 ** 20 / JSON.stringify({ v: 1, ...frame(0) }).length);
const label = (m) => (m.type === 'levels' ? `levels ${levelIndex(m)}`
                      : m.type === 'screenFrame' ? `screenFrame ${m.t - 1000}` : m.type);
// The labels of the last `count` of `total` messages of a kind.
const newest = (type, count, total) =>
    Array.from({ length: count }, (_, i) => `${type} ${total - count + i}`);

const backlogs = [
  { name: 'past 4096 messages the oldest levels go, never the stopped line',
    body: 'for (let i = 0; i < 10000; i++) print(levels(i)); print(stopped);',
    read: [...newest('levels', 4095, 10000), 'stopped'], dropped: 10000 - 4095 },
  { name: 'lines that report events stay past the bound, and levels make way for them',
    body: 'for (let i = 0; i < 5000; i++) { print(warning(i)); print(levels(i)); } print(stopped);',
    read: [...Array(5000).fill('warning'), 'stopped'], dropped: 5000 },
  { name: 'past 1 MiB of line text the oldest thumbnails go', command: 'watchScreen',
    body: `for (let i = 0; i < 300; i++) print((${frame})(i));`,
    read: newest('screenFrame', framesIn1MiB, 300), dropped: 300 - framesIn1MiB },
  { name: 'a loop started after the end reads nothing: no line was kept for it', late: true,
    body: 'print(started); for (let i = 0; i < 10; i++) print(levels(i)); print(stopped);',
    read: [], dropped: 0 },
];

test('a loop that falls behind keeps every event and the newest 4096 messages or 1 MiB',
     { timeout: 60_000 }, async () => {
  for (const c of backlogs) {
    const program = await fake(c.body);
    const session = c.command === 'watchScreen'
        ? watchScreen({ program, pids: [1], outDir: temp })
        : record({ program, out: 'x.wav' });
    let messages = c.late ? undefined : session[Symbol.asyncIterator]();
    await session.end;
    messages ??= session[Symbol.asyncIterator]();
    const read = [];
    for (let r; !(r = await messages.next()).done;) read.push(label(r.value));
    assert.deepEqual(read, c.read, c.name);
    assert.equal(session.dropped, c.dropped, c.name);
  }
});

// How the client reads a run's end, against small fake programs (shell scripts) that misbehave
// in the ways the real one must never be mistaken for: each end is one typed failure, and a
// broken line ends reading and stops the program. The real program's runs are in
// recorder.test.mjs.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const client = createRequire(import.meta.url)(process.env.CLIENT_PACKAGE_DIR);
const {
  RecorderCrashError, RecorderError, RecorderNotFoundError, RecorderProtocolError, record, version,
} = client;

let temp;

before(async () => {
  temp = await fs.mkdtemp(path.join(os.tmpdir(), 'client-fakes-'));
});

after(async () => {
  if (temp) await fs.rm(temp, { recursive: true, force: true });
});

let fakes = 0;
async function fake(body, name = `fake${fakes++}`) {
  const file = path.join(temp, name);
  await fs.writeFile(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

const versionLine = '{"v":1,"type":"version","version":"9.9.9","protocol":1,"os":"linux"}';

test('a one-shot run ends as the one line it promises, or as one typed failure', async () => {
  const cases = [
    { name: 'the promised line', body: `echo '${versionLine}'`,
      check: (r) => r.value?.version === '9.9.9' },
    { name: 'an error line and its status', body:
        `echo '{"v":1,"type":"error","code":"capture_failed","message":"Recording failed: x."}'; exit 5`,
      check: (r) => r.error instanceof RecorderError && r.error.code === 'capture_failed' &&
                    r.error.message === 'Recording failed: x.' && r.error.status === 5 },
    { name: 'a failure status without an error line', body: 'exit 3',
      check: (r) => r.error instanceof RecorderCrashError && r.error.status === 3 &&
                    r.error.signal === null },
    { name: 'a signal', body: 'kill -SEGV $$',
      check: (r) => r.error instanceof RecorderCrashError && r.error.signal === 'SIGSEGV' },
    { name: 'a line that is not JSON', body: `echo 'version 9.9.9'`,
      check: (r) => r.error instanceof RecorderProtocolError && r.error.line === 'version 9.9.9' },
    { name: 'a JSON line without a type', body: `echo '{"v":1}'`,
      check: (r) => r.error instanceof RecorderProtocolError && r.error.line === '{"v":1}' },
    { name: 'two lines', body: `echo '${versionLine}'; echo '${versionLine}'`,
      check: (r) => r.error instanceof RecorderProtocolError && r.error.line === null },
    { name: 'another message', body: `echo '{"v":1,"type":"axTrust","trusted":true}'`,
      check: (r) => r.error instanceof RecorderProtocolError },
    { name: 'nothing at all', body: 'exit 0',
      check: (r) => r.error instanceof RecorderProtocolError },
  ];
  for (const c of cases) {
    const program = await fake(c.body);
    const result = await version({ program }).then((value) => ({ value }), (error) => ({ error }));
    assert.ok(c.check(result), `${c.name}: ${result.error?.stack ?? JSON.stringify(result.value)}`);
  }
});

test('a broken line ends the messages with the failure and asks the program to stop',
     { timeout: 30_000 }, async () => {
  // Prints a message and a broken line, then waits for its stdin: it ends only when asked to.
  const program = await fake(
      `echo '{"v":1,"type":"power","lowPowerMode":false,"thermal":"nominal","onBattery":false,` +
      `"batteryPercent":null}'\necho '{"v":1,"type":"levels"'\nread -r line`);
  const recording = record({ program, out: 'x.wav' });
  const seen = [];
  await assert.rejects(async () => {
    for await (const message of recording) seen.push(message.type);
  }, (failure) => failure instanceof RecorderProtocolError && failure.line === '{"v":1,"type":"levels"');
  assert.deepEqual(seen, ['power']);
  await assert.rejects(recording.end, RecorderProtocolError);
});

test('a record that exits 0 without its stopped line is not a success', { timeout: 30_000 },
     async () => {
  const program = await fake('read -r line');
  const recording = record({ program, out: 'x.wav' });
  recording.stop();
  await assert.rejects(recording.end, (failure) => failure instanceof RecorderProtocolError &&
                                                   /stopped/.test(failure.message));
});

test('the program is found where the caller says, else on PATH, else nowhere', async () => {
  const bin = path.join(temp, 'bin');
  await fs.mkdir(bin);
  await fake(`echo '${versionLine}'`, 'bin/pellora-recorder');
  const savedPath = process.env.PATH;
  try {
    process.env.PATH = `${path.join(temp, 'empty')}:${bin}`;
    assert.equal((await version()).version, '9.9.9');
    process.env.PATH = path.join(temp, 'empty');
    await assert.rejects(version(), RecorderNotFoundError);
    assert.throws(() => record({ out: 'x.wav' }), RecorderNotFoundError);
    await assert.rejects(version({ program: path.join(temp, 'missing') }),
                         (failure) => failure instanceof RecorderNotFoundError &&
                                      failure.searched[0] === path.join(temp, 'missing'));
  } finally {
    process.env.PATH = savedPath;
  }
});

test('watch-screen options become its command line, capture() and stop() its stdin lines',
     { timeout: 30_000 }, async () => {
  // Writes its arguments, one a line, then its stdin lines until the stop command.
  const program = await fake(
      'printf "%s\\n" "$@" > "$0.args"\n' +
      'while read -r line; do echo "$line" >> "$0.stdin"; case "$line" in *stop*) exit 0;; esac; done');
  const watch = client.watchScreen({
    program, pids: [41, 42], outDir: '/tmp/screens', app: 'org.example.Meet',
    titlePatterns: ['Meeting', 'Call'], excludeTitlePatterns: ['Settings'], intervalMs: 500,
    grant: 'token-1',
  });
  assert.equal(watch.capture({ window: 4711, trigger: 'auto', crop: { x: 0, y: 40, w: 640, h: 360 } }),
               true);
  watch.stop();
  assert.equal(watch.capture({ window: 4711, trigger: 'manual' }), false, 'a capture after stop()');
  assert.equal((await watch.end).status, 0);
  assert.deepEqual((await fs.readFile(`${program}.args`, 'utf8')).trim().split('\n'), [
    'watch-screen', '--pid', '41', '--pid', '42', '--out-dir', '/tmp/screens',
    '--app', 'org.example.Meet', '--title-pattern', 'Meeting', '--title-pattern', 'Call',
    '--exclude-title-pattern', 'Settings', '--interval-ms', '500', '--grant', 'token-1',
  ]);
  assert.deepEqual((await fs.readFile(`${program}.stdin`, 'utf8')).trim().split('\n').map(JSON.parse), [
    { cmd: 'capture', window: 4711, trigger: 'auto', crop: { x: 0, y: 40, w: 640, h: 360 } },
    { cmd: 'stop' },
  ]);
});

test('pick-and-capture with keepGrant hands the grant to onGrant and ends as the screenshot',
     async () => {
  const shot = '{"v":1,"type":"screenshot","t":2.5,"path":"/tmp/p.jpg","width":8,"height":6,' +
               '"bytes":900,"trigger":"manual","app":"unknown"}';
  const grant = '{"v":1,"type":"screenGrant","t":2.4,"token":"token-2"}';
  const program = await fake(`printf "%s\\n" "$@" > "$0.args"\necho '${grant}'; echo '${shot}'`);
  const grants = [];
  const result = await client.pickAndCapture({
    program, out: '/tmp/p.jpg', keepGrant: true, onGrant: (g) => grants.push(g.token),
  });
  assert.equal(result.type, 'screenshot');
  assert.deepEqual(grants, ['token-2']);
  assert.deepEqual((await fs.readFile(`${program}.args`, 'utf8')).trim().split('\n'),
                   ['pick-and-capture', '--out', '/tmp/p.jpg', '--keep-grant']);
  // Without keepGrant a grant line is not what the command promises.
  await assert.rejects(client.pickAndCapture({ program, out: '/tmp/p.jpg' }),
                       RecorderProtocolError);
});

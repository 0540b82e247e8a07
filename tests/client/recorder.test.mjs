// The client against the built program on the test desktop (scripts/test-env): its PipeWire
// session with the virtual microphone "test-mic", real recorders (pw-record), real files.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const client = createRequire(import.meta.url)(process.env.CLIENT_PACKAGE_DIR);
const { RecorderCrashError, RecorderError, convert, record, watchMic } = client;
const program = process.env.PELLORA_RECORDER_PATH;
const audio = process.env.PELLORA_TEST_AUDIO;
const skip = audio === undefined ? 'needs scripts/test-env' : false;

let temp;

before(async () => {
  if (!skip) assert.equal(audio, 'ready', 'scripts/test-env has no audio session');
  temp = await fs.mkdtemp(path.join(os.tmpdir(), 'client-recorder-'));
});

after(async () => {
  if (temp) await fs.rm(temp, { recursive: true, force: true });
});

// The first message of `type`, reading on from where the loop left off.
async function next(iterator, type) {
  for (;;) {
    const { value, done } = await iterator.next();
    assert.ok(!done, `the messages ended before a ${type} line`);
    if (value.type === type) return value;
  }
}

// The sample rate, channel count and frame count of a 16-bit WAV file, from its chunks.
async function wavShape(file) {
  const data = await fs.readFile(file);
  assert.equal(data.toString('latin1', 0, 4), 'RIFF');
  assert.equal(data.toString('latin1', 8, 12), 'WAVE');
  let format;
  for (let at = 12; at + 8 <= data.length;) {
    const id = data.toString('latin1', at, at + 4);
    const size = data.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      format = { channels: data.readUInt16LE(at + 10), sampleRate: data.readUInt32LE(at + 12),
                 bits: data.readUInt16LE(at + 22) };
    }
    if (id === 'data') return { ...format, frames: size / (format.channels * format.bits / 8) };
    at += 8 + size + (size % 2);
  }
  assert.fail(`${file} has no data chunk`);
}

test('a 2 s record stopped with stop() ends with a stopped message and a WAV of that length',
     { skip, timeout: 60_000 }, async () => {
  const out = path.join(temp, 'meeting.wav');
  const recording = record({ program, out, mic: 'test-mic', levelsHz: 20 });
  const messages = recording[Symbol.asyncIterator]();
  const started = await next(messages, 'started');
  assert.deepEqual([started.path, started.sampleRate, started.channels], [out, 48000, 2]);
  const startedAt = performance.now();
  // The file's audio begins with the first audio callback, which a loaded machine may delay.
  await next(messages, 'firstAudio');
  await new Promise((resolve) => setTimeout(resolve, 2000));
  recording.stop();
  while (!(await messages.next()).done) {}
  const ended = await recording.end;
  const stoppedAfter = (performance.now() - startedAt) / 1000;

  const { stopped } = ended;
  assert.equal(stopped.type, 'stopped');
  assert.equal(stopped.reason, 'requested');
  assert.equal(stopped.path, out);
  assert.equal(ended.status, 0);
  assert.equal(ended.lastMessages.at(-1), stopped);
  // The file holds the time from the first audio to the stop: at least the 2 s waited, at most
  // the time from the start until the end was seen (the machine may be slow to deliver the stop).
  assert.ok(stopped.seconds >= 1.9 && stopped.seconds <= stoppedAfter + 0.5,
            `${stopped.seconds} s recorded, ${stoppedAfter} s until the end`);
  assert.deepEqual(await wavShape(out),
                   { channels: 2, sampleRate: 48000, bits: 16, frames: stopped.frames });
  assert.equal(stopped.frames / 48000, stopped.seconds);
});

test('watch-mic reports a recording program appearing and leaving', { skip, timeout: 60_000 },
     async () => {
  const watch = watchMic({ program, intervalMs: 250 });
  const messages = watch[Symbol.asyncIterator]();
  const recorder = spawn('pw-record', ['--record', '--target', 'test-mic',
                                       path.join(temp, 'pw-record.wav')], { stdio: 'ignore' });
  const exited = new Promise((resolve) => recorder.on('exit', resolve));
  try {
    // Other programs of the shared session may come and go too: follow ours by its pid.
    const ours = async () => {
      for (;;) {
        const change = await next(messages, 'micInUse');
        if (change.pid === recorder.pid) return change;
      }
    };
    const appeared = await ours();
    assert.deepEqual([appeared.app, appeared.active], ['pw-record', true]);
    recorder.kill('SIGINT');
    await exited;
    const left = await ours();
    assert.deepEqual([left.app, left.active], ['pw-record', false]);
  } finally {
    recorder.kill('SIGKILL');
    watch.stop();
  }
  assert.equal((await watch.end).status, 0);
});

test('convert of a broken file rejects with RecorderError, its code and status',
     { timeout: 60_000 }, async () => {
  const broken = path.join(temp, 'broken.m4a');
  await fs.writeFile(broken, 'this is not audio\n');
  await assert.rejects(convert(broken, path.join(temp, 'broken.wav'), { program }), (failure) => {
    assert.ok(failure instanceof RecorderError, failure.stack);
    assert.equal(failure.code, 'file_io_failed');
    assert.equal(failure.status, 6);
    assert.match(failure.message, /^Couldn't write the recording: .+\.$/);
    return true;
  });
});

test('an AbortSignal stops a run, which ends with the reason the program reports',
     { skip, timeout: 60_000 }, async () => {
  const controller = new AbortController();
  const recording = record({ program, out: path.join(temp, 'aborted.wav'), mic: 'test-mic',
                             signal: controller.signal });
  const watch = watchMic({ program, intervalMs: 250, signal: controller.signal });
  const messages = recording[Symbol.asyncIterator]();
  await next(messages, 'started');
  controller.abort();
  const ended = await recording.end;
  assert.equal(ended.stopped.reason, 'requested');
  // A watch prints no stop line: it ends cleanly, and so does its loop.
  for await (const change of watch) assert.equal(change.type, 'micInUse');
  assert.equal((await watch.end).status, 0);
});

test('a program killed with SIGKILL rejects as a crash, never as an end',
     { skip, timeout: 60_000 }, async () => {
  const recording = record({ program, out: path.join(temp, 'killed.wav'), mic: 'test-mic' });
  const messages = recording[Symbol.asyncIterator]();
  const started = await next(messages, 'started');
  process.kill(recording.pid, 'SIGKILL');
  await assert.rejects(async () => { while (!(await messages.next()).done) {} }, RecorderCrashError);
  await assert.rejects(recording.end, (failure) => {
    assert.ok(failure instanceof RecorderCrashError, failure.stack);
    assert.deepEqual([failure.signal, failure.status], ['SIGKILL', null]);
    assert.ok(failure.lastMessages.includes(started));
    return true;
  });
});

// A host of the client for unread.test.mjs: it records with a fake program and reads the
// session's loop in one way, in a process of its own so that the heap it reports is what the
// client keeps (the test runner tracks every promise a test makes until it is collected).
// Usage: node --expose-gc reading_host.mjs <warm-up program> <program> never|slow|keep-up
// A first, short run with the warm-up program compiles the code both runs take, so that the
// heap's growth over the second run's start is what that run holds. Prints one JSON object: the
// heap's largest growth, the end's stop reason and what was read.
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';

const { record } = createRequire(import.meta.url)(process.env.CLIENT_PACKAGE_DIR);
const [warmUp, program, mode] = process.argv.slice(2);

async function run(program) {
  const session = record({ program, out: 'x.wav' });
  const read = { kept: [], levels: 0, inOrder: true, consecutive: true };
  if (mode !== 'never') {
    // The levels lines spell their index in thousandths: the order is checked, none is kept.
    let last = -1;
    for await (const message of session) {
      if (message.type === 'levels') {
        const index = Math.round(message.others * 1000) * 1000 + Math.round(message.you * 1000);
        read.inOrder &&= index > last;
        read.consecutive &&= index === last + 1;
        last = index;
        read.levels++;
      } else {
        read.kept.push(message.type);
      }
      // A slow host: a break of 1 ms every 100 messages, as a busy renderer might take.
      if (mode === 'slow' && (read.levels + read.kept.length) % 100 === 0) await sleep(1);
    }
  }
  const ended = await session.end;
  return { session, ended, read };
}

await run(warmUp);
const used = () => { globalThis.gc(); return process.memoryUsage().heapUsed; };
const start = used();
let growth = 0;
const sample = () => { growth = Math.max(growth, used() - start); };
const timer = setInterval(sample, 20);
const { session, ended, read } = await run(program);
clearInterval(timer);
sample();
console.log(JSON.stringify({
  growth, dropped: session.dropped, reason: ended.stopped.reason,
  stoppedLast: ended.lastMessages.at(-1) === ended.stopped, ...read,
}));

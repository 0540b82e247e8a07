// Shared pieces of the velmiro end-to-end tests: the X display, test windows and the X tools
// used to observe them.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the test through ctest)`);
  return value;
}

// The build directory of native/velmiro, laid out as the npm package.
export const packageDir = requiredEnv('VELMIRO_PACKAGE_DIR');
const testWindowPath = requiredEnv('VELMIRO_TEST_WINDOW');

export function loadVelmiro() {
  return createRequire(import.meta.url)(packageDir);
}

export async function run(file, args, options = {}) {
  return execFileAsync(file, args, { timeout: 20_000, ...options });
}

// Polls `check` until it returns true; `describe` explains the last state seen on time-out.
export async function pollUntil(what, check, describe = async () => '', timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // Not there yet (a tool failing while the state settles counts as "not yet").
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; ${await describe()}`);
    await sleep(50);
  }
}

// What the X server and window manager started by useDisplay said, for failure messages.
const serverLog = [];

// Uses the display the environment names (scripts/test-env provides one with openbox), or,
// without DISPLAY or when `ownServer` asks for it, starts a private Xvfb and openbox for this
// process. Returns a function that stops what it started.
export async function useDisplay({ ownServer = false } = {}) {
  if (process.env.DISPLAY && !ownServer) return async () => {};
  const children = [];
  const start = (file, args, stdio) => {
    const child = spawn(file, args, { stdio });
    // openbox says why it cannot start on its standard output.
    for (const output of [child.stdout, child.stderr].filter(Boolean)) {
      output.on('data', (chunk) => serverLog.push(`${file}: ${chunk}`));
    }
    // 'close' comes after the child's stderr has been read to its end, so what it said last
    // (why it exited) is in the log before the exit is.
    child.on('close', (code, signal) => serverLog.push(`${file} exited with ${code ?? signal}\n`));
    children.push(child);
    return child;
  };
  const stop = async () => {
    process.off('exit', killAll);
    killAll();
    await Promise.all(children.map((child) =>
      child.exitCode !== null || child.signalCode !== null ? null : once(child, 'exit')));
  };
  // Children keep this process alive; they must go even when a test fails half-way.
  const killAll = () => children.forEach((child) => child.kill());
  process.once('exit', killAll);
  try {
    // -noreset: without it the server resets when its last client leaves, and a client that
    // is connecting just then (openbox, while the first xprop below disconnects) is cut off.
    const xvfb = start('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x800x24',
                                '-nolisten', 'tcp'], ['ignore', 'ignore', 'pipe', 'pipe']);
    let announced = '';
    for await (const chunk of xvfb.stdio[3]) {
      announced += chunk;
      if (announced.includes('\n')) break;
    }
    if (!/^\d+\n/.test(announced)) throw new Error('Xvfb did not report a display number');
    process.env.DISPLAY = `:${announced.trim()}`;
    start('openbox', ['--sm-disable'], ['ignore', 'pipe', 'pipe']);
    await pollUntil('openbox to manage the screen', async () =>
      /window id/.test((await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).stdout));
  } catch (error) {
    await stop();
    error.message += `\n${serverLog.join('')}`;
    throw error;
  }
  return stop;
}

// The handle the desktop shell gives out for an X window: the id in an unsigned long, i.e. its
// four bytes little-endian followed by zeros on a 64-bit system.
export function handleOf(id) {
  const handle = Buffer.alloc(8);
  handle.writeUInt32LE(id);
  return handle;
}

// A mapped top-level window of a separate X client that behaves like a toolkit's window (input
// hint True, WM_TAKE_FOCUS honoured). It says it belongs to `owner` (_NET_WM_PID): this process
// by default, as the desktop shell's own window would; 'self' for the helper process, 'none'
// for no such property. Closing it destroys the window.
export async function openWindow(title, x, y, { owner = process.pid } = {}) {
  const child = spawn(testWindowPath, [title, String(x), String(y), String(owner)],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  // Closing stdin is how the window is told to go; a window already gone makes that an EPIPE.
  child.stdin.on('error', () => {});
  const lines = createInterface({ input: child.stdout });
  const timer = new AbortController();
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`test window exited with ${code}`);
    }),
    sleep(15_000, null, { signal: timer.signal }).then(() => {
      child.kill();
      throw new Error(`test window "${title}" was not mapped within 15 s\n${serverLog.join('')}`);
    }),
  ]).finally(() => timer.abort());
  const id = Number(line);
  return {
    id,
    handle: handleOf(id),
    async close() {
      const exited = child.exitCode !== null || child.signalCode !== null
          ? [child.exitCode, child.signalCode] : once(child, 'exit');
      child.stdin.end();
      const [code, signal] = await exited;
      if (code !== 0) throw new Error(`test window ${id} exited with ${code ?? signal}`);
    },
  };
}

export async function xprop(id, property) {
  return (await run('xprop', ['-id', String(id), property])).stdout;
}

export async function windowExists(id) {
  try {
    await run('xwininfo', ['-id', String(id)]);
    return true;
  } catch {
    return false;
  }
}

// The window holding the keyboard focus, as X reports it, and the window manager's view of it.
export async function focusState() {
  const focus = Number((await run('xdotool', ['getwindowfocus'])).stdout.trim());
  const root = (await run('xprop', ['-root', '_NET_ACTIVE_WINDOW'])).stdout;
  const match = /window id # (0x[0-9a-f]+)/i.exec(root);
  return { focus, active: match ? Number(match[1]) : 0 };
}

export async function click(id) {
  await run('xdotool', ['mousemove', '--window', String(id), '40', '40', 'click', '1']);
}

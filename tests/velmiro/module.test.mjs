// Loading the module, its argument rules and its exports, with real node and a real X server.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  handleOf, loadVelmiro, openWindow, packageDir, pollUntil, run, useDisplay, windowExists, xprop,
} from './x_session.mjs';

let stopDisplay;
let velmiro;
let target;

before(async () => {
  // A server of its own: window ids carry the X client's slot in their high bits, and on the
  // shared test desktop other clients may hold the low slots.
  stopDisplay = await useDisplay({ ownServer: true });
  velmiro = loadVelmiro();
  target = await openWindow('velmiro target', 60, 60);
}, { timeout: 60_000 });

after(async () => {
  await target?.close();
  await stopDisplay?.();
}, { timeout: 60_000 });

test('the module object holds exactly the two functions', () => {
  assert.deepEqual(Object.keys(velmiro), ['preventActivation', 'preventsActivation']);
  for (const name of Object.keys(velmiro)) assert.equal(typeof velmiro[name], 'function', name);
});

test('anything but one handle Buffer answers false and changes nothing', async () => {
  // The short Buffer holds the target's id in its three bytes, so a module that read short
  // buffers anyway would reach the real window.
  assert.ok(target.id < 2 ** 24, `window id ${target.id} does not fit in three bytes`);
  const cases = [
    ['no argument', []],
    ['two arguments', [target.handle, target.handle]],
    ['a number', [target.id]],
    ['a string', [String(target.id)]],
    ['a 3-byte Buffer', [Buffer.from(target.handle.subarray(0, 3))]],
    ['an empty Buffer', [Buffer.alloc(0)]],
    ['null', [null]],
    ['an array of the bytes', [[...target.handle]]],
  ];
  for (const [name, args] of cases) {
    assert.equal(velmiro.preventActivation(...args), false, `preventActivation: ${name}`);
    assert.equal(velmiro.preventsActivation(...args), false, `preventsActivation: ${name}`);
  }
  assert.match(await xprop(target.id, 'WM_HINTS'), /Client accepts input or input focus: True/);
  assert.match(await xprop(target.id, 'WM_PROTOCOLS'), /WM_TAKE_FOCUS/);
});

test('a handle naming no window answers false without crash or X error output', async () => {
  const gone = await openWindow('velmiro gone', 460, 60);
  await gone.close();
  await pollUntil('the closed window to be destroyed', async () => !(await windowExists(gone.id)));

  // Each case in a fresh process, so a crash or anything printed is seen for that case alone.
  const probe = `
    const velmiro = require(process.argv[1]);
    const handle = Buffer.alloc(8);
    handle.writeUInt32LE(Number(process.argv[2]));
    process.stdout.write(JSON.stringify([velmiro.preventsActivation(handle),
      velmiro.preventActivation(handle), velmiro.preventsActivation(handle)]));`;
  const cases = [
    ['a destroyed window', gone.id, {}],
    ['window id 0', 0, {}],
    ['an id no client owns', 0x1fffffff, {}],
    ['the largest id', 0xffffffff, {}],
    ['a display with no server', target.id, { DISPLAY: ':65000' }],
    ['no display at all', target.id, { DISPLAY: '' }],
  ];
  for (const [name, id, env] of cases) {
    const { stdout, stderr } =
        await run(process.execPath, ['-e', probe, packageDir, String(id)],
                  { env: { ...process.env, ...env } });
    assert.equal(stdout, '[false,false,false]', name);
    assert.equal(stderr, '', name);
  }

  // In this process too: the error leaves the module's X connection usable.
  assert.equal(velmiro.preventActivation(handleOf(gone.id)), false);
  assert.equal(velmiro.preventsActivation(target.handle), false);
  assert.equal(velmiro.preventActivation(target.handle), true);
  assert.equal(velmiro.preventsActivation(target.handle), true);
});

test('another process\'s window answers false and is left as it was', async () => {
  // It says so itself (_NET_WM_PID), or, without that word, the server knows its maker.
  for (const owner of ['self', 'none']) {
    const foreign = await openWindow(`velmiro foreign ${owner}`, 460, 300, { owner });
    try {
      assert.equal(velmiro.preventActivation(foreign.handle), false, owner);
      assert.equal(velmiro.preventsActivation(foreign.handle), false, owner);
      assert.match(await xprop(foreign.id, 'WM_HINTS'), /Client accepts input or input focus: True/);
      assert.match(await xprop(foreign.id, 'WM_PROTOCOLS'), /WM_TAKE_FOCUS/);
    } finally {
      await foreign.close();
    }
  }
});

test('a window without WM_HINTS gets hints that say only "no input"', async () => {
  const bare = await openWindow('velmiro bare', 860, 60);
  try {
    await run('xprop', ['-id', String(bare.id), '-remove', 'WM_HINTS']);
    assert.equal(velmiro.preventsActivation(bare.handle), false);
    assert.equal(velmiro.preventActivation(bare.handle), true);
    assert.equal(velmiro.preventsActivation(bare.handle), true);
    assert.equal((await xprop(bare.id, 'WM_HINTS')).trim(),
                 'WM_HINTS(WM_HINTS):\n\t\tClient accepts input or input focus: False');
  } finally {
    await bare.close();
  }
});

test('only the two Node-API entry points are exported', async () => {
  const { stdout } = await run('nm', ['-D', '--defined-only', path.join(packageDir, 'velmiro.node')]);
  const names = stdout.trim().split('\n').map((line) => line.trim().split(/\s+/).pop()).sort();
  assert.deepEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

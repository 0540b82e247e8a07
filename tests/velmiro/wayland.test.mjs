// The module on a Wayland session (scripts/test-env-wayland): the desktop shell may have drawn
// its panel natively on Wayland, so the handle names no X window of this process; only a panel
// kept on XWayland is marked, and no other client's window is ever touched.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { handleOf, loadVelmiro, openWindow, packageDir, run, xprop } from './x_session.mjs';

const onWayland = process.env.PELLORA_TEST_WAYLAND === 'ready' && !!process.env.DISPLAY;
const skip = onWayland ? false : 'needs the Wayland session of scripts/test-env-wayland';

let velmiro;
let panel;
let foreign;

before(async () => {
  if (!onWayland) return;
  velmiro = loadVelmiro();
  // Both windows are XWayland's (DISPLAY of the session); the first says it is this process's.
  panel = await openWindow('velmiro xwayland panel', 60, 60);
  foreign = await openWindow('velmiro xwayland other', 460, 60, { owner: 'self' });
}, { timeout: 60_000 });

after(async () => {
  await Promise.all([panel, foreign].map((window) => window?.close()));
}, { timeout: 60_000 });

test('a foreign XWayland window answers false and keeps its hints', { skip }, async () => {
  assert.equal(velmiro.preventActivation(foreign.handle), false);
  assert.equal(velmiro.preventsActivation(foreign.handle), false);
  assert.match(await xprop(foreign.id, 'WM_HINTS'), /Client accepts input or input focus: True/);
  assert.match(await xprop(foreign.id, 'WM_PROTOCOLS'), /WM_TAKE_FOCUS/);
});

test('handles that name no X window of this process answer false, silently', { skip }, async () => {
  // Each case in a fresh process, so a crash or anything printed is seen for that case alone.
  const probe = `
    const velmiro = require(process.argv[1]);
    const handle = Buffer.from(process.argv[2], 'hex');
    process.stdout.write(JSON.stringify([velmiro.preventActivation(handle),
      velmiro.preventsActivation(handle)]));`;
  // A native Wayland window's handle is a pointer-sized value, not an X id.
  const pointerLike = Buffer.alloc(8);
  pointerLike.writeBigUInt64LE(0x5612a3b4c5d0n);
  const cases = [
    ['a pointer-sized value', pointerLike, {}],
    ['zeros', Buffer.alloc(8), {}],
    ['the panel, with XWayland out of reach', panel.handle, { DISPLAY: '' }],
    ['another process\'s window', foreign.handle, {}],
  ];
  for (const [name, handle, env] of cases) {
    const { stdout, stderr } =
        await run(process.execPath, ['-e', probe, packageDir, handle.toString('hex')],
                  { env: { ...process.env, ...env } });
    assert.equal(stdout, '[false,false]', name);
    assert.equal(stderr, '', name);
  }
});

test('a panel kept on XWayland is marked as on X11', { skip }, async () => {
  assert.equal(velmiro.preventsActivation(panel.handle), false);
  assert.equal(velmiro.preventActivation(panel.handle), true);
  assert.equal(velmiro.preventsActivation(panel.handle), true);
  assert.match(await xprop(panel.id, 'WM_HINTS'), /Client accepts input or input focus: False/);
  assert.doesNotMatch(await xprop(panel.id, 'WM_PROTOCOLS'), /WM_TAKE_FOCUS/);
  assert.equal(velmiro.preventsActivation(handleOf(foreign.id)), false);
});

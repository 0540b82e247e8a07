// What marking a window does under a window manager that honours input hints (openbox): the
// hints as other X clients read them, and where a click leaves the keyboard focus.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  click, focusState, loadVelmiro, openWindow, pollUntil, useDisplay, xprop,
} from './x_session.mjs';

// How long a click on the marked window is given to (wrongly) move the focus. Openbox and the
// test window react within milliseconds; this only bounds how long a fault could hide.
const QUIET_MS = 1500;

let stopDisplay;
let velmiro;
let panel;
let other;
let holder;

before(async () => {
  // Focus is global to a display: windows that tests running alongside map on a shared display
  // would take it (openbox focuses new windows), so this test has an X server of its own.
  stopDisplay = await useDisplay({ ownServer: true });
  velmiro = loadVelmiro();
  panel = await openWindow('velmiro panel', 60, 60);
  other = await openWindow('velmiro other', 460, 60);
  holder = await openWindow('velmiro holder', 860, 60);
}, { timeout: 60_000 });

after(async () => {
  await Promise.all([panel, other, holder].map((window) => window?.close()));
  await stopDisplay?.();
}, { timeout: 60_000 });

async function focusOn(window) {
  await pollUntil(`focus on window ${window.id}`, async () => {
    const { focus, active } = await focusState();
    return focus === window.id && active === window.id;
  }, async () => JSON.stringify(await focusState()));
}

test('marking turns the input hint off and keeps the other hints and protocols', async () => {
  assert.equal(velmiro.preventsActivation(panel.handle), false);
  assert.match(await xprop(panel.id, 'WM_HINTS'), /Client accepts input or input focus: True/);

  assert.equal(velmiro.preventActivation(panel.handle), true);
  assert.equal(velmiro.preventsActivation(panel.handle), true);

  const hints = await xprop(panel.id, 'WM_HINTS');
  assert.match(hints, /Client accepts input or input focus: False/);
  assert.match(hints, /Initial state is Normal State/);
  const protocols = await xprop(panel.id, 'WM_PROTOCOLS');
  assert.match(protocols, /WM_DELETE_WINDOW/);
  assert.doesNotMatch(protocols, /WM_TAKE_FOCUS/);

  // Marking is idempotent, and other windows stay as they were.
  assert.equal(velmiro.preventActivation(panel.handle), true);
  assert.equal(velmiro.preventsActivation(panel.handle), true);
  assert.equal(velmiro.preventsActivation(other.handle), false);
});

test('a click on the marked window leaves the focus, one on an unmarked window moves it', async () => {
  assert.equal(velmiro.preventsActivation(panel.handle), true, 'the panel is marked');
  await click(holder.id);
  await focusOn(holder);

  await click(panel.id);
  const deadline = Date.now() + QUIET_MS;
  while (Date.now() < deadline) {
    assert.deepEqual(await focusState(), { focus: holder.id, active: holder.id });
    await sleep(50);
  }

  await click(other.id);
  await focusOn(other);
});

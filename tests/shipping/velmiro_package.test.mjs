// The velmiro npm package as a host application gets it: packed from the build tree, installed
// from the tarball into a fresh folder offline with no compiler at hand, loaded by name, and
// used on a real window.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { openWindow, packageDir, useDisplay, xprop } from '../velmiro/x_session.mjs';

const execFileAsync = promisify(execFile);

let temp;
let tarball;
let app;
let stopDisplay;

// npm with a private cache and home, and a PATH that holds node and nothing else: no compiler,
// no make, no shell for install scripts.
async function npm(args, cwd) {
  const bin = path.join(temp, 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.symlink(process.execPath, path.join(bin, 'node')).catch(() => {});
  const env = {
    PATH: bin,
    HOME: path.join(temp, 'home'),
    npm_config_cache: path.join(temp, 'npm-cache'),
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
  };
  const npmCli = path.join(path.dirname(process.execPath), 'npm');
  return execFileAsync(process.execPath, [await fs.realpath(npmCli), ...args],
                       { cwd, env, timeout: 120_000 });
}

before(async () => {
  temp = await fs.mkdtemp(path.join(os.tmpdir(), 'velmiro-package-'));
  const { stdout } = await npm(['pack', '--json', '--pack-destination', temp], packageDir);
  tarball = path.join(temp, JSON.parse(stdout)[0].filename);
  app = path.join(temp, 'app');
  await fs.mkdir(app);
  await npm(['install', '--offline', tarball], app);
  stopDisplay = await useDisplay();
}, { timeout: 180_000 });

after(async () => {
  await stopDisplay?.();
  if (temp) await fs.rm(temp, { recursive: true, force: true });
});

test('the tarball holds the loader, its types and the prebuilt binary, and nothing to compile',
     async () => {
  const { stdout } = await execFileAsync('tar', ['-tzf', tarball]);
  const arch = `linux-${process.arch}`;
  assert.deepEqual(stdout.trim().split('\n').sort(), [
    'package/index.d.ts', 'package/index.js', 'package/package.json',
    `package/prebuilds/${arch}/velmiro.node`,
  ]);
  const manifest = JSON.parse(
    await fs.readFile(path.join(app, 'node_modules/velmiro/package.json'), 'utf8'));
  assert.equal(path.basename(tarball), `velmiro-${manifest.version}.tgz`);
  assert.deepEqual(manifest.os, ['linux']);
  assert.deepEqual(manifest.cpu, [process.arch]);
  assert.ok(manifest.engines?.node, 'engines.node');
  assert.equal(manifest.types, 'index.d.ts');
  assert.equal(manifest.scripts?.install, undefined);
});

test('require("velmiro") in the installing folder gives the two functions, which work on a window',
     async () => {
  const velmiro = createRequire(path.join(app, 'index.js'))('velmiro');
  assert.deepEqual(Object.keys(velmiro), ['preventActivation', 'preventsActivation']);

  const panel = await openWindow('velmiro package panel', 60, 60);
  try {
    assert.equal(velmiro.preventsActivation(panel.handle), false);
    assert.equal(velmiro.preventActivation(panel.handle), true);
    assert.equal(velmiro.preventsActivation(panel.handle), true);
    assert.match(await xprop(panel.id, 'WM_HINTS'), /Client accepts input or input focus: False/);
  } finally {
    await panel.close();
  }
});

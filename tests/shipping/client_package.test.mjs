// The client npm package as a host application gets it: packed from the build tree, installed
// from the tarball into a fresh folder offline, compiled against and run with node alone on
// PATH; and the installed tree, where the package finds the program beside it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);
const packageDir = process.env.CLIENT_PACKAGE_DIR;
const program = process.env.PELLORA_RECORDER_PATH;
const here = path.dirname(new URL(import.meta.url).pathname);

let temp;
let bin;  // a folder holding node and nothing else
let tarball;
let app;

// A PATH with node and nothing else: no compiler, no shell tools, no pellora-recorder.
function nodeOnly(extra = {}) {
  return {
    PATH: bin,
    HOME: path.join(temp, 'home'),
    npm_config_cache: path.join(temp, 'npm-cache'),
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    ...extra,
  };
}

async function npm(args, cwd) {
  const npmCli = await fs.realpath(path.join(path.dirname(process.execPath), 'npm'));
  return execFileAsync(process.execPath, [npmCli, ...args],
                       { cwd, env: nodeOnly(), timeout: 120_000 });
}

// Runs a script with the node of the node-only PATH, in `cwd`; gives its stdout parsed as JSON.
async function runNode(script, cwd) {
  const { stdout } = await execFileAsync('node', ['-e', script],
                                         { cwd, env: nodeOnly(), timeout: 60_000 });
  return JSON.parse(stdout);
}

// What a host does with the package: the version, and what it gets without a program.
const probe = (load, programPath) => `
  const client = require(${JSON.stringify(load)});
  const options = ${programPath ? `{ program: ${JSON.stringify(programPath)} }` : '{}'};
  client.version(options).then(
      (v) => console.log(JSON.stringify({ version: v })),
      (e) => console.log(JSON.stringify({ failure: e.name, searched: e.searched })));`;

before(async () => {
  temp = await fs.mkdtemp(path.join(os.tmpdir(), 'client-package-'));
  bin = path.join(temp, 'bin');
  await fs.mkdir(bin);
  await fs.symlink(process.execPath, path.join(bin, 'node'));
  const { stdout } = await npm(['pack', '--json', '--pack-destination', temp], packageDir);
  tarball = path.join(temp, JSON.parse(stdout)[0].filename);
  app = path.join(temp, 'app');
  await fs.mkdir(app);
  await npm(['install', '--offline', tarball], app);
}, { timeout: 240_000 });

after(async () => {
  if (temp) await fs.rm(temp, { recursive: true, force: true });
});

test('the tarball holds the compiled modules, their types, the schema and nothing to build',
     async () => {
  const { stdout } = await execFileAsync('tar', ['-tzf', tarball]);
  const files = stdout.trim().split('\n').sort();
  assert.deepEqual(files.filter((f) => !/^package\/dist\/\w+\.(js|d\.ts)$/.test(f)), [
    'package/README.md', 'package/package.json', 'package/protocol.schema.json',
  ]);
  for (const module of ['index', 'protocol', 'commands', 'session', 'errors']) {
    assert.ok(files.includes(`package/dist/${module}.js`), module);
    assert.ok(files.includes(`package/dist/${module}.d.ts`), module);
  }
  const installed = path.join(app, 'node_modules/pellora-recorder-client');
  const manifest = JSON.parse(await fs.readFile(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(path.basename(tarball), `pellora-recorder-client-${manifest.version}.tgz`);
  assert.equal(manifest.scripts?.install, undefined);
  assert.deepEqual(manifest.dependencies ?? {}, {});
  // The schema it ships is the one its types were generated from.
  assert.deepEqual(
      JSON.parse(await fs.readFile(path.join(installed, 'protocol.schema.json'), 'utf8')),
      JSON.parse(await fs.readFile(path.join(here, '../../docs/protocol.schema.json'), 'utf8')));
});

test('installed from the tarball, it runs the program the host names, with node alone on PATH',
     { timeout: 120_000 }, async () => {
  const { version } = await runNode(probe('pellora-recorder-client', program), app);
  assert.equal(version.type, 'version');
  assert.equal(version.os, 'linux');
  // Nothing beside the package and nothing on PATH: the lookup says where it searched.
  const { failure, searched } = await runNode(probe('pellora-recorder-client'), app);
  assert.equal(failure, 'RecorderNotFoundError');
  assert.deepEqual(searched, [path.join(bin, 'pellora-recorder')]);
});

test('a host compiles against the installed types', { timeout: 180_000 }, async () => {
  await fs.copyFile(path.join(here, '../client/hosts/meeting_host.ts'),
                    path.join(app, 'meeting_host.ts'));
  await fs.writeFile(path.join(app, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { noEmit: true, strict: true, target: 'ES2022', lib: ['ES2022'],
                       module: 'commonjs', moduleResolution: 'node', types: [] },
    files: ['meeting_host.ts'],
  }));
  await execFileAsync(process.env.CLIENT_TSC ?? 'tsc', ['-p', 'tsconfig.json', '--pretty', 'false'],
                      { cwd: app, timeout: 180_000 });
});

test('in an installed tree the package finds the program in ../bin', { timeout: 120_000 },
     async () => {
  const tree = path.join(temp, 'tree');
  for (const component of ['Unspecified', 'client']) {
    await execFileAsync(process.env.CMAKE_COMMAND, [
      '--install', process.env.PELLORA_BINARY_DIR, '--prefix', tree, '--component', component,
    ], { timeout: 60_000 });
  }
  // Moved, as a host's installer may do: the lookup is relative to the package.
  const moved = path.join(temp, 'moved');
  await fs.rename(tree, moved);
  const { version, failure } = await runNode(
      probe(path.join(moved, 'lib/node_modules/pellora-recorder-client')), temp);
  assert.equal(failure, undefined);
  assert.equal(version.type, 'version');
});

// The package's declaration files as a host's TypeScript sees them: an example host compiles
// with every check on and without Node.js type definitions, and hosts that misuse a protocol
// type fail to compile, each naming the member it got wrong.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);
const packageDir = process.env.CLIENT_PACKAGE_DIR;
const tsc = process.env.CLIENT_TSC ?? 'tsc';
const hosts = path.join(path.dirname(new URL(import.meta.url).pathname), 'hosts');

const wrongHosts = [
  { host: 'wrong_field_host.ts',
    error: /Property 'duration' does not exist on type 'StoppedMessage'/ },
  { host: 'wrong_trigger_host.ts',
    error: /Type '"sometimes"' is not assignable to type 'ShotTrigger'/ },
];

let temp;
let errors;  // tsc's error lines by host file

// One tsc --noEmit over every host (tsc is slow to start), each copied beside a node_modules
// folder that holds the package. No type package is visible (`types` is empty): what the hosts
// see is the package's own.
before(async () => {
  temp = await fs.mkdtemp(path.join(os.tmpdir(), 'client-types-'));
  await fs.mkdir(path.join(temp, 'node_modules'));
  await fs.symlink(packageDir, path.join(temp, 'node_modules/pellora-recorder-client'));
  const files = ['meeting_host.ts', ...wrongHosts.map((c) => c.host)];
  for (const file of files) await fs.copyFile(path.join(hosts, file), path.join(temp, file));
  await fs.writeFile(path.join(temp, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      noEmit: true, strict: true, noUncheckedIndexedAccess: true, target: 'ES2022',
      lib: ['ES2022'], module: 'commonjs', moduleResolution: 'node', types: [],
    },
    files,
  }));
  let output = '';
  try {
    await execFileAsync(tsc, ['-p', 'tsconfig.json', '--pretty', 'false'],
                        { cwd: temp, timeout: 180_000 });
  } catch (failure) {
    if (typeof failure.code !== 'number') throw failure;
    output = failure.stdout + failure.stderr;
  }
  errors = new Map();
  for (const line of output.split('\n').filter((l) => /error TS\d+/.test(l))) {
    const file = line.replace(/\(\d+,\d+\).*$/, '');
    errors.set(file, [...(errors.get(file) ?? []), line]);
  }
}, { timeout: 200_000 });

after(async () => {
  if (temp) await fs.rm(temp, { recursive: true, force: true });
});

test('the example host compiles against the declaration files alone', () => {
  // Nothing else fails either: a fault in the package's own files would be listed here.
  assert.deepEqual([...errors.keys()].sort(), wrongHosts.map((c) => c.host).sort(),
                   [...errors.values()].flat().join('\n'));
});

test('hosts that misuse a protocol type do not compile', () => {
  for (const { host, error } of wrongHosts) {
    const lines = errors.get(host) ?? [];
    assert.equal(lines.length, 1, `${host}: ${lines.join('\n')}`);
    assert.match(lines[0], error);
  }
});

// Finding the program: where the caller says, else beside this package in an installed tree,
// else on PATH.
import * as fs from 'node:fs';
import * as path from 'node:path';

import { RecorderNotFoundError } from './errors';

export const programName = 'pellora-recorder';

function isExecutableFile(file: string): boolean {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The package's own folder: the compiled modules live in its dist/.
const packageRoot = path.resolve(__dirname, '..');

/**
 * Where the program of an installed tree is, seen from this package: `<prefix>/bin` for a package
 * installed as `<prefix>/lib/node_modules/<name>`, which is where the tree's install rules put it.
 */
function besideThePackage(): string[] {
  const nodeModules = path.dirname(packageRoot);
  const lib = path.dirname(nodeModules);
  if (path.basename(nodeModules) !== 'node_modules' || path.basename(lib) !== 'lib') return [];
  return [path.join(path.dirname(lib), 'bin', programName)];
}

function onPath(): string[] {
  return (process.env.PATH ?? '').split(path.delimiter).filter((dir) => dir !== '')
      .map((dir) => path.resolve(dir, programName));
}

/**
 * The program to run. An explicit `program` is taken as given (it must be an executable file);
 * otherwise the installed tree around this package, then every folder of PATH, is searched.
 */
export function locateRecorder(program?: string): string {
  const candidates = program !== undefined ? [program] : [...besideThePackage(), ...onPath()];
  const found = candidates.find(isExecutableFile);
  if (found === undefined) {
    throw new RecorderNotFoundError(
        program !== undefined ? `${program} is not an executable file`
                              : `${programName} was found neither beside the package nor on PATH`,
        candidates);
  }
  return found;
}

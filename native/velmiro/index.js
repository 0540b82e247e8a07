'use strict';
// Loads the binary built for this machine from prebuilds/<platform>-<arch>/, the folder native
// packages ship prebuilt binaries in: installing the package compiles nothing and fetches nothing.
const fs = require('node:fs');
const path = require('node:path');

const target = `${process.platform}-${process.arch}`;
const binary = path.join(__dirname, 'prebuilds', target, 'velmiro.node');
if (!fs.existsSync(binary)) {
  throw new Error(`velmiro has no binary for ${target} (looked for ${binary})`);
}
module.exports = require(binary);

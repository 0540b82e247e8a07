'use strict';
// The binary sits next to this file: CMake puts velmiro.node, this loader, its types and
// package.json together in its build directory (native/velmiro) and in the installed package.
module.exports = require('./velmiro.node');

'use strict';

// The build script puts the module here (see CMakeLists.txt).
module.exports = require('./build/Release/memtally.node');

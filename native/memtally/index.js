'use strict';

const nodeGypBuild = require('node-gyp-build');

// node-gyp-build takes build/Release when there is one (install builds only when
// no prebuilt binary loads), else prebuilds/<platform>-<arch>/.
function locateBinary() {
  try {
    return nodeGypBuild.resolve(__dirname);
  } catch (cause) {
    const platform = `${process.platform}-${process.arch}`;
    throw new Error(
      `memtally has no binary for ${platform} in ${__dirname} (no prebuilds/${platform}/, ` +
        'no build/Release/). Build one with `npm rebuild memtally` in the project that ' +
        'depends on it (with cmake-js and node-api-headers installed beside it), or ' +
        '`npm run build` in the package folder; both need CMake 3.25 and a C++20 compiler.',
      { cause },
    );
  }
}

module.exports = require(locateBinary());

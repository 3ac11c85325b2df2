'use strict';

// Builds the addon for this machine's platform and architecture and stores it
// where node-gyp-build looks first after a local build, under the name that
// prebuildify gives a Node-API build: prebuilds/<platform>-<arch>/memtally[.glibc|.musl].node.
// The libc tag keeps a glibc binary from being taken on musl, where install builds instead.
// Arguments go to cmake-js, e.g. --CDMEMTALLY_SIGNING_IDENTITY=... on macOS.
// Usage: npm run make-prebuild [-- CMAKE_JS_ARGS...]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');
// A build tree of its own, so that the local build in build/ stays as it is.
const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'memtally-prebuild-'));

function libcTag() {
  if (process.platform !== 'linux') return [];
  return [fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc'];
}

try {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const cmakeJsArgs = [
    'rebuild', '--out', buildDir, '--CDMEMTALLY_WARNINGS_AS_ERRORS=ON', ...process.argv.slice(2),
  ];
  execFileSync(process.execPath, [cmakeJs, ...cmakeJsArgs], { cwd: packageDir, stdio: 'inherit' });
  const folder = path.join(packageDir, 'prebuilds', `${process.platform}-${process.arch}`);
  const target = path.join(folder, ['memtally', ...libcTag(), 'node'].join('.'));
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  // A copy keeps the code signature that the macOS build puts on the bundle.
  fs.copyFileSync(path.join(buildDir, 'Release', 'memtally.node'), target);
  console.log(`prebuild: ${path.relative(packageDir, target)}`);
} finally {
  fs.rmSync(buildDir, { recursive: true, force: true });
}

'use strict';

// Builds the addon for this machine's platform and architecture and stores it
// where node-gyp-build looks first after a local build, under the name that
// prebuildify gives a Node-API build: prebuilds/<platform>-<arch>/memtally[.glibc|.musl].node.
// The libc tag keeps a glibc binary from being taken on musl, where install builds instead.
// Arguments go to cmake-js, e.g. --CDMEMTALLY_SIGNING_IDENTITY=... on macOS.
// Usage: npm run make-prebuild [-- CMAKE_JS_ARGS...]
//        node scripts/make-prebuild.js --check   (loads the prebuild made here)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');

function libcTag() {
  if (process.platform !== 'linux') return [];
  return [fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc'];
}

const folder = path.join(packageDir, 'prebuilds', `${process.platform}-${process.arch}`);
const target = path.join(folder, ['memtally', ...libcTag(), 'node'].join('.'));

// --check: the prebuild loads in this Node and reads this process's footprint.
if (process.argv[2] === '--check') {
  const footprint = require(target).physFootprint(process.pid);
  if (!(footprint > 0)) throw new Error(`${target} gave ${footprint} for this process`);
  console.log(`prebuild: ${path.relative(packageDir, target)} loads in Node ${process.version}`);
  process.exit(0);
}

// A build tree of its own, so that the local build in build/ stays as it is.
const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'memtally-prebuild-'));
try {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const cmakeJsArgs = [
    'rebuild', '--out', buildDir, '--CDMEMTALLY_WARNINGS_AS_ERRORS=ON', ...process.argv.slice(2),
  ];
  execFileSync(process.execPath, [cmakeJs, ...cmakeJsArgs], { cwd: packageDir, stdio: 'inherit' });
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  // A copy keeps the code signature that the macOS build puts on the bundle.
  fs.copyFileSync(path.join(buildDir, 'Release', 'memtally.node'), target);
  console.log(`prebuild: ${path.relative(packageDir, target)}`);
} finally {
  fs.rmSync(buildDir, { recursive: true, force: true });
}

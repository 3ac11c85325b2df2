'use strict';

// The package as another project gets it: packed, installed from the tarball into a
// scratch project outside this folder, and loaded by each Node at hand (this one and
// those listed in MEMTALLY_TEST_NODES, separated by ':').

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..', '..');
const platform = `${process.platform}-${process.arch}`;
const prebuildFile = `prebuilds/${platform}/memtally.glibc.node`;
const localBuild = 'build/Release/memtally.node';
// What building from source needs beside the package, at the versions its own build uses.
const { devDependencies } = require('../../package.json');
const buildPackages = ['cmake-js', 'node-api-headers'].map((name) => `${name}@${devDependencies[name]}`);

function run(file, args, options = {}) {
  return execFileSync(file, args, { encoding: 'utf8', stdio: 'pipe', ...options });
}

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (dir && fs.existsSync(candidate)) return fs.realpathSync(candidate);
  }
  throw new Error(`${name} is not on PATH`);
}

const npmCli = onPath('npm');
const npm = (args, options) => run(process.execPath, [npmCli, ...args], options);
const npmConfig = (key) => npm(['config', 'get', key]).trim();
const registry = npmConfig('registry');

// One entry per Node version; the first is the Node running these tests.
const runtimes = new Map();
for (const node of [process.execPath, ...(process.env.MEMTALLY_TEST_NODES ?? '').split(':')]) {
  if (node) runtimes.set(run(node, ['--version']).trim(), node);
}

let scratch;
let sourceTarball;
let sourceFolder;
let prebuildTarball;
let prebuildListing;

function freshProject(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'home'), { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'package.json'),
    JSON.stringify({ name: `scratch-${name}`, version: '1.0.0', private: true }),
  );
  return dir;
}

// PATH without the node_modules/.bin folders that `npm run` puts first, whose cmake-js
// another project would not have.
const pathOfUser = (process.env.PATH ?? '')
  .split(path.delimiter)
  .filter((dir) => !dir.endsWith(path.join('node_modules', '.bin')))
  .join(path.delimiter);

// npm with PATH as a user's shell has it, an empty home (where cmake-js and node-gyp
// would keep downloaded Node headers), an empty folder as the local Node source (which a
// machine's npmrc may set), and every place Node headers are downloaded from pointed at a
// closed local port.
function npmIsolated(project, args, { pathDirs = pathOfUser, env = {} } = {}) {
  const blocked = 'http://127.0.0.1:9/';
  const home = path.join(project, 'home');
  return npm([...args, '--no-audit', '--no-fund'], {
    cwd: project,
    env: {
      ...process.env,
      PATH: pathDirs,
      HOME: home,
      npm_config_nodedir: home,
      npm_config_cache: npmConfig('cache'),
      npm_config_userconfig: npmConfig('userconfig'),
      npm_config_omit_lockfile_registry_resolved: 'false',
      NVM_NODEJS_ORG_MIRROR: blocked,
      ELECTRON_MIRROR: blocked,
      npm_config_disturl: blocked,
      npm_config_dist_url: blocked,
      ...env,
    },
  });
}

function assertNoHeadersDownloaded(project) {
  const home = path.join(project, 'home');
  for (const cache of ['.cmake-js', '.node-gyp', path.join('.cache', 'node-gyp')]) {
    assert.ok(!fs.existsSync(path.join(home, cache)), `Node headers were fetched into ~/${cache}`);
  }
}

function assertOnlyRegistryPackages(project) {
  const lock = JSON.parse(fs.readFileSync(path.join(project, 'package-lock.json'), 'utf8'));
  const fetched = Object.entries(lock.packages)
    .filter(([name]) => name.startsWith('node_modules/') && name !== 'node_modules/memtally')
    .map(([name, entry]) => [name, entry.resolved]);
  assert.ok(fetched.length > 0);
  for (const [name, resolved] of fetched) {
    assert.ok(resolved?.startsWith(registry), `${name} came from ${resolved}`);
  }
}

// Every Node at hand loads the installed package from `binary` (relative to the package)
// and reads its own footprint with it.
async function assertLoadsEverywhere(t, project, binary) {
  const script = `
    const dir = require('path').dirname(require.resolve('memtally'));
    const binary = require('path').relative(dir, require('node-gyp-build').resolve(dir));
    const footprint = require('memtally').physFootprint(process.pid);
    console.log(JSON.stringify({ binary, footprint }));`;
  for (const [version, node] of runtimes) {
    await t.test(`in Node ${version}`, () => {
      const loaded = JSON.parse(run(node, ['-e', script], { cwd: project }));
      assert.strictEqual(loaded.binary, binary);
      assert.ok(loaded.footprint > 0, `footprint ${loaded.footprint}`);
    });
  }
}

function installedPackage(project) {
  return path.join(project, 'node_modules', 'memtally');
}

function packInto(dir, from) {
  fs.mkdirSync(dir, { recursive: true });
  const packed = npm(['pack', '--json', '--pack-destination', dir], { cwd: from });
  const [{ filename, files }] = JSON.parse(packed);
  return { tarball: path.join(dir, filename), files: files.map((file) => file.path) };
}

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'memtally-package-'));
  // A copy of what the package holds (without any prebuilds made here), plus what
  // making a prebuild needs.
  const staging = path.join(scratch, 'staging');
  fs.mkdirSync(staging);
  run('tar', ['-xzf', packInto(path.join(scratch, 'packed'), packageDir).tarball, '-C', staging]);
  const copy = path.join(staging, 'package');
  fs.rmSync(path.join(copy, 'prebuilds'), { recursive: true, force: true });
  fs.cpSync(path.join(packageDir, 'scripts'), path.join(copy, 'scripts'), { recursive: true });
  fs.copyFileSync(path.join(packageDir, 'package-lock.json'), path.join(copy, 'package-lock.json'));

  sourceTarball = packInto(path.join(scratch, 'source'), copy).tarball;
  fs.mkdirSync(path.join(scratch, 'folder'));
  run('tar', ['-xzf', sourceTarball, '-C', path.join(scratch, 'folder')]);
  sourceFolder = path.join(scratch, 'folder', 'package');
  npmIsolated(copy, ['ci']);
  npm(['run', 'make-prebuild'], { cwd: copy });
  const prebuilt = packInto(path.join(scratch, 'prebuild'), copy);
  prebuildTarball = prebuilt.tarball;
  prebuildListing = prebuilt.files;
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('npm pack holds the loader, types, sources, build description and prebuilds only', () => {
  const [{ files }] = JSON.parse(npm(['pack', '--dry-run', '--json'], { cwd: packageDir }));
  const listed = files.map((file) => file.path);
  const allowed = [
    /^(package\.json|README\.md|index\.js|index\.d\.ts|CMakeLists\.txt)$/,
    /^src\/[^/]+\.(cpp|h)$/,
    /^prebuilds\/[^/]+\/[^/]+\.node$/,
  ];
  assert.deepStrictEqual(
    listed.filter((file) => !allowed.some((pattern) => pattern.test(file))),
    [],
  );
  for (const file of ['index.js', 'index.d.ts', 'CMakeLists.txt', 'src/memtally.cpp']) {
    assert.ok(listed.includes(file), `${file} is missing from ${listed}`);
  }
  assert.ok(prebuildListing.includes(prebuildFile), `${prebuildFile} is not in ${prebuildListing}`);
});

// A folder is installed as a copy with its dependencies only with --install-links;
// otherwise npm links it and installs none of them.
const sourceInstalls = [
  { from: 'the tarball', args: () => [sourceTarball, ...buildPackages] },
  { from: 'its folder', args: () => ['--install-links', sourceFolder, ...buildPackages] },
];

for (const { from, args } of sourceInstalls) {
  test(`installed from ${from} with ${buildPackages.join(' and ')}, it builds from source without Node headers`, async (t) => {
    const project = freshProject(`from-${from.replace(/\W+/g, '-')}`);
    npmIsolated(project, ['install', ...args()]);
    assertNoHeadersDownloaded(project);
    assertOnlyRegistryPackages(project);
    await assertLoadsEverywhere(t, project, localBuild);
  });
}

// Another compiler, or a newer one, may warn where ours does not: that is for us to see
// in our own builds, and must not stop a user's install.
test('installed from source, a compiler that warns where ours does not still builds it', async (t) => {
  const project = freshProject('warning-compiler');
  const compiler = path.join(project, 'c++-that-warns');
  const warnings = path.join(project, 'warnings.txt');
  const script = `#!/bin/sh\nexec ${onPath('c++')} -Wpadded "$@" 2>>${warnings}\n`;
  fs.writeFileSync(compiler, script, { mode: 0o755 });
  npmIsolated(project, ['install', sourceTarball, ...buildPackages], { env: { CXX: compiler } });
  assert.match(fs.readFileSync(warnings, 'utf8'), /\[-Wpadded\]/, 'the compiler warned');
  await assertLoadsEverywhere(t, project, localBuild);
});

// Installed packages, as the project's lock lists them.
function installedPackages(project) {
  const lock = JSON.parse(fs.readFileSync(path.join(project, 'package-lock.json'), 'utf8'));
  return Object.keys(lock.packages).filter((name) => name.startsWith('node_modules/')).sort();
}

test('installed with a prebuild, it needs no compiler and brings only its loader', async (t) => {
  const project = freshProject('prebuilt');
  // Only node and sh: no compiler, no CMake, no make.
  const bin = path.join(project, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  npmIsolated(project, ['install', prebuildTarball], { pathDirs: bin });
  assertNoHeadersDownloaded(project);
  assert.ok(!fs.existsSync(path.join(installedPackage(project), 'build')), 'install built it');
  assert.deepStrictEqual(installedPackages(project), ['node_modules/memtally', 'node_modules/node-gyp-build']);
  await assertLoadsEverywhere(t, project, prebuildFile);
});

test('installed from source alone, install fails and says what building needs', () => {
  const project = freshProject('source-alone');
  assert.throws(
    () => npmIsolated(project, ['install', sourceTarball]),
    (error) => {
      assert.match(error.stderr, /memtally: no prebuilt binary loads here, and building it needs/);
      assert.ok(error.stderr.includes(`npm install ${buildPackages.join(' ')}`), error.stderr);
      return true;
    },
  );
});

test('unbuilt, loading names the platform and the command that builds it', async (t) => {
  const project = freshProject('unbuilt');
  npmIsolated(project, ['install', '--ignore-scripts', sourceTarball, ...buildPackages]);
  assert.throws(
    () => run(process.execPath, ['-e', `require('memtally')`], { cwd: project }),
    (error) => {
      assert.match(error.stderr, new RegExp(`memtally has no binary for ${platform}`));
      assert.match(error.stderr, /`npm rebuild memtally`/);
      assert.doesNotMatch(error.stderr, /Cannot find module/);
      return true;
    },
  );
  npmIsolated(project, ['rebuild', 'memtally']);
  assertNoHeadersDownloaded(project);
  await assertLoadsEverywhere(t, project, localBuild);
});

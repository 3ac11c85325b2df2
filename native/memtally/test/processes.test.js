'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { physFootprint } = require('..');
const { readStatus, privateBytes, listPids } = require('./procfs');

const effectiveUid = (fields) => Number(fields.get('Uid').split(/\s+/)[1]);

const MiB = 1024 * 1024;
const nobody = 65534;
const modulePath = path.join(__dirname, '..');

// A child whose lines of output arrive one by one through `nextLine`.
function spawnChild(file, args, options = {}) {
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'], ...options });
  const lines = [];
  const waiting = [];
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    const parts = (partial + text).split('\n');
    partial = parts.pop();
    for (const line of parts) (waiting.shift() ?? ((l) => lines.push(l)))(line);
  });
  const nextLine = () =>
    lines.length > 0 ? Promise.resolve(lines.shift()) : new Promise((r) => waiting.push(r));
  return { child, nextLine };
}

function spawnNode(script, options) {
  return spawnChild(process.execPath, ['-e', script], options);
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await once(child, 'exit');
  }
}

// Polls the process state until `predicate` holds; gives up after `tries` steps.
async function waitForStatus(pid, predicate, tries = 500) {
  for (let i = 0; i < tries; i++) {
    const fields = readStatus(pid);
    if (fields && predicate(fields)) return fields;
    await new Promise((r) => setTimeout(r, 10));
  }
  return null;
}

test('an ended process gives null', async () => {
  const child = spawn(process.execPath, ['-e', '']);
  const pid = child.pid;
  await once(child, 'exit');
  assert.strictEqual(readStatus(pid), null, 'the child is reaped');
  assert.strictEqual(physFootprint(pid), null);
});

test('a zombie gives null', async (t) => {
  // sh forks a short job and becomes sleep, which never reaps it.
  const { child, nextLine } = spawnChild('sh', ['-c', 'sleep 0 & echo $!; exec sleep 30']);
  t.after(() => stop(child));
  const zombiePid = Number(await nextLine());
  const zombie = await waitForStatus(zombiePid, (fields) => fields.get('State').startsWith('Z'));
  assert.ok(zombie, `process ${zombiePid} became a zombie`);
  assert.strictEqual(physFootprint(zombiePid), null);
});

test('a kernel thread gives null', (t) => {
  const kernelThread = listPids().find((pid) => {
    const fields = readStatus(pid);
    return fields && !fields.get('State').startsWith('Z') && !fields.has('RssAnon');
  });
  if (kernelThread === undefined) {
    t.skip('no kernel thread is visible in this pid namespace');
    return;
  }
  assert.strictEqual(physFootprint(kernelThread), null);
});

test('a thread id that is not a process id gives null', () => {
  const tid = fs.readdirSync('/proc/self/task').map(Number).find((id) => id !== process.pid);
  assert.ok(tid !== undefined, 'node runs helper threads');
  assert.ok(readStatus(tid), `/proc/${tid}/status answers for the thread`);
  assert.strictEqual(physFootprint(tid), null);
});

test('pid 1, the lowest identifier queried, gives its footprint', (t) => {
  const fields = readStatus(1);
  if (!fields?.has('RssAnon')) {
    t.skip('pid 1 has no memory to report in this pid namespace');
    return;
  }
  if (process.geteuid() !== 0 && effectiveUid(fields) !== process.geteuid()) {
    t.skip('pid 1 belongs to another user');
    return;
  }
  const footprint = physFootprint(1);
  assert.ok(footprint > 0, `footprint ${footprint}`);
  assert.ok(Math.abs(footprint - privateBytes(1)) <= 8 * MiB, `${footprint} against status`);
});

test('with standard input closed, the status file may open as descriptor 0', async (t) => {
  const { child, nextLine } = spawnNode(`
    const fs = require('node:fs');
    const { physFootprint } = require(${JSON.stringify(modulePath)});
    fs.closeSync(0);
    const lowest = fs.openSync('/dev/null', 'r');
    fs.closeSync(lowest);
    console.log(JSON.stringify({ lowest, footprint: physFootprint(process.pid) }));
  `);
  t.after(() => stop(child));
  const { lowest, footprint } = JSON.parse(await nextLine());
  assert.strictEqual(lowest, 0, 'descriptor 0 is the lowest free one');
  assert.ok(footprint > 0, `footprint ${footprint}`);
});

test('a process that grows by 256 MiB has a footprint about 256 MiB larger', async (t) => {
  const { child, nextLine } = spawnNode(`
    process.stdin.once('data', () => {
      globalThis.kept = Buffer.alloc(256 * 1024 * 1024, 1);
      console.log('grown');
    });
    console.log('ready');
  `);
  t.after(() => stop(child));
  assert.strictEqual(await nextLine(), 'ready');
  const before = physFootprint(child.pid);
  child.stdin.write('grow\n');
  assert.strictEqual(await nextLine(), 'grown');
  const after = physFootprint(child.pid);
  assert.ok(before > 0, `before ${before}`);
  const growth = after - before;
  assert.ok(Math.abs(growth - 256 * MiB) <= 32 * MiB, `grew by ${growth / MiB} MiB`);
  const expected = privateBytes(child.pid);
  assert.ok(Math.abs(after - expected) <= 8 * MiB, `${after} against status ${expected}`);
});

test('a Groups line of every length, up to past the read buffer, gives the footprint', async (t) => {
  if (process.geteuid() !== 0) {
    t.skip('only root can set supplementary groups');
    return;
  }
  // Ids of 6 and 7 digits lengthen the Groups line byte by byte, so that the
  // needed lines after it are cut by a read boundary at each of their bytes in
  // turn; the last lengths make the Groups line alone longer than a read.
  const { child, nextLine } = spawnNode(`
    const { physFootprint } = require(${JSON.stringify(modulePath)});
    const { privateBytes } = require(${JSON.stringify(path.join(__dirname, 'procfs.js'))});
    const ids = (count, first) => Array.from({ length: count }, (_, i) => first + i);
    const groupLists = [];
    for (let sixDigits = 0; sixDigits <= 700; sixDigits++) {
      for (let sevenDigits = 0; sevenDigits < 7; sevenDigits++) {
        groupLists.push([...ids(sixDigits, 100000), ...ids(sevenDigits, 1000000)]);
      }
    }
    groupLists.push(ids(1500, 100000), ids(3000, 100000));
    const misses = [];
    for (const groups of groupLists) {
      process.setgroups(groups);
      const before = privateBytes(process.pid);
      const footprint = physFootprint(process.pid);
      const after = privateBytes(process.pid);
      // A lost or cut line gives null or a figure megabytes off.
      const slack = 1024 * 1024;
      if (!(footprint >= Math.min(before, after) - slack &&
            footprint <= Math.max(before, after) + slack)) {
        misses.push({ groups: groups.length, footprint, before, after });
      }
    }
    const longestStatus = require('node:fs').readFileSync('/proc/self/status').length;
    console.log(JSON.stringify({ tries: groupLists.length, longestStatus, misses }));
  `);
  t.after(() => stop(child));
  const { tries, longestStatus, misses } = JSON.parse(await nextLine());
  assert.ok(longestStatus > 16384, `the longest status file had ${longestStatus} bytes`);
  assert.deepStrictEqual(misses.slice(0, 5), [], `${misses.length} of ${tries} missed`);
});

test('processes of other users', async (t) => {
  if (process.geteuid() !== 0) {
    const otherUser = listPids().find((pid) => {
      const fields = readStatus(pid);
      return fields?.has('RssAnon') && effectiveUid(fields) !== process.geteuid();
    });
    if (otherUser === undefined) {
      t.skip('no process of another user is visible');
      return;
    }
    assert.strictEqual(physFootprint(otherUser), null);
    return;
  }

  // Root: targets of user nobody, and checkers that load the addon as root and
  // then give up root before asking.
  const targets = [
    { name: 'a process of user nobody', drop: '', ids: { uid: nobody, gid: nobody } },
    {
      name: 'a process of real uid root, effective uid nobody',
      drop: `process.seteuid(${nobody});`,
    },
  ].map(({ name, drop, ids }) => {
    const { child } = spawnNode(`${drop} setInterval(() => {}, 1000);`, ids);
    t.after(() => stop(child));
    return { name, pid: child.pid };
  });
  for (const { name, pid } of targets) {
    const ready = (fields) => fields.has('RssAnon') && effectiveUid(fields) === nobody;
    assert.ok(await waitForStatus(pid, ready), `${name} is running`);
  }

  await t.test('root reads processes of other users', () => {
    for (const { name, pid } of targets) assert.ok(physFootprint(pid) > 0, name);
  });

  const checkers = [
    ['a caller of user nobody', `process.setgid(${nobody}); process.setuid(${nobody});`],
    ['a caller of real uid root, effective uid nobody', `process.seteuid(${nobody});`],
  ];
  for (const [name, drop] of checkers) {
    await t.test(`${name} reads processes of effective uid nobody only`, async () => {
      const checker = spawnNode(`
        const { physFootprint } = require(${JSON.stringify(modulePath)});
        ${drop}
        console.log(JSON.stringify({
          euid: process.geteuid(),
          own: physFootprint(process.pid),
          rootParent: physFootprint(process.ppid),
          init: physFootprint(1),
          targets: ${JSON.stringify(targets.map(({ pid }) => pid))}.map((p) => physFootprint(p)),
        }));
      `);
      t.after(() => stop(checker.child));
      const answers = JSON.parse(await checker.nextLine());
      assert.strictEqual(answers.euid, nobody);
      assert.ok(answers.own > 0, 'its own process');
      for (const [i, { name }] of targets.entries()) assert.ok(answers.targets[i] > 0, name);
      assert.strictEqual(answers.rootParent, null, 'its parent, of user root');
      assert.strictEqual(answers.init, null, 'pid 1, of user root');
    });
  }
});

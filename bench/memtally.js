'use strict';

// Calls per second of memtally's physFootprint on another live process, beside
// pidusage on the same pid and a bare C loop that only reads /proc/PID/status.
// Usage: node bench/memtally.js [--json FILE]
// (It runs itself with --round memtally|pidusage --pid PID for each round of a contender.)
// Needs `npm --prefix native/memtally ci && npm --prefix native/memtally run build`.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const packageDir = path.join(__dirname, '..', 'native', 'memtally');

// Contenders take turns, a second each, and each reports its median round, so that a
// burst of load on the machine does not favour one of them. Each round is a process of
// its own, as the floor's is: where a process's thread lands can change its speed for as
// long as it runs.
const rounds = 7;
const roundSeconds = 1;
const warmUpSeconds = 1;

// Runs batches of calls for `seconds`; returns calls per second. A batch may be
// asynchronous, so that a synchronous call is not slowed by awaiting each one.
async function rate(runBatch, seconds) {
  const batch = 64;
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds) {
    await runBatch(batch);
    calls += batch;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return calls / elapsed;
}

function contender(name, pid) {
  if (name === 'memtally') {
    const { physFootprint } = require(packageDir);
    return (count) => {
      for (let i = 0; i < count; i++) {
        if (physFootprint(pid) === null) throw new Error('the target ended');
      }
    };
  }
  const pidusage = require(require.resolve('pidusage', { paths: [packageDir] }));
  return async (count) => {
    for (let i = 0; i < count; i++) {
      if (!((await pidusage(pid)).memory > 0)) throw new Error('pidusage gave no memory');
    }
  };
}

// One round of one contender, in this process: warms up, then prints calls per second.
async function runRound(name, pid) {
  const runBatch = contender(name, pid);
  await rate(runBatch, warmUpSeconds);
  console.log(await rate(runBatch, roundSeconds));
}

function roundInProcess(name, pid) {
  const out = execFileSync(process.execPath, [__filename, '--round', name, '--pid', String(pid)], {
    encoding: 'utf8',
  });
  return Number(out);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// A C program that only reads the status file: the most a reader can reach.
function buildFloor(dir) {
  const program = path.join(dir, 'memtally_floor');
  execFileSync('cc', ['-O2', '-o', program, path.join(__dirname, 'memtally_floor.c')]);
  return (pid, seconds) =>
    Number(execFileSync(program, [String(pid), String(seconds)], { encoding: 'utf8' }));
}

async function main() {
  const { values } = parseArgs({
    options: { json: { type: 'string' }, round: { type: 'string' }, pid: { type: 'string' } },
  });
  if (values.round) {
    await runRound(values.round, Number(values.pid));
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'memtally-bench-'));
  const floor = buildFloor(dir);
  const target = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  try {
    const pid = target.pid;
    const { physFootprint } = require(packageDir);
    if (!(physFootprint(pid) > 0)) throw new Error(`physFootprint(${pid}) gave no figure`);

    const rates = { memtally: [], pidusage: [], floor: [] };
    floor(pid, warmUpSeconds);
    for (let round = 0; round < rounds; round++) {
      rates.memtally.push(roundInProcess('memtally', pid));
      rates.pidusage.push(roundInProcess('pidusage', pid));
      rates.floor.push(floor(pid, roundSeconds));
    }
    const memtallyRate = median(rates.memtally);
    const pidusageRate = median(rates.pidusage);
    const floorRate = median(rates.floor);

    const result = {
      memtally_calls_per_s: memtallyRate,
      pidusage_calls_per_s: pidusageRate,
      floor_calls_per_s: floorRate,
      ratios: {
        memtally_vs_pidusage: memtallyRate / pidusageRate,
        memtally_vs_floor: memtallyRate / floorRate,
      },
    };
    const whole = (n) => Math.round(n).toLocaleString('en-US');
    console.log(`memtally physFootprint   ${whole(memtallyRate)} calls/s`);
    console.log(`pidusage                 ${whole(pidusageRate)} calls/s`);
    console.log(`floor (C, read status)   ${whole(floorRate)} calls/s`);
    console.log(`memtally_vs_pidusage     ${result.ratios.memtally_vs_pidusage.toFixed(1)} (goal >= 20)`);
    console.log(`memtally_vs_floor        ${result.ratios.memtally_vs_floor.toFixed(2)} (goal >= 0.9)`);
    if (values.json) fs.writeFileSync(values.json, `${JSON.stringify(result, null, 2)}\n`);
  } finally {
    target.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

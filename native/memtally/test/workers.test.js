'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');

const workerCount = 8;

test('several worker threads load the addon at once and each answers', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { physFootprint } = require(workerData.modulePath);
    parentPort.postMessage({ own: physFootprint(process.pid), none: physFootprint(0) });
  `;
  const workerData = { modulePath: path.join(__dirname, '..') };
  const workers = Array.from(
    { length: workerCount },
    () => new Worker(script, { eval: true, workerData }),
  );
  const messages = workers.map((worker) => once(worker, 'message'));
  const exits = workers.map((worker) => once(worker, 'exit'));
  const answers = (await Promise.all(messages)).map(([message]) => message);
  const exitCodes = (await Promise.all(exits)).map(([code]) => code);
  assert.deepStrictEqual(exitCodes, Array(workerCount).fill(0));
  assert.strictEqual(answers.length, workerCount);
  for (const { own, none } of answers) {
    assert.ok(typeof own === 'number' && own > 0, `own footprint ${own}`);
    assert.strictEqual(none, null);
  }
});

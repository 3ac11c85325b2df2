'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { physFootprint } = require('..');
const { privateBytes } = require('./procfs');

const ownPid = process.pid;

// Each of these would name the calling process under int32 coercion or a
// lenient conversion, so a non-null answer shows the argument check is wrong.
const rejected = [
  ['no argument', []],
  ['undefined', [undefined]],
  ['null', [null]],
  ['a text', ['123']],
  ['the own pid as text', [String(ownPid)]],
  ['true', [true]],
  ['0', [0]],
  ['-0', [-0]],
  ['-1', [-1]],
  ['the negated own pid', [-ownPid]],
  ['a fraction below 1', [0.5]],
  ['the own pid plus a half', [ownPid + 0.5]],
  ['the own pid plus a tiny fraction', [ownPid + 1e-9]],
  ['2.9', [2.9]],
  ['2^31', [2 ** 31]],
  ['2^32 plus the own pid', [2 ** 32 + ownPid]],
  ['4294967301', [4294967301]],
  ['the own pid minus 2^32', [ownPid - 2 ** 32]],
  ['the largest safe integer', [Number.MAX_SAFE_INTEGER]],
  ['1e300', [1e300]],
  ['NaN', [Number.NaN]],
  ['Infinity', [Infinity]],
  ['-Infinity', [-Infinity]],
  ['a BigInt of the own pid', [BigInt(ownPid)]],
  ['a Symbol', [Symbol('pid')]],
  ['an empty object', [{}]],
  ['a Number object of the own pid', [new Number(ownPid)]],
  ['an object whose valueOf is the own pid', [{ valueOf: () => ownPid }]],
  ['an object whose valueOf throws', [{ valueOf() { throw new Error('not called'); } }]],
  ['an array holding the own pid', [[ownPid]]],
  ['a function', [() => ownPid]],
  ['0 followed by the own pid', [0, ownPid]],
];

for (const [name, args] of rejected) {
  test(`physFootprint answers null for ${name}`, () => {
    assert.strictEqual(physFootprint(...args), null);
  });
}

test('the own pid gives a plain number close to RssAnon + VmSwap', () => {
  const before = privateBytes(ownPid);
  const footprint = physFootprint(ownPid);
  const after = privateBytes(ownPid);
  assert.strictEqual(typeof footprint, 'number');
  assert.ok(Number.isSafeInteger(footprint) && footprint > 0, `footprint ${footprint}`);
  assert.strictEqual(footprint % 1024, 0, 'the status file counts in kB');
  const slack = 8 * 1024 * 1024;
  assert.ok(
    footprint >= Math.min(before, after) - slack && footprint <= Math.max(before, after) + slack,
    `footprint ${footprint}, status said ${before} then ${after}`,
  );
});

test('arguments after the first are ignored', () => {
  const extras = [['x'], [ownPid, {}], [undefined, null, 0n]];
  for (const rest of extras) {
    const footprint = physFootprint(ownPid, ...rest);
    assert.ok(typeof footprint === 'number' && footprint > 0, `with ${rest.length} extra`);
  }
});

test('calls leave no file descriptor open', () => {
  const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;
  physFootprint(ownPid);
  const before = openDescriptors();
  for (let i = 0; i < 100; i++) assert.ok(physFootprint(ownPid) > 0);
  // A thread id opens a status file that is then refused.
  const tid = fs.readdirSync('/proc/self/task').map(Number).find((id) => id !== ownPid);
  for (let i = 0; i < 100; i++) assert.strictEqual(physFootprint(tid), null);
  assert.strictEqual(openDescriptors(), before);
});

test('physFootprint is the only export', () => {
  assert.deepStrictEqual(Object.keys(require('..')), ['physFootprint']);
  assert.strictEqual(physFootprint.name, 'physFootprint');
});

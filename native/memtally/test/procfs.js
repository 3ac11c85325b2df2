'use strict';

const fs = require('node:fs');

// The fields of /proc/PID/status as a map of name to text, or null when gone.
function readStatus(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const fields = new Map();
  for (const line of text.split('\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) fields.set(line.slice(0, colon), line.slice(colon + 1).trim());
  }
  return fields;
}

function kilobytes(fields, name) {
  return Number.parseInt(fields.get(name), 10) * 1024;
}

// What physFootprint reports on Linux: the process's private memory.
function privateBytes(pid) {
  const fields = readStatus(pid);
  return kilobytes(fields, 'RssAnon') + kilobytes(fields, 'VmSwap');
}

function listPids() {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
}

module.exports = { readStatus, privateBytes, listPids };

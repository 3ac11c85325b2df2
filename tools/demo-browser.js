'use strict';
// tools/run-demo's browser consumer: serves the camera page (tests/support/CameraPage.html)
// on 127.0.0.1 for headless Chromium, and has the page run the steps that lines on
// standard input ask for: "open", or "measure MILLISECONDS FILE.png" (FILE.png gets the
// picture the page drew). Prints the page's address first; appends each step's name to
// the file DONE once the page reported it; at the end of its input writes what the page
// reported to the file RESULTS as JSON, and ends.
//   node tools/demo-browser.js PAGE DONE RESULTS
const fs = require('fs');
const http = require('http');
const readline = require('readline');

const [pagePath, donePath, resultsPath] = process.argv.slice(2);
const page = fs.readFileSync(pagePath);
const steps = [];
let pageWaiting = null;
let reportWaiting = null;

const giveStep = (step) => {
  if (pageWaiting) {
    pageWaiting.end(step);
    pageWaiting = null;
  } else {
    steps.push(step);
  }
};

// A report's lines of "key=value".
const fieldsOf = (body) =>
  Object.fromEntries(body.split('\n').filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));

const server = http.createServer((request, response) => {
  if (request.method === 'GET' && request.url === '/') {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(page);
  } else if (request.method === 'GET' && request.url === '/command') {
    response.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' });
    if (steps.length) response.end(steps.shift());
    else pageWaiting = response;
  } else if (request.method === 'POST' && request.url === '/report') {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      response.writeHead(204);
      response.end();
      if (reportWaiting) reportWaiting(fieldsOf(body));
      reportWaiting = null;
    });
  } else {
    response.writeHead(404);
    response.end();
  }
});

// A step the page did not report within half a minute counts as failed.
const ask = (step) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ result: 'failed', error: 'the page did not answer' }), 30000);
    reportWaiting = (report) => {
      clearTimeout(timer);
      resolve(report);
    };
    giveStep(step);
  });

const number = (text) => (text === undefined || text === '' ? null : Number(Number(text).toFixed(1)));

server.listen(0, '127.0.0.1', async () => {
  console.log(`http://127.0.0.1:${server.address().port}/`);
  const results = { opened: null, measured: [] };
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [step, milliseconds, picture] = line.trim().split(' ');
    if (!step) continue;
    const report = await ask(step === 'measure' ? `measure ${milliseconds}` : step);
    if (step === 'open') {
      results.opened = {
        result: report.result,
        error: report.error || null,
        cameras: report.cameras ? report.cameras.split('|') : [],
        label: report.label || null,
        width: number(report.width),
        height: number(report.height),
        track_frame_rate: number(report.frameRate),
      };
    } else if (step === 'measure') {
      const written = report.png && picture ? (fs.writeFileSync(picture, Buffer.from(report.png, 'base64')), picture) : null;
      results.measured.push({
        result: report.result,
        error: report.error || null,
        frames_per_second: number(report.framesPerSecond),
        width: number(report.width),
        height: number(report.height),
        picture: written,
      });
    }
    fs.appendFileSync(donePath, `${step}\n`);
  }
  giveStep('end');
  fs.writeFileSync(resultsPath, `${JSON.stringify(results, null, 2)}\n`);
  server.close();
  process.exit(0);
});

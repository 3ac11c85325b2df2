'use strict';
// The end of tools/run-demo: gathers what each process reported into summary.json in the
// results folder, and prints it as a table. Everything comes in through the environment.
const fs = require('fs');
const path = require('path');

const env = process.env;
const number = (name) => (env[name] === undefined || env[name] === 'null' ? null : Number(env[name]));
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const rounded = (value, places = 1) => (value === null ? null : Number(value.toFixed(places)));

const sessionStarted = number('SESSION_STARTED');
const feedStarted = number('FEED_STARTED');
const feedEnded = number('FEED_ENDED');
const gstStarted = number('GST_STARTED');

// GStreamer: one arrival time per frame, in seconds since the epoch.
const arrivals = fs.existsSync(env.GST_FRAMES)
  ? fs.readFileSync(env.GST_FRAMES, 'utf8').split('\n').filter(Boolean).map(Number)
  : [];
let longestGap = 0;
for (let i = 1; i < arrivals.length; i++) longestGap = Math.max(longestGap, arrivals[i] - arrivals[i - 1]);
const during = (from, to) => arrivals.filter((t) => t >= from && t < to).length;
const span = arrivals.length > 1 ? arrivals[arrivals.length - 1] - arrivals[0] : 0;
const gstreamer = {
  frames_received: arrivals.length,
  first_frame_ms: arrivals.length ? rounded((arrivals[0] - gstStarted) * 1000) : null,
  // Spans the second of silence after the feed, by design.
  frames_per_second_first_to_last: span > 0 ? rounded((arrivals.length - 1) / span) : null,
  // GStreamer cannot tell the placeholder from relayed frames: these count arrivals by
  // when velmcam feed ran, which also holds a few placeholder frames before its first.
  frames_before_feed_started: during(sessionStarted, feedStarted),
  frames_while_feed_ran: during(feedStarted, feedEnded),
  frames_after_feed_ended: during(feedEnded, Infinity),
  longest_gap_ms: rounded(longestGap * 1000),
  snapshot_placeholder: JSON.parse(env.GST_PLACEHOLDER),
  snapshot_relayed: JSON.parse(env.GST_RELAYED),
};

// Chromium: what the page saw when it opened the camera, then over a second of the
// placeholder and over the feed; the pictures it drew, by name in the results folder.
const browser = readJson(env.BROWSER_JSON);
const [browserPlaceholder, browserRelayed] = [0, 1].map((i) => browser.measured[i] || {});
const pictureName = (measured) => (measured.picture ? path.basename(measured.picture) : null);
const chromium = {
  program: 'chromium --headless --enable-features=WebRtcPipeWireCamera',
  ...browser.opened,
  frames_per_second_placeholder: browserPlaceholder.frames_per_second ?? null,
  frames_per_second_while_fed: browserRelayed.frames_per_second ?? null,
  snapshot_placeholder: pictureName(browserPlaceholder),
  snapshot_relayed: pictureName(browserRelayed),
};

const recorder = readJson(env.RECORD_JSON);
const host = readJson(env.FEED_JSON);
const summary = {
  results: env.RESULTS,
  session: {
    placeholder_before_s: number('IDLE_BEFORE'),
    feed_s: number('FEED'),
    quiet_after_s: number('IDLE_AFTER'),
    host_frames_per_second: number('FPS'),
  },
  host: { program: 'velmcam feed', ...host },
  consumers: {
    gstreamer: { program: 'gst-launch-1.0 pipewiresrc', ...gstreamer },
    velmcam_record: { program: 'velmcam record', ...recorder },
    chromium,
  },
  service: {
    program: 'VelmCameraExtension',
    cpu_ms: number('SERVICE_CPU_MS'),
    footprint_bytes: number('FOOTPRINT'),
    footprint_read_by: 'memtally physFootprint, from Node',
  },
  pictures: {
    placeholder: 'placeholder.png',
    relayed: 'relayed.png',
    timeline: 'timeline.png',
    gstreamer_placeholder: gstreamer.snapshot_placeholder,
    gstreamer_relayed: gstreamer.snapshot_relayed,
    browser_placeholder: chromium.snapshot_placeholder,
    browser_relayed: chromium.snapshot_relayed,
  },
};
const summaryPath = path.join(env.RESULTS, 'summary.json');
fs.writeFileSync(summaryPath, JSON.stringify(summary, null, 2) + '\n');

const shown = (value, unit, absent) => (value === null || value === undefined ? absent : `${value} ${unit}`.trim());
const row = (name, value) => console.log(`  ${name.padEnd(44)} ${value}`);
const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
console.log('');
row('host: frames sent / queue full', `${host.frames_sent} / ${host.frames_dropped_queue_full}`);
row('velmcam record: relayed / placeholder', `${recorder.frames_relayed} / ${recorder.frames_placeholder}`);
row('velmcam record: first frame after', shown(rounded(recorder.first_frame_ms), 'ms', 'no frame arrived'));
row('velmcam record: placeholder back after', shown(rounded(recorder.placeholder_resumed_after_ms), 'ms', 'not seen'));
row('velmcam record: host to consumer p50 / p99',
    recorder.latency_us_p50 === null ? 'no relayed frame'
      : `${rounded(recorder.latency_us_p50 / 1000, 2)} / ${rounded(recorder.latency_us_p99 / 1000, 2)} ms`);
row('GStreamer: before / while / after the feed',
    `${gstreamer.frames_before_feed_started} / ${gstreamer.frames_while_feed_ran} / ${gstreamer.frames_after_feed_ended}`);
row('GStreamer: first frame after', shown(gstreamer.first_frame_ms, 'ms', 'no frame arrived'));
row('GStreamer: longest gap', shown(gstreamer.longest_gap_ms, 'ms', 'none'));
row('Chromium: camera, size, track rate', chromium.label === null ? `not opened: ${chromium.error}`
  : `"${chromium.label}", ${chromium.width} x ${chromium.height}, ${chromium.track_frame_rate} frames/s`);
row('Chromium: frames/s, placeholder / while fed',
    `${shown(chromium.frames_per_second_placeholder, '', 'none')} / ${shown(chromium.frames_per_second_while_fed, '', 'none')}`);
row('service: CPU time', shown(summary.service.cpu_ms, 'ms', 'not read'));
row('service: physical footprint (memtally)', summary.service.footprint_bytes === null ? 'not read' : mib(summary.service.footprint_bytes));
if (summary.service.footprint_bytes === null && env.FOOTPRINT_PROBLEM) console.log(`\n  ${env.FOOTPRINT_PROBLEM}`);
const missing = Object.entries(summary.pictures).filter(([, file]) => !file || !fs.existsSync(path.join(env.RESULTS, file)));
console.log(`\n  results in ${env.RESULTS}: summary.json, ${Object.values(summary.pictures).filter(Boolean).join(', ')}, logs/`);
if (missing.length) {
  console.error(`run-demo: no picture for ${missing.map(([name]) => name).join(', ')}; see ${summaryPath}`);
  process.exit(1);
}

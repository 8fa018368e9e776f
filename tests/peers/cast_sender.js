// A foreign cast sender for the tests: a WebSocket server (node's ws package) that streams
// 3840-byte PCM frames (a 120 BPM click over a quiet tone) to the first client, paced in real
// time, and sends cast-protocol "sources" snapshots every 100 ms between two times.
//
//   node cast_sender.js PORT SECONDS SOURCES_FROM SOURCES_UNTIL
//
// Prints one JSON line when it ends: frames and snapshots sent, and when the snapshots began
// and stopped (milliseconds after the client connected).
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, 'node_modules', 'ws'));

const [portText, secondsText, fromText, untilText] = process.argv.slice(2);
const seconds = Number(secondsText);
const from = Number(fromText) * 1000;
const until = Number(untilText) * 1000;
const out = {frames: 0, snapshots: 0, firstSnapshotMs: null, lastSnapshotMs: null};
const server = new WebSocket.Server({host: '127.0.0.1', port: Number(portText)});

function frame(index) {
  const buf = Buffer.alloc(3840);
  for (let i = 0; i < 480; i++) {
    const n = index * 480 + i;
    const inBeat = n % 24000;
    const click = inBeat < 720 ? 0.8 * Math.exp(-inBeat / 150) * (Math.random() * 2 - 1) : 0;
    const s = click + 0.05 * Math.sin(2 * Math.PI * 220 * n / 48000);
    buf.writeFloatLE(s, i * 8);
    buf.writeFloatLE(s, i * 8 + 4);
  }
  return buf;
}

function snapshot(atSample, onset) {
  const src = (id, hue) => ({id, label: id, kind: 'instrument', provenance: 'estimated-band',
                             confidence: 0.8, active: true, amp: 0.7, onset,
                             onsetStrength: onset ? 0.9 : 0, pan: 0, brightness: 0.5, hue});
  return JSON.stringify({k: 'sources', v: 1, atSample,
                         sources: [src('kick', 0.02), src('bass', 0.6)]});
}

server.on('connection', (ws) => {
  const t0 = Date.now();
  let sent = 0;
  let lastSnap = -1e9;
  const timer = setInterval(() => {
    const elapsed = Date.now() - t0;
    // Frames keep up with the wall clock, as a capture does.
    while (sent * 10 < elapsed + 10) {
      ws.send(frame(sent), {binary: true});
      sent += 1;
    }
    out.frames = sent;
    if (elapsed >= from && elapsed < until && elapsed - lastSnap >= 100) {
      lastSnap = elapsed;
      ws.send(snapshot(sent * 480, (sent * 480) % 24000 < 4800));
      out.snapshots += 1;
      if (out.firstSnapshotMs === null) out.firstSnapshotMs = elapsed;
      out.lastSnapshotMs = elapsed;
    }
    if (elapsed >= seconds * 1000) {
      clearInterval(timer);
      ws.close();
      server.close();
      console.log(JSON.stringify(out));
    }
  }, 5);
});
setTimeout(() => { console.log(JSON.stringify(out)); process.exit(0); }, (seconds + 30) * 1000);

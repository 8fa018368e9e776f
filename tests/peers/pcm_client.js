// A foreign PCM stream client for the tests: connects with node's ws package, listens for a
// while and prints one JSON line describing what arrived.
//
//   node pcm_client.js URL SECONDS [--stall] [--ramp] [--tones=HZ,HZ...]
//
// --stall stops reading right after the handshake (a receiver that hangs).
// --ramp checks that the right channel counts up by 1/2^20 per frame (a test signal that
// shows any lost, repeated or reordered frame) and reports the breaks.
// --tones reports the power of each listed frequency in the left channel (Goertzel).
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, 'node_modules', 'ws'));

const [url, secondsText, ...flags] = process.argv.slice(2);
const seconds = Number(secondsText || '3');
const stall = flags.includes('--stall');
const ramp = flags.includes('--ramp');
const tonesFlag = flags.find((f) => f.startsWith('--tones='));
const tones = tonesFlag ? tonesFlag.slice(8).split(',').map(Number) : [];
const goertzel = tones.map((hz) => ({hz, c: 2 * Math.cos(2 * Math.PI * hz / 48000), s1: 0, s2: 0}));

const out = {opened: false, closed: false, closeCode: null, error: null, binary: 0, badSize: 0,
             text: 0, pings: 0, zeroCrossingsL: 0, samples: 0, sumSquares: 0, rampBreaks: 0,
             rampChecked: 0, firstMessageAt: null};
let lastL = 0;
let lastR = null;
const t0 = Date.now();
const ws = new WebSocket(url, {perMessageDeflate: false});
ws.on('open', () => {
  out.opened = true;
  if (stall) ws._socket.pause();
});
ws.on('ping', () => { out.pings += 1; });
ws.on('message', (data, isBinary) => {
  if (!isBinary) { out.text += 1; return; }
  out.binary += 1;
  if (out.firstMessageAt === null) out.firstMessageAt = Date.now() - t0;
  if (data.length !== 3840) { out.badSize += 1; return; }
  const buf = Buffer.from(data);
  for (let i = 0; i < 480; i++) {
    const l = buf.readFloatLE(i * 8);
    const r = buf.readFloatLE(i * 8 + 4);
    if ((lastL < 0 && l >= 0) || (lastL >= 0 && l < 0)) out.zeroCrossingsL += 1;
    lastL = l;
    out.samples += 1;
    out.sumSquares += l * l;
    for (const g of goertzel) {
      const s0 = l + g.c * g.s1 - g.s2;
      g.s2 = g.s1;
      g.s1 = s0;
    }
    if (ramp) {
      if (lastR !== null && r > 0 && lastR > 0) {
        out.rampChecked += 1;
        const step = Math.round((r - lastR) * 1048576);
        if (step !== 1 && !(step < 0 && r * 1048576 < 2)) out.rampBreaks += 1;
      }
      lastR = r;
    }
  }
});
ws.on('close', (code) => { out.closed = true; out.closeCode = code; finish(); });
ws.on('error', (e) => { out.error = String(e.message || e); });
let done = false;
function finish() {
  if (done) return;
  done = true;
  out.rms = out.samples ? Math.sqrt(out.sumSquares / out.samples) : 0;
  // Two zero crossings per period.
  out.frequencyL = out.samples ? (out.zeroCrossingsL / 2) / (out.samples / 48000) : 0;
  delete out.sumSquares;
  out.tonePower = {};
  for (const g of goertzel) {
    const n = Math.max(1, out.samples);
    out.tonePower[g.hz] = (g.s1 * g.s1 + g.s2 * g.s2 - g.c * g.s1 * g.s2) / (n * n);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
  try { ws.terminate(); } catch (e) { /* already gone */ }
  setTimeout(() => process.exit(0), 50);
}
setTimeout(finish, seconds * 1000);

// Runs the reference rhythm and key extractors on one 16-bit PCM WAV file and prints one JSON
// line: {"bpm", "beats", "key", "scale", "cpu"} (cpu: seconds of process CPU for the analysis,
// decoding of the WAV excluded). The WAV must be at 44.1 kHz, the rate the extractors assume.
"use strict";
const fs = require("fs");
const { EssentiaWASM, Essentia } = require("essentia.js");

function readWav(path) {
  const b = fs.readFileSync(path);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.toString("ascii", 8, 12) !== "WAVE") {
    throw new Error("not a WAV file: " + path);
  }
  let at = 12, channels = 0, rate = 0, bits = 0, data = null;
  while (at + 8 <= b.length) {
    const id = b.toString("ascii", at, at + 4);
    const len = b.readUInt32LE(at + 4);
    if (id === "fmt ") {
      channels = b.readUInt16LE(at + 10);
      rate = b.readUInt32LE(at + 12);
      bits = b.readUInt16LE(at + 22);
    } else if (id === "data") {
      data = b.subarray(at + 8, Math.min(b.length, at + 8 + len));
    }
    at += 8 + len + (len & 1);
  }
  if (!data || bits !== 16 || channels < 1) throw new Error("need 16-bit PCM: " + path);
  const frames = Math.floor(data.length / (2 * channels));
  const mono = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    let s = 0;
    for (let c = 0; c < channels; c++) s += data.readInt16LE(2 * (i * channels + c));
    mono[i] = s / channels / 32768;
  }
  return { mono, rate };
}

const path = process.argv[2];
const { mono, rate } = readWav(path);
const essentia = new Essentia(EssentiaWASM.EssentiaWASM || EssentiaWASM);
const before = process.cpuUsage();
const signal = essentia.arrayToVector(mono);
const rhythm = essentia.RhythmExtractor2013(signal, 208, "multifeature", 40);
const key = essentia.KeyExtractor(signal, true, 4096, 4096, 12, 3500, 60, 25, 0.2, "bgate", rate);
const used = process.cpuUsage(before);
const out = {
  bpm: rhythm.bpm,
  beats: Array.from(essentia.vectorToArray(rhythm.ticks)),
  key: key.key,
  scale: key.scale,
  cpu: (used.user + used.system) / 1e6,
};
process.stdout.write(JSON.stringify(out) + "\n");

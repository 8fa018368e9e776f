// Test signals with known ground truth for the analysis engine: drum grooves at steady,
// stepped, ramped and swung tempi, with noise, silence gaps and panned parts; chord
// progressions in known keys; plain instrument-like signals for the source detector.
//
// Everything is synthesised from a seed, so a signal repeats exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velqa::tools {

inline constexpr int SIGGEN_RATE = 48000;

struct StereoSignal {
  int sampleRate = SIGGEN_RATE;
  std::vector<float> l, r;
  double seconds() const { return static_cast<double>(l.size()) / sampleRate; }
};

struct KeyTruth {
  int tonic = 0;  // pitch class, 0 = C
  bool minor = false;
};

struct GroundTruth {
  std::string name;
  std::string kind;           // "groove", "tempo-step", "tempo-ramp", "chords", "instrument"
  std::optional<double> bpm;  // the steady (or final) tempo; absent for instrument signals
  std::vector<double> beats;
  std::vector<double> downbeats;
  std::optional<KeyTruth> key;
  std::vector<std::string> sources;                 // detector sources that should be present
  std::vector<std::pair<double, double>> excluded;  // spans left out of beat scoring
  std::string note;                                 // free text: what the signal tests
};

struct Generated {
  StereoSignal signal;
  GroundTruth truth;
};

// A tempo curve: steady, a step at `stepAt`, or a linear ramp over the whole signal.
struct TempoPlan {
  double bpm = 120;
  std::optional<double> stepTo;
  double stepAt = 0;
  std::optional<double> rampTo;
};

struct GrooveOptions {
  std::string name = "groove";
  TempoPlan tempo;
  double seconds = 30;
  double swing = 0.5;  // position of the off-beat eighth within the beat (0.5 = straight)
  double noise = 0;    // RMS of added white noise relative to full scale
  std::optional<std::pair<double, double>> silence;  // a gap [from, to) in seconds
  bool pannedParts = false;                          // hats right, bass left, snare slightly left
  bool chords = true;  // a pad changing chord on every bar (gives the bar line)
  KeyTruth key{0, false};
  uint32_t seed = 1;
};

Generated makeGroove(const GrooveOptions& options);

struct ChordOptions {
  std::string name = "chords";
  KeyTruth key{0, false};
  double bpm = 100;
  double seconds = 24;
  bool drums = false;
  uint32_t seed = 1;
};

// A diatonic progression in the key (major: I–IV–V–I–vi–IV–V–I; minor: i–iv–V–i–VI–iv–V–i),
// one chord per bar, with a bass on the chord roots.
Generated makeChordProgression(const ChordOptions& options);

enum class Instrument { BassTone, PadTone, AirTone, Clicks, KickOnly, HatsOnly };
Generated makeInstrument(Instrument kind, double seconds = 6, uint32_t seed = 1);

// A mix whose stems are known: a drum groove (kick, snare, hats, centred), a bass line on the
// chord roots (centred) and a chord pad spread wide (each side its own detuned voice), at
// `bpm`. The mix is the exact sum of the three stems; all four share one gain.
struct StemMix {
  StereoSignal mix, drums, bass, pad;
};
StemMix makeStemMix(double seconds = 6, double bpm = 120, uint32_t seed = 1);

// The named set the benchmark and the tool write: grooves inside the grid's tempo range
// (steady, swung, noisy, panned, with a silence gap), tempo steps and ramps, chord
// progressions in several keys, instrument signals.
std::vector<Generated> standardSet();

const char* noteName(int pc);

// Writes a 16-bit stereo WAV file; false when it cannot.
bool writeWav(const std::string& path, const StereoSignal& signal);

}  // namespace velqa::tools

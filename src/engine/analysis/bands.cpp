/*
 * Measures a spectrum as band levels, beats and onsets, packs these into an AudioFrame, and turns
 * such frames into visual parameters through reactive bindings. syntheticAudioFrame() makes the
 * same kind of frame from time alone, so evaluate() works with either source. BeatDetector,
 * SpectralFlux and ReactiveRuntime carry state from call to call, and their smoothing factors
 * apply per call, so a different call rate changes how fast they react.
 */
#include "engine/analysis/bands.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::analysis {

namespace {

// An empty range gives 0 instead of a division by zero; very short spectra do produce one.
double meanOf(std::span<const float> v, size_t from, size_t to) {
  if (to <= from) return 0;
  double s = 0;
  for (size_t i = from; i < to; ++i) s += v[i];
  return s / static_cast<double>(to - from);
}

// fmod keeps the sign of x, so negatives are shifted up: -0.25 with m = 1 gives 0.75.
double fracMod(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

}  // namespace

CoarseBands computeAudioBands(std::span<const float> fft) {
  CoarseBands b;
  const size_t n = fft.size();
  if (n == 0) return b;
  // For 1024 bins, bass is 0 to 80, mid 81 to 357 and treble the rest. The lower limits give tiny
  // spectra a bass bin, and the min() calls below keep the edges inside the data.
  const size_t iBass =
      std::max<size_t>(1, static_cast<size_t>(std::floor(0.08 * static_cast<double>(n))));
  const size_t iMid =
      std::max<size_t>(iBass + 1, static_cast<size_t>(std::floor(0.35 * static_cast<double>(n))));
  double sq = 0;
  for (float v : fft) sq += static_cast<double>(v) * v;
  b.bass = std::min(1.0, meanOf(fft, 0, std::min(iBass, n)) * 1.5);
  b.mid = std::min(1.0, meanOf(fft, std::min(iBass, n), std::min(iMid, n)) * 1.5);
  b.treble = std::min(1.0, meanOf(fft, std::min(iMid, n), n) * 1.5);
  b.rms = std::min(1.0, std::sqrt(sq / static_cast<double>(n)) * 3);
  return b;
}

// The average takes in the new value before the test. From a steady 0.2, a jump to 0.5 lifts it to
// 0.224, so the bar is 0.302 and a beat fires. The time test then blocks another for 0.18 s.
bool BeatDetector::detect(double bass, double timeSec) {
  avg_ = 0.92 * avg_ + 0.08 * bass;
  if (bass > 1.35 * avg_ && bass > 0.18 && timeSec - lastBeat_ > 0.18) {
    lastBeat_ = timeSec;
    return true;
  }
  return false;
}

OnsetStrengths SpectralFlux::compute(std::span<const float> fft) {
  const size_t n = fft.size();
  // With no previous spectrum of the same size there is nothing to compare, so this one is stored
  // and no onset is reported.
  if (!primed_ || n != prev_.size() || n == 0) {
    prev_.assign(fft.begin(), fft.end());
    primed_ = true;
    return ZERO_ONSETS;
  }
  static constexpr double RANGES[3][2] = {{0, 0.025}, {0.04, 0.16}, {0.2, 0.55}};
  double raw[3];
  for (int k = 0; k < 3; ++k) {
    const size_t a = static_cast<size_t>(std::floor(static_cast<double>(n) * RANGES[k][0]));
    // At least one bin wide, so the division below cannot be by zero.
    const size_t b =
        std::max(a + 1, static_cast<size_t>(std::floor(static_cast<double>(n) * RANGES[k][1])));
    double s = 0;
    for (size_t i = a; i < b && i < n; ++i) {
      // Only rises count; a fading sound adds nothing.
      s += std::max(0.0, static_cast<double>(fft[i]) - prev_[i]);
    }
    raw[k] = s / static_cast<double>(b - a);
  }
  std::copy(fft.begin(), fft.end(), prev_.begin());
  double out[3];
  for (int k = 0; k < 3; ++k) {
    // Each strength is relative to a peak that sinks 0.1 % per call, so quiet passages slowly
    // regain range. The 0.0005 floor keeps near silence small: 0.0001 gives 0.2 at most, not 1.
    peak_[k] = std::max(raw[k], 0.999 * peak_[k]);
    out[k] = std::min(1.0, raw[k] / std::max(0.0005, peak_[k]));
  }
  return OnsetStrengths{out[0], out[1], out[2]};
}

AudioFrame toAudioFrame(std::span<const float> fft, double timeSec, bool beat,
                        const OnsetStrengths& onsets) {
  const CoarseBands b = computeAudioBands(fft);
  AudioFrame f;
  f.bands = AudioBands{b.bass, (b.bass + b.mid) / 2, b.mid, (b.mid + b.treble) / 2, b.treble, b.rms,
                       b.rms};
  f.onsets = onsets;
  f.beat = beat;
  f.onset = beat;
  f.downbeat = false;
  f.bpm = 0;
  f.energy = b.rms;
  f.timeSec = timeSec;
  return f;
}

// Depends on t alone, so the same time gives the same frame. It plays 124 bpm in bars of four
// beats.
AudioFrame syntheticAudioFrame(double t) {
  const double bps = 124.0 / 60.0;
  const double beatPhase = fracMod(t * bps, 1);
  const double kick = std::pow(1 - beatPhase, 6);
  const double bass = 0.25 + 0.75 * kick;
  const double mid = 0.4 + 0.3 * std::sin(2.1 * t);
  const double high = 0.3 + 0.3 * std::abs(std::sin(6 * t));
  const double energy = std::min(1.0, (bass + mid + high) / 2.4);
  const double barPos = fracMod(t * bps, 4);
  // Odd beats counted from zero, so the snare falls on the second and fourth of the bar.
  const double snare =
      (static_cast<int>(std::floor(barPos)) % 2 == 1) ? std::pow(1 - fracMod(barPos, 1), 8) : 0;
  const double hats = std::pow(1 - fracMod(2 * t * bps, 1), 10);
  AudioFrame f;
  f.bands = AudioBands{bass, (bass + mid) / 2, mid, (mid + high) / 2, high, energy, energy};
  f.onsets = OnsetStrengths{kick, snare, hats};
  // True for the first 6 % of a beat, about 29 ms, so closely spaced frames can see the same beat
  // more than once.
  f.beat = beatPhase < 0.06;
  f.onset = f.beat;
  f.downbeat = barPos < 0.06;
  f.bpm = 124;
  f.energy = energy;
  f.timeSec = t;
  return f;
}

// --- Reactive bindings ---

const ParamMap& defaultTargets() {
  // The neutral values on which bindings add: 0 for effects that are off, 1 for factors such as
  // zoom and opacity.
  static const ParamMap targets = {
      {"hue", 0},      {"saturation", 1},   {"brightness", 1},      {"contrast", 1},
      {"vignette", 0}, {"rgbSplit", 0},     {"invert", 0},          {"zoom", 1},
      {"scale", 1},    {"rotation", 0},     {"cameraSpeed", 0},     {"cameraTurn", 0},
      {"shake", 0},    {"objectSpeed", 0},  {"objectDirection", 0}, {"displacement", 0},
      {"ripple", 0},   {"kaleidoscope", 0}, {"pixelate", 0},        {"glitch", 0},
      {"blur", 0},     {"feedback", 0},     {"bloom", 0},           {"strobe", 0},
      {"opacity", 1},
  };
  return targets;
}

double reactiveInput(const AudioFrame& a, const std::string& input) {
  if (input == "beat") return a.beat ? 1 : 0;
  if (input == "onset") return a.onset ? 1 : 0;
  if (input == "downbeat") return a.downbeat ? 1 : 0;
  if (input == "kick") return a.onsets.kick;
  if (input == "snare") return a.onsets.snare;
  if (input == "hats") return a.onsets.hats;
  if (input == "energy") return a.energy;
  if (input == "bass") return a.bands.bass;
  if (input == "lowMid") return a.bands.lowMid;
  if (input == "mid") return a.bands.mid;
  if (input == "highMid") return a.bands.highMid;
  if (input == "high") return a.bands.high;
  if (input == "rms") return a.bands.rms;
  // An unknown input reads as silence, leaving its binding at the baseline.
  return 0;
}

// For 0.5, exp gives 0.25, log 0.71 and smoothstep 0.5. An unknown curve returns x untouched,
// negatives included.
double applyCurve(const std::string& curve, double x) {
  const double c = std::max(0.0, x);
  if (curve == "exp") return c * c;
  if (curve == "log") return std::sqrt(c);
  if (curve == "smoothstep") return c * c * (3 - 2 * c);
  if (curve == "pulse") return c;
  return x;
}

ReactiveRuntime::ReactiveRuntime(std::vector<ReactiveBinding> bindings)
    : bindings_(std::move(bindings)), smoothed_(bindings_.size(), 0.0) {}

ParamMap ReactiveRuntime::evaluate(const AudioFrame& audio, const ReactiveTuning& tuning) {
  ParamMap out = defaultTargets();
  const double gainScale = tuning.gainScale.value_or(1);
  for (size_t i = 0; i < bindings_.size(); ++i) {
    const ReactiveBinding& b = bindings_[i];
    const double target =
        applyCurve(b.curve, reactiveInput(audio, b.input)) * b.gain * gainScale + b.baseline;
    const double attack = clamp01(tuning.attack.value_or(b.attack));
    const double release = clamp01(tuning.release.value_or(b.release));
    const double p = smoothed_[i];
    // Both factors are the share of the old value kept. With attack 0.2, going from 0 to 1 reaches
    // 0.8 in one call; with release 0.9, falling from 1 to 0 gives 0.9, then 0.81, and does not
    // drop below the target.
    const double next =
        target >= p ? p * attack + target * (1 - attack) : std::max(target, p * release);
    smoothed_[i] = next;
    // A target outside the parameter table has nowhere to go; it is ignored rather than
    // growing the map with a key no layer reads.
    const auto it = out.find(b.target);
    // Bindings with the same target add up on top of its neutral value.
    if (it != out.end()) it->second += next;
  }
  return out;
}

}  // namespace velqa::analysis

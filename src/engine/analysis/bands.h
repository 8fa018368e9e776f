// The basic per-frame building blocks of the image/video layer runtime: three coarse bands and
// an RMS, a simple bass beat detector, a three-band spectral-flux onset detector, the
// AudioFrame builders, and the reactive bindings that map an AudioFrame to visual parameters.
//
// Spectra are magnitudes 0..1, normally the analyser's 1024 bins.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

struct CoarseBands {
  double bass = 0, mid = 0, treble = 0, rms = 0;
};

// Bass below 8 % of the bins, mid up to 35 %, treble above; each mean ×1.5 and rms ×3,
// clipped to 1.
CoarseBands computeAudioBands(std::span<const float> fft);

// Reports a beat when the bass clearly exceeds its running average, at most every 0.18 s.
class BeatDetector {
 public:
  bool detect(double bass, double timeSec);

 private:
  double avg_ = 0;
  double lastBeat_ = -1;
};

// Positive spectral difference in a kick, a snare and a hats band, each normalised by its own
// slowly decaying peak.
class SpectralFlux {
 public:
  OnsetStrengths compute(std::span<const float> fft);

 private:
  std::vector<float> prev_;
  bool primed_ = false;
  double peak_[3] = {0.001, 0.001, 0.001};
};

AudioFrame toAudioFrame(std::span<const float> fft, double timeSec, bool beat,
                        const OnsetStrengths& onsets);
// A frame of the fixed 124 BPM attract groove at `timeSec`.
AudioFrame syntheticAudioFrame(double timeSec);

// --- Reactive bindings ---

struct ReactiveBinding {
  std::string input;   // "beat", "onset", "downbeat", "kick", "snare", "hats", "energy" or a band
  std::string target;  // a key of DEFAULT_TARGETS
  double gain = 1;
  std::string curve = "linear";  // "exp", "log", "smoothstep", "pulse" or "linear"
  double baseline = 0;
  double attack = 0;
  double release = 0.85;
};

struct ReactiveTuning {
  std::optional<double> gainScale;
  std::optional<double> attack;
  std::optional<double> release;
};

using ParamMap = std::map<std::string, double>;

// The 25 visual parameters with their rest values.
const ParamMap& defaultTargets();

class ReactiveRuntime {
 public:
  explicit ReactiveRuntime(std::vector<ReactiveBinding> bindings);
  // Every DEFAULT_TARGETS key, with each binding's smoothed value added onto its target.
  ParamMap evaluate(const AudioFrame& audio, const ReactiveTuning& tuning = {});

 private:
  std::vector<ReactiveBinding> bindings_;
  std::vector<double> smoothed_;
};

double reactiveInput(const AudioFrame& audio, const std::string& input);
double applyCurve(const std::string& curve, double x);

}  // namespace velqa::analysis

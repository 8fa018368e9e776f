// Self-adapting calibration: each raw descriptor is mapped to a 0..1 "percentile" whose
// anchors start at values measured on a reference corpus and then follow the music playing.
// 0.5 reads as typical, 0 and 1 as the quiet and loud extremes.
#pragma once

#include "engine/analysis/numeric.h"

namespace velqa::analysis {

using velqa::clamp01;

struct PercentileAnchors {
  double p5 = 0, p50 = 0, p95 = 0;
};

// The corpus anchors per calibrated axis.
struct CorpusAnchors {
  PercentileAnchors panSpread{0.04, 0.09, 0.16};
  PercentileAnchors onsetDensity{2, 3.2, 4.2};
  PercentileAnchors tonality{1.54, 1.78, 2.11};
  PercentileAnchors dynamics{0.22, 0.37, 0.69};
  PercentileAnchors brightness{0.05, 0.12, 0.18};
  PercentileAnchors bass{0.09, 0.19, 0.39};
  PercentileAnchors voices{2.2, 3, 3.8};
  PercentileAnchors energy{0.03, 0.15, 0.45};  // a soft prior: it depends on the input gain
  PercentileAnchors width{0.05, 0.18, 0.45};   // a soft prior
};
inline constexpr CorpusAnchors CORPUS{};

inline constexpr double DEFAULT_CALIBRATION_RATE = 0.02;

// Piecewise-linear map: lo → 0, mid → 0.5, hi → 1, clamped; 0.5 when hi ≤ lo.
double mapPercentile(double v, double lo, double mid, double hi);

class AdaptiveNorm {
 public:
  explicit AdaptiveNorm(PercentileAnchors anchors, double rate = DEFAULT_CALIBRATION_RATE);
  // Adapts the anchors to `v` (once per analysis frame) and returns its calibrated value.
  double update(double v);
  // The calibrated value under the current anchors, without adapting them.
  double peek(double v) const { return mapPercentile(v, lo_, mid_, hi_); }

  double lo() const { return lo_; }
  double mid() const { return mid_; }
  double hi() const { return hi_; }

 private:
  double lo_, mid_, hi_;
  double halfMinSpread_;
  double rate_;
};

}  // namespace velqa::analysis

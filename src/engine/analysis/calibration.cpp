/*
 * Scores a value against three running anchors, which each finite update moves before the score is
 * taken.
 */
#include "engine/analysis/calibration.h"

#include <algorithm>
#include <cmath>

namespace velqa::analysis {

double mapPercentile(double v, double lo, double mid, double hi) {
  if (hi <= lo) return 0.5;
  if (v <= mid) return clamp01(0.5 * (v - lo) / std::max(1e-9, mid - lo));
  return clamp01(0.5 + 0.5 * (v - mid) / std::max(1e-9, hi - mid));
}

AdaptiveNorm::AdaptiveNorm(PercentileAnchors a, double rate)
    : lo_(a.p5),
      mid_(a.p50),
      hi_(a.p95),
      halfMinSpread_(std::max(0.000001, (a.p95 - a.p5) * 0.25)),
      rate_(rate) {}

double AdaptiveNorm::update(double v) {
  // A non-finite descriptor would poison the anchors for good; it reads as typical instead.
  if (!std::isfinite(v)) return peek(mid_);
  const double r = rate_;
  mid_ += (v - mid_) * r;
  // At rate 0.02, lo closes 8 % of the gap to a value below it but only 0.5 % to one above.
  lo_ += (v - lo_) * r * (v < lo_ ? 4 : 0.25);
  hi_ += (v - hi_) * r * (v > hi_ ? 4 : 0.25);
  // Steady input would otherwise draw the anchors together until tiny changes swung the result
  // between 0 and 1.
  lo_ = std::min(lo_, mid_ - halfMinSpread_);
  hi_ = std::max(hi_, mid_ + halfMinSpread_);
  return mapPercentile(v, lo_, mid_, hi_);
}

}  // namespace velqa::analysis

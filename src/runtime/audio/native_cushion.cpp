#include "runtime/audio/native_cushion.h"

#include <algorithm>
#include <cmath>

namespace velqa::runtime {

namespace {

int64_t frames(double ms, double sampleRate) {
  return static_cast<int64_t>(std::llround(ms / 1000 * sampleRate));
}

}  // namespace

NativeCushion::NativeCushion(double sampleRate, double floorMs)
    : sr_(sampleRate),
      floor_(frames(floorMs, sampleRate)),
      ceiling_(std::max(floor_, frames(CEILING_MS, sampleRate))),
      target_(floor_),
      margin_(frames(GROW_MARGIN_MS, sampleRate)),
      shedOver_(frames(SHED_OVER_MS, sampleRate)),
      shedWindow_(frames(SHED_WINDOW_SEC * 1000, sampleRate)) {}

NativeCushion::Decision NativeCushion::step(const Observation& o) {
  const auto grow = [this] {
    if (grown_) return;
    target_ = std::min(ceiling_, target_ + spell_ + margin_);
    grown_ = true;
    grows_ += 1;
  };
  if (o.concealedRun > 0) {
    spell_ = std::max(spell_, o.concealedRun);
    stable_ = 0;
    shrinkAcc_ = 0;
    window_ = 0;
    // Re-priming: the buffer fills to the cushion held now, so grow it first.
    if (!o.primed) grow();
    return {target_, 0};
  }
  if (spell_ > 0) {
    // The spell is over: after a short one the late audio is in the buffer now, `spell_`
    // frames deeper than the cushion held. Keep that depth and a margin.
    grow();
    spell_ = 0;
    grown_ = false;
    window_ = 0;
    return {target_, 0};
  }
  const int n = o.n;
  stable_ += n;
  if (stable_ >= STABLE_SEC * sr_ && target_ > floor_) {
    shrinkAcc_ += SHRINK_MS_PER_SEC / 1000 * n / sr_;  // seconds of cushion
    const auto shrink = static_cast<int64_t>(shrinkAcc_ * sr_);
    if (shrink > 0) {
      target_ = std::max(floor_, target_ - shrink);
      shrinkAcc_ -= static_cast<double>(shrink) / sr_;
    }
  }
  const double over = o.occupancy - o.expectedLow;
  windowLow_ = window_ == 0 ? over : std::min(windowLow_, over);
  window_ += n;
  if (window_ < shedWindow_) return {target_, 0};
  window_ = 0;
  return {target_, windowLow_ > static_cast<double>(shedOver_) ? std::llround(windowLow_) : 0};
}

}  // namespace velqa::runtime

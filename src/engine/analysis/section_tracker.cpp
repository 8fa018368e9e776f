/*
 * Each frame moves a fast and a slow average of four calibrated axes, and the gap between them
 * decides whether a section change is reported. A reported change copies the fast averages onto
 * the slow ones, so the gap restarts from zero, and begins the refractory wait. The build envelope
 * is read before it is updated, because a drop shows as the arc falling below its recent level.
 */
#include "engine/analysis/section_tracker.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::analysis {

const char* sectionKindName(SectionKind k) {
  switch (k) {
    case SectionKind::Drop:
      return "drop";
    case SectionKind::Breakdown:
      return "breakdown";
    case SectionKind::Shift:
      return "shift";
    case SectionKind::None:
      break;
  }
  return "none";
}

SectionTracker::SectionTracker(SectionTrackerOptions options) : opt_(options) {}

SectionEvent SectionTracker::update(const MusicalFrame& frame, double dt) {
  const std::array<double, 4> x = {frame.cal.energy, frame.cal.brightness, frame.cal.onsetDensity,
                                   frame.cal.bass};
  const double kShort = clamp01(dt / 2.5);
  const double kLong = clamp01(dt / 18);
  double sum = 0;
  for (size_t i = 0; i < 4; ++i) {
    short_[i] = static_cast<float>(short_[i] + (x[i] - short_[i]) * kShort);
    long_[i] = static_cast<float>(long_[i] + (x[i] - long_[i]) * kLong);
    const double d = static_cast<double>(short_[i]) - long_[i];
    sum += d * d;
  }
  const double magnitude = std::sqrt(sum / 4);

  SectionKind kind = SectionKind::None;
  if (frame.timeSec - lastChange_ > opt_.refractorySec) {
    const double dE = static_cast<double>(short_[0]) - long_[0];
    // With build_ at 0.8, an arc under 0.5 and an energy gap above 0.06 make a drop. This is
    // tested first because a gap above 0.15 would otherwise count as a shift.
    if (build_ > 0.5 && frame.buildArc < build_ - 0.3 && dE > 0.06) {
      kind = SectionKind::Drop;
    } else if (dE < -0.15) {
      kind = SectionKind::Breakdown;
    } else if (dE > 0.15) {
      kind = SectionKind::Shift;
    } else if (magnitude > opt_.shiftThreshold) {
      kind = SectionKind::Shift;
    }
  }
  if (kind != SectionKind::None) {
    lastChange_ = frame.timeSec;
    long_ = short_;  // a new baseline
  }
  build_ += (std::max(0.0, frame.buildArc) - build_) * clamp01(dt / 2);

  SectionEvent ev;
  ev.kind = kind;
  ev.change = kind != SectionKind::None;
  ev.magnitude = clamp01(magnitude);
  return ev;
}

}  // namespace velqa::analysis

// Section-change detection over the calibrated axes of successive frames.
//
// Each consumer (director, worlds, rigs, map maker) owns its own tracker and feeds it the
// frames it sees, so each paces its own chapters. A change is a "drop" after a build, a
// "breakdown" when the energy falls away, or a "shift" for any other marked change.
#pragma once

#include <array>
#include <string>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

struct SectionTrackerOptions {
  double refractorySec = 20;
  double shiftThreshold = 0.16;
};

enum class SectionKind { None, Drop, Breakdown, Shift };
const char* sectionKindName(SectionKind k);

struct SectionEvent {
  bool change = false;
  SectionKind kind = SectionKind::None;
  double magnitude = 0;
  std::string kindName() const { return sectionKindName(kind); }
};

class SectionTracker {
 public:
  explicit SectionTracker(SectionTrackerOptions options = {});

  // One call per frame with that frame's own dt in seconds.
  SectionEvent update(const MusicalFrame& frame, double dt);

  double buildEnvelope() const { return build_; }

 private:
  SectionTrackerOptions opt_;
  // Averages per axis: energy, brightness, onset density, bass.
  std::array<float, 4> short_{0.5f, 0.5f, 0.5f, 0.5f};
  std::array<float, 4> long_{0.5f, 0.5f, 0.5f, 0.5f};
  double lastChange_ = -1e9;
  double build_ = 0;
};

}  // namespace velqa::analysis

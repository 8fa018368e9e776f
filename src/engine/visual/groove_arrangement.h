// A song shape laid over the synthetic groove for renders: the steady groove never builds and
// drops inside the first half minute, so a short render would show no world's drop set-pieces.
// The arrangement keeps the groove's rhythm (beats, pattern events, voices' wobble) and gives
// its slow members a song's course instead of the groove's 24 s swell: an 11-bar cycle of a
// 3-bar build (the build arc climbs while the energy rises), a drop on the bar line (the arc
// falls away and the energy leaps for a bar), a 2-bar ease and a 5-bar calm. The song starts one
// bar into its first build, so section trackers fed these frames report a "drop" about 4 s in
// and then every 11 bars (about 21.3 s, past a tracker's 20 s refractory time), and nothing
// in between.
#pragma once

#include "engine/analysis/frame.h"

namespace velqa::visual {

struct GrooveArrangement {
  static constexpr double BPM = 124;
  static constexpr int CYCLE_BARS = 11;
  static constexpr int BUILD_BARS = 3;
  static constexpr double LEAD_IN_BARS = 1;  // the song starts this far into its first build

  struct Shape {
    double buildArc;  // 0..0.95
    double lift;      // added to the groove's base energy
  };
  // The song's course at `timeSec`.
  static Shape at(double timeSec);
  // Time of the n-th drop's bar line (n = 0, 1, ...).
  static double dropTime(int n);
  // Replaces the groove frame's slow members (energy, build arc, calibrated axes, brightness)
  // by the arrangement's, and scales the voices' levels with the new energy.
  static void apply(analysis::MusicalFrame& frame);
};

}  // namespace velqa::visual

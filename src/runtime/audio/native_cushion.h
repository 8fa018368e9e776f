// The cushion of native capture, fitted to the machine it runs on. The jitter buffer of a
// local capture holds a small cushion (the configured floor) so that the picture stays close
// to the sound; a loaded machine now and then delivers a packet later than that.
//
// - A dry spell (an underrun) shows the feed can be that late: the cushion grows by what the
//   spell lasted plus a margin, up to the ceiling. After a short spell the late audio lands
//   right after it, so the buffer already holds that much more and nothing is re-timed;
//   after a spell long enough to re-prime the buffer, the re-prime builds the grown cushion.
//   A repeat of the same lateness (they come in clusters on a busy machine) finds it ready.
// - After a long stable stretch the cushion shrinks slowly back towards the floor.
// - A backlog beyond the cushion is shed at once. The buffer holds more than its cushion
//   after audio it never consumed (concealment, or a re-prime that began before the whole
//   late burst had landed); the rate controller would take a minute to drain 100 ms, all of
//   it delay between the sound and the picture. The lowest occupancy over a quarter second,
//   against the lowest the cushion expects, measures it.
//
// Runs on the render thread after each quantum; it never allocates.
#pragma once

#include <cstdint>

namespace velqa::runtime {

class NativeCushion {
 public:
  static constexpr double GROW_MARGIN_MS = 5;
  // Or the floor, when that is higher. A cushion near this puts the picture about 75 ms
  // behind the sound: beyond it, concealing a rare stall costs less than the delay.
  static constexpr double CEILING_MS = 60;
  static constexpr double STABLE_SEC = 5;  // no dry spell for this long before shrinking
  static constexpr double SHRINK_MS_PER_SEC = 2;
  static constexpr double SHED_WINDOW_SEC = 0.25;
  static constexpr double SHED_OVER_MS = 4;  // a backlog below this is left to the controller

  NativeCushion(double sampleRate, double floorMs);

  struct Decision {
    int64_t target = 0;  // the cushion to hold, in frames
    int64_t shed = 0;    // frames of backlog to drop now
  };
  // What the jitter buffer shows after a quantum of `n` frames: the consecutive frames it has
  // concealed at its end (0 when it held), whether it is primed (not re-priming), its
  // occupancy when the quantum began, and the lowest occupancy its cushion expects (the
  // setpoint less half a chunk).
  struct Observation {
    int n = 0;
    int64_t concealedRun = 0;
    bool primed = true;
    double occupancy = 0, expectedLow = 0;
  };
  Decision step(const Observation& o);

  int64_t target() const { return target_; }
  int64_t floor() const { return floor_; }
  int64_t ceiling() const { return ceiling_; }
  int64_t grows() const { return grows_; }

 private:
  double sr_;
  int64_t floor_, ceiling_, target_, margin_, shedOver_, shedWindow_;
  int64_t spell_ = 0;   // the longest concealed run of the dry spell in progress
  bool grown_ = false;  // the spell in progress has grown the cushion already
  int64_t stable_ = 0;  // frames since the last dry spell ended
  double shrinkAcc_ = 0;
  int64_t grows_ = 0;
  int64_t window_ = 0;  // frames in the current shed window
  double windowLow_ = 0;
};

}  // namespace velqa::runtime

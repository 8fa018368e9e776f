// The attract-mode groove: a complete MusicalFrame of a steady 124 BPM pattern computed from
// the time alone, so worlds move and cut on bar lines before any audio is connected.
// It makes no sound; it only synthesises analysis values.
#pragma once

#include "engine/analysis/frame.h"

namespace velqa::visual {

class SyntheticMusic {
 public:
  static constexpr double BPM = 124;
  static constexpr int N_VOICES = 16;

  // A fresh frame for `timeSec`; calls are expected with non-decreasing times.
  analysis::MusicalFrame frame(double timeSec);

 private:
  double prevBeats_ = -1;  // beat position of the previous call; -1 before the first
  bool started_ = false;
};

}  // namespace velqa::visual

// The live beat grid: turns the analyser's aggregate onsets into a running tempo and beat/bar
// phase. An inter-onset-interval histogram proposes the beat period, a phase-locked anchor
// follows the onsets, confidence rises with on-grid onsets and decays through silence, and the
// bar line is voted by beat-synchronous harmonic change.
//
// Everything is computed in double precision on the caller's clock; one update per frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

class BeatGrid {
 public:
  static constexpr double MIN_PERIOD = 0.35;  // 171.4 BPM
  static constexpr double MAX_PERIOD = 0.7;   // 85.7 BPM, exclusive
  static constexpr double BIN_SEC = 0.005;
  static constexpr int N_BINS = 70;
  static constexpr double HIST_DECAY_SEC = 6;
  static constexpr double ONSET_WINDOW = 2.2;
  static constexpr int MAX_ONSETS = 24;
  static constexpr double ADOPT_MASS = 2;
  static constexpr double PHASE_TOL = 0.16;
  static constexpr double CONF_RELOCK = 0.15;
  static constexpr double CONF_COAST_SEC = 10;
  static constexpr double SLOT_DECAY_SEC = 8;
  static constexpr double BAR_HYSTERESIS = 1.25;

  // `onset`: this frame's aggregate onset (already gated); `strength` 0..1; `chroma`: this
  // frame's 12-bin chroma, or empty when there is none (the silent frame).
  BeatGridState update(bool onset, double strength, double timeSec,
                       std::span<const double> chroma = {});

  // Introspection for tests and diagnostics.
  double period() const { return period_; }
  double anchor() const { return anchor_; }
  double confidence() const { return conf_; }
  int barOffset() const { return barOffset_; }
  const std::array<double, 4>& slots() const { return slot_; }
  const std::array<double, N_BINS>& histogram() const { return hist_; }

 private:
  struct Onset {
    double t = 0, s = 0;
  };

  void processOnset(double t, double s);
  void adopt(double period, double t, double conf);
  BeatGridState stateAt(double t);
  void finaliseBeat(int64_t beatIndex, double beatFloat);
  void clearChroma();

  std::array<double, N_BINS> hist_{};
  std::array<Onset, MAX_ONSETS> onsets_{};  // ring: oldest at onsetHead_
  int onsetHead_ = 0, onsetCount_ = 0;
  double period_ = 0;
  double anchor_ = 0;
  double conf_ = 0;
  double lastT_ = -1;
  double lastOnsetT_ = -1;
  bool started_ = false;
  int64_t prevBeatIdx_ = -1;
  int64_t prevBarIdx_ = -1;
  bool hasPrevBeat_ = false, hasPrevBar_ = false;
  double disagree_ = 0;
  std::array<double, 4> slot_{};
  int barOffset_ = 0;
  std::array<double, 12> chromaSum_{};
  int chromaFrames_ = 0;
  std::array<double, 12> prevChroma_{};
  bool hasPrevChroma_ = false;
};

}  // namespace velqa::analysis

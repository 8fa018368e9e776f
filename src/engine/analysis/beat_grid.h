// The live beat grid: turns the analyser's aggregate onsets into a running tempo and beat/bar
// phase. An inter-onset-interval histogram proposes the beat period, a phase-locked anchor
// follows the onsets, confidence rises with on-grid onsets and decays through silence, and the
// bar line is voted by beat-synchronous harmonic change.
//
// Everything is computed in double precision on the caller's clock; one update per frame.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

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
  // The first lock may come sooner: the first few onsets' intervals jitter over neighbouring
  // bins (a frame either way), so the peak holds EARLY_MASS by the fourth beat where ADOPT_MASS
  // takes a fifth or sixth. It is taken when at least EARLY_ONSETS onsets are in and
  // EARLY_FIT of their strength falls on the peak's grid.
  static constexpr double EARLY_MASS = 1.2;
  static constexpr int EARLY_ONSETS = 4;
  static constexpr double EARLY_FIT = 0.8;
  static constexpr double PHASE_TOL = 0.16;
  static constexpr double CONF_RELOCK = 0.15;
  static constexpr double CONF_COAST_SEC = 10;
  static constexpr double SLOT_DECAY_SEC = 8;
  static constexpr double BAR_HYSTERESIS = 1.25;
  // When tempi related by 4:3 or 3:2 both have histogram mass (dotted or swung rhythms fold
  // onto the wrong one), the one on whose grid the recent onsets fall wins.
  static constexpr double FIT_WINDOW = 6;      // seconds of onsets weighed
  static constexpr int FIT_ONSETS = 48;        // most onsets weighed
  static constexpr double FIT_MIN_MASS = 0.3;  // a rival needs this share of the peak's mass
  static constexpr double FIT_MARGIN = 1.15;   // and must fit this much better than the peak
  // A peak within EDGE_BINS of the fast edge yields to its doubled period when that holds
  // EDGE_SHARE of the peak's mass.
  static constexpr int EDGE_BINS = 1;
  static constexpr double EDGE_SHARE = 0.5;
  // Music that starts after this much quiet starts on a downbeat (the first bar line's guess).
  static constexpr double START_GAP = 2;
  static constexpr double BAR_PRIOR = 0.6;  // slot evidence given to that guess
  // Bar lines also fall where the low band hits hardest (kick and bass on the one): the
  // strongest low flux from ACCENT_EARLY before a beat to ACCENT_SPAN after it, against the
  // recent strongest, adds up to ACCENT_WEIGHT to that beat's slot. The window opens before
  // the beat because a grid that is on time puts about half of the hits on the one a frame
  // or two ahead of it; a window that opened on the beat credited those to no beat, and the
  // bass of the beat before then won the bar line. Now that every hit counts, the accent
  // weighs less than when half of them were lost: kicks on 1 and 3 tie, and a pickup kick
  // before the one (which lowers the one's flux) must not outvote the chord changes.
  static constexpr double ACCENT_EARLY = 0.1;
  static constexpr double ACCENT_SPAN = 0.2;
  static constexpr double ACCENT_WEIGHT = 0.2;
  static constexpr double ACCENT_REF_DECAY = 0.97;  // per beat
  // Locked half a beat off: on-grid and half-beat onset evidence, each decaying per onset.
  static constexpr double HALF_DECAY = 0.85;
  static constexpr double HALF_SWITCH = 1.6;
  // A lock follows a drifting tempo: each on-grid onset's phase error also nudges the period.
  // Only while the mean error stays beyond DRIFT_DEADBAND of a period.
  static constexpr double PERIOD_GAIN = 0.03;
  static constexpr double DRIFT_DEADBAND = 0.04;
  static constexpr double DRIFT_CLARITY = 2;  // and while it stands out this much from its spread
  // Re-acquiring a phase that ran off: when the onsets off the grid since the last one on it
  // (within the last REACQ_BEATS beats) agree on a phase more than PHASE_TOL off the grid (a
  // capture gap spliced in silence, or a tempo error that built up), the anchor moves onto
  // their strength-weighted circular mean. Beats and half beats are weighed alike first
  // (off-beat eighths then agree with the beats), so that move stays short of a quarter beat
  // and which half is the beat stays the half rule's choice; only onsets that agree on one
  // phase over the whole beat move it further, and never by nearly half a beat.
  static constexpr double REACQ_BEATS = 6;
  static constexpr int REACQ_ONSETS = 3;         // at least this many onsets
  static constexpr double REACQ_MASS = 2;        // of this much strength in sum
  static constexpr double REACQ_AGREE = 0.9;     // and a resultant at least this long (0..1)
  static constexpr double REACQ_HALF_MAX = 0.2;  // beats: the half-beat reading's largest move
  // Tempo steps: a second histogram with a short memory proposes the new period at once; it
  // takes over when the last SWITCH_WINDOW of onsets fit its grid SWITCH_MARGIN times better.
  static constexpr double FAST_DECAY_SEC = 1.5;
  static constexpr double SWITCH_WINDOW = 2;
  static constexpr double SWITCH_MARGIN = 1.5;
  static constexpr int SWITCH_VOTES = 2;  // onsets in a row that must agree
  static constexpr double SWITCH_MIN_FIT = 2;

  // `onset`: this frame's aggregate onset (already gated); `strength` 0..1; `chroma`: this
  // frame's 12-bin chroma, or empty when there is none (the silent frame).
  // `low`: this frame's low-band flux (kick and bass), ≥ 0; 0 when unknown.
  BeatGridState update(bool onset, double strength, double timeSec,
                       std::span<const double> chroma = {}, double low = 0);

  // How long after the sound an onset is reported (the analysis window and smoothing delay
  // the detection); onsets are placed this much earlier on the grid, so beats land on the
  // sound rather than on its detection. 0 by default.
  void setOnsetLag(double seconds) { onsetLag_ = seconds; }
  // How far ahead of the clock the reported state is: on a live path, the time the sound took
  // to reach the analysis (capture and jitter buffers) plus the time until what is drawn now
  // is seen. The grid predicts, so beats can be shown when they sound. 0 by default.
  void setLead(double seconds) { lead_ = std::isfinite(seconds) ? seconds : 0; }
  // The music started (after quiet) at `t`: most music starts on a downbeat, so the first
  // bar line is counted from there until the harmony votes otherwise.
  void markStart(double t) { musicStart_ = t; }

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
  // `downbeat`: a time that should be a downbeat, if one is known.
  void adopt(double period, double t, double conf, std::optional<double> downbeat);
  // The strength of recent onsets within PHASE_TOL of the best-placed grid of `period`, and
  // the onset time that places it.
  // Only onsets from `since` on count.
  std::pair<double, double> gridFit(double period, double since = -1e300) const;
  // The same for the current grid as it stands.
  double currentFit(double since) const;
  // The first lock before ADOPT_MASS: enough mass and the onsets so far on the peak's grid.
  bool earlyLock(int peakBin, double mass) const;
  // The phase (in beats, -0.5..0.5) the recent onsets agree on against the current grid, when
  // they agree well enough and far enough off it to move the anchor there.
  std::optional<double> agreedPhase(double t) const;
  // The histogram's candidate period, or a 4:3/3:2 rival of it that the onsets fit better.
  double resolveCandidate(const std::array<double, N_BINS>& hist, int peakBin) const;
  // The downbeat to keep when the grid re-locks: the current grid's, else the music's start.
  std::optional<double> downbeatReference(double t) const;
  BeatGridState stateAt(double t);
  // Closes the harmonic evidence of the beat before `beatIndex`; true when the bar line moved.
  bool finaliseBeat(int64_t beatIndex);
  void clearChroma();

  std::array<double, N_BINS> hist_{};
  std::array<double, N_BINS> fastHist_{};
  std::array<Onset, MAX_ONSETS> onsets_{};  // ring: oldest at onsetHead_
  int onsetHead_ = 0, onsetCount_ = 0;
  std::array<Onset, FIT_ONSETS> fitOnsets_{};  // ring for the fit: oldest at fitHead_
  int fitHead_ = 0, fitCount_ = 0;
  double onsetLag_ = 0;
  double lead_ = 0;
  int64_t chromaBeatIdx_ = -1;
  bool hasChromaBeat_ = false;
  std::optional<double> musicStart_;  // where the music started
  double adoptedAt_ = -1;
  double lastGridOnset_ = -1;
  double onEvidence_ = 0, halfEvidence_ = 0;
  double errMean_ = 0, errSpread_ = 0;
  int switchVotes_ = 0;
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
  // The low-band accent of the beat being gathered, and of the next one while its window
  // opens before that beat starts.
  double accent_ = 0, accentNext_ = 0, accentRef_ = 0;
  std::array<double, 12> chromaSum_{};
  int chromaFrames_ = 0;
  std::array<double, 12> prevChroma_{};
  bool hasPrevChroma_ = false;
};

}  // namespace velqa::analysis

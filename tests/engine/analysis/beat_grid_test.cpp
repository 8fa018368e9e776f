// The live beat grid: adoption, octave folding, coasting, the bar line and clock faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "engine/analysis/beat_grid.h"
#include "tests/support/beat_scoring.h"

namespace velqa::analysis {
namespace {

constexpr double FPS = 60;

// Drives a grid at 60 frames per second with full-strength onsets every `spacing` seconds,
// starting at `start`, until `until`. Returns every state.
std::vector<BeatGridState> drive(BeatGrid& g, double spacing, double start, double until,
                                 double from = 0) {
  std::vector<BeatGridState> out;
  double nextOnset = start;
  for (int k = static_cast<int>(std::llround(from * FPS));
       k <= static_cast<int>(std::llround(until * FPS)); ++k) {
    const double t = k / FPS;
    bool onset = false;
    if (spacing > 0 && t + 1e-9 >= nextOnset) {
      onset = true;
      nextOnset += spacing;
    }
    out.push_back(g.update(onset, 1.0, t));
  }
  return out;
}

TEST(BeatGrid, NeedsPairedIntervalsBeforeAdopting) {
  const struct {
    const char* name;
    int onsets;
    bool adopted;
  } cases[] = {
      {"one onset", 1, false}, {"two onsets: a mass of 1", 2, false}, {"three onsets", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatGrid g;
    for (int i = 0; i < c.onsets; ++i) g.update(true, 1.0, 1.0 + 0.5 * i);
    EXPECT_EQ(g.period() > 0, c.adopted);
  }
  // Onsets that never repeat an interval stay below the adoption mass.
  BeatGrid sparse;
  for (double t : {0.0, 0.37, 1.13, 2.01, 3.7}) sparse.update(true, 1.0, t);
  EXPECT_EQ(sparse.period(), 0);
  EXPECT_EQ(sparse.update(false, 0, 4.0).bpm, 0);
}

TEST(BeatGrid, FoldsOctavesIntoThePeriodRange) {
  const struct {
    const char* name;
    double spacing;
  } cases[] = {
      {"quarter-second onsets", 0.25}, {"one-second onsets", 1.0}, {"half-second onsets", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatGrid g;
    const std::vector<BeatGridState> s = drive(g, c.spacing, 0.5, 6);
    EXPECT_NEAR(g.period(), 0.5025, 1e-9);
    EXPECT_NEAR(s.back().bpm, 60 / 0.5025, 1e-9);
  }
}

TEST(BeatGrid, AdoptionFrameAndFirstBeat) {
  BeatGrid g;
  g.update(true, 1.0, 1.0);
  g.update(true, 1.0, 1.5);
  const BeatGridState adopted = g.update(true, 1.0, 2.0);
  ASSERT_GT(adopted.bpm, 0);
  EXPECT_FALSE(adopted.onBeat);
  EXPECT_FALSE(adopted.onDownbeat);
  EXPECT_EQ(adopted.beatPhase, 0);
  EXPECT_EQ(adopted.barIndex, 0);
  EXPECT_NEAR(adopted.confidence, 0.2, 1e-12);
  // Without further onsets the first beat comes one period after the anchor.
  double firstBeat = -1;
  for (int k = 1; k < 120 && firstBeat < 0; ++k) {
    const double t = 2.0 + k / FPS;
    if (g.update(false, 0, t).onBeat) firstBeat = t;
  }
  EXPECT_GE(firstBeat, 2.0 + g.period());
  EXPECT_LT(firstBeat, 2.0 + g.period() + 1 / FPS);
}

TEST(BeatGrid, CoastsThroughSilence) {
  BeatGrid g;
  drive(g, 0.5, 0.5, 10);
  const double conf0 = g.confidence();
  const double period = g.period();
  ASSERT_GT(conf0, 0.5);
  // 20 s without onsets: tempo and beats keep running, confidence decays by exp(-dt/10)
  // from two periods after the last onset.
  int beats = 0;
  BeatGridState last;
  for (int k = 1; k <= 20 * 60; ++k) {
    last = g.update(false, 0, 10 + k / FPS);
    beats += last.onBeat ? 1 : 0;
  }
  EXPECT_EQ(g.period(), period);
  EXPECT_NEAR(beats, 20 / period, 1.01);
  const double lastOnset = 10.0;  // the drive's onsets fall on whole half-seconds
  const double expected = conf0 * std::exp(-(30 - (lastOnset + 2 * period)) / 10);
  EXPECT_NEAR(last.confidence, expected, 0.02);
  EXPECT_LT(last.confidence, conf0 * 0.2);
}

TEST(BeatGrid, TracksSteadyOnsetsWithRisingConfidence) {
  BeatGrid g;
  const std::vector<BeatGridState> s = drive(g, 0.5, 0.5, 20);
  EXPECT_GT(s.back().confidence, 0.9);
  // Beats fire once per period, close to the onsets.
  int beats = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (!s[k].onBeat) continue;
    ++beats;
    const double t = k / FPS;
    if (t > 5) {
      EXPECT_LT(std::abs(t - std::round(t * 2) / 2), 0.035) << "beat at " << t;
    }
  }
  EXPECT_NEAR(beats, 19 / 0.5, 2);
}

TEST(BeatGrid, FollowsATempoChange) {
  const struct {
    const char* name;
    double until, tolerance;
  } cases[] = {{"long after the step", 40, 0.006}, {"within seconds of the step", 16, 0.01}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatGrid g;
    drive(g, 0.5, 0.5, 12);
    ASSERT_NEAR(g.period(), 0.5025, 0.01);
    drive(g, 0.4, 12.4, c.until, 12 + 1 / FPS);
    EXPECT_NEAR(g.period(), 0.4, c.tolerance);
  }
}

// Feeds one chroma vector per beat: a chord change on every beat whose index modulo 4 is in
// `changeSlots`, the same chord otherwise.
std::vector<BeatGridState> driveWithChords(BeatGrid& g, const std::vector<int>& changeSlots,
                                           double until) {
  std::vector<BeatGridState> out;
  const double spacing = 0.5;
  double nextOnset = 0.5;
  int chord = 0;
  for (int k = 0; k <= static_cast<int>(until * FPS); ++k) {
    const double t = k / FPS;
    bool onset = false;
    if (t + 1e-9 >= nextOnset) {
      onset = true;
      nextOnset += spacing;
    }
    // The beat index the grid will report, once it has locked.
    if (g.period() > 0 && onset) {
      const long beat = std::lround((t - g.anchor()) / g.period());
      const int slot = static_cast<int>(((beat % 4) + 4) % 4);
      for (int s : changeSlots) {
        if (s == slot) chord = (chord + 1) % 3;
      }
    }
    std::array<double, 12> c{};
    c[static_cast<size_t>(chord * 4)] = 1;
    c[static_cast<size_t>(chord * 4 + 1)] = 0.5;
    out.push_back(g.update(onset, 1.0, t, c));
  }
  return out;
}

TEST(BeatGrid, ChordChangesVoteTheBarLine) {
  BeatGrid g;
  const std::vector<BeatGridState> s = driveWithChords(g, {2}, 30);
  EXPECT_EQ(g.barOffset(), 2);
  // Downbeats now fall on the changes: every fourth beat, with the bar phase restarting.
  int downbeats = 0;
  for (size_t k = s.size() - 600; k < s.size(); ++k) {
    if (s[k].onDownbeat) {
      ++downbeats;
      EXPECT_TRUE(s[k].onBeat);
      EXPECT_LT(s[k].barPhase, 0.05);
    }
  }
  EXPECT_NEAR(downbeats, 10 / 2.0, 1);
}

TEST(BeatGrid, ExactTieBetweenTwoSlotsNeverFlips) {
  // Chord changes on beats 1 and 3 of every bar give both slots the same evidence: once
  // one is chosen, the other never takes over.
  int offset = -1, flips = 0;
  BeatGrid h;
  double nextOnset = 0.5;
  int chord = 0;
  for (int k = 0; k <= 40 * 60; ++k) {
    const double t = k / FPS;
    bool onset = false;
    if (t + 1e-9 >= nextOnset) {
      onset = true;
      nextOnset += 0.5;
    }
    if (h.period() > 0 && onset) {
      const long beat = std::lround((t - h.anchor()) / h.period());
      const int slot = static_cast<int>(((beat % 4) + 4) % 4);
      if (slot == 1 || slot == 3) chord = (chord + 1) % 2;
    }
    std::array<double, 12> c{};
    c[static_cast<size_t>(chord * 5)] = 1;
    h.update(onset, 1.0, t, c);
    if (h.barOffset() != 0 && offset >= 0 && h.barOffset() != offset) ++flips;
    if (h.barOffset() != 0) offset = h.barOffset();
  }
  EXPECT_EQ(flips, 0);
  EXPECT_TRUE(offset == 1 || offset == 3);
  EXPECT_NEAR(h.slots()[1], h.slots()[3], 0.2 * h.slots()[1]);
}

TEST(BeatGrid, BackwardClockFiresNothingSpurious) {
  BeatGrid g;
  drive(g, 0.5, 0.5, 10);
  ASSERT_GT(g.period(), 0);
  const BeatGridState back = g.update(false, 0, 5.0);
  EXPECT_FALSE(back.onBeat);
  EXPECT_FALSE(back.onDownbeat);
  EXPECT_GT(back.bpm, 0);
  // Running forward again from the earlier time: exactly one beat per period, no burst.
  int beats = 0;
  for (int k = 1; k <= 120; ++k) beats += g.update(false, 0, 5.0 + k / FPS).onBeat ? 1 : 0;
  EXPECT_NEAR(beats, 2 / g.period(), 1.01);
}

TEST(BeatGrid, NonFiniteTime) {
  BeatGrid idle;
  const BeatGridState s = idle.update(true, 1.0, std::nan(""));
  EXPECT_EQ(s.bpm, 0);
  EXPECT_EQ(s.confidence, 0);
  BeatGrid locked;
  drive(locked, 0.5, 0.5, 4);
  const BeatGridState l = locked.update(true, 1.0, INFINITY);
  EXPECT_GT(l.bpm, 0);
  EXPECT_FALSE(l.onBeat);
}

}  // namespace
}  // namespace velqa::analysis

namespace velqa::analysis {
namespace {

TEST(BeatGrid, CountsBarsFromTheMusicStart) {
  const struct {
    const char* name;
    bool marked;
  } cases[] = {{"music start marked", true}, {"no start known", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatGrid g;
    if (c.marked) g.markStart(1.0);
    const std::vector<BeatGridState> s = drive(g, 0.5, 1.0, 12);
    int onStart = 0, downbeats = 0;
    for (size_t k = 0; k < s.size(); ++k) {
      if (!s[k].onDownbeat) continue;
      ++downbeats;
      const double beats = (k / FPS - 1.0) / g.period();
      const long slot = ((std::lround(beats) % 4) + 4) % 4;
      onStart += slot == 0 ? 1 : 0;
    }
    ASSERT_GE(downbeats, 4);
    // Marked: every bar line is a whole number of bars after the start. Unmarked, the
    // grid counts from its own anchor, two beats off here.
    if (c.marked) {
      EXPECT_EQ(onStart, downbeats);
    } else {
      EXPECT_EQ(onStart, 0);
    }
  }
}

TEST(BeatGrid, OnsetLagAndLeadMoveTheBeatsEarlier) {
  const struct { double lag, lead; } cases[] = {{0.03, 0}, {0, 0.1}, {0.03, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lag " << c.lag << " lead " << c.lead);
    BeatGrid plain, moved;
    moved.setOnsetLag(c.lag);
    moved.setLead(c.lead);
    const std::vector<BeatGridState> a = drive(plain, 0.5, 0.5, 12);
    const std::vector<BeatGridState> b = drive(moved, 0.5, 0.5, 12);
    std::vector<double> ta, tb;
    for (size_t k = 0; k < a.size(); ++k) {
      if (a[k].onBeat && k / FPS >= 6 && k / FPS < 11) ta.push_back(k / FPS);
      if (b[k].onBeat && k / FPS >= 5) tb.push_back(k / FPS);
    }
    ASSERT_GE(ta.size(), 8u);
    // Each beat of the plain grid has its twin in the moved one, earlier by lag + lead.
    for (double t : ta) {
      double best = 1e9;
      for (double u : tb) best = std::min(best, std::abs(t - u - (c.lag + c.lead)));
      EXPECT_LT(best, 1.5 / FPS) << "beat at " << t;
    }
  }
}

// Onsets as a live capture delivers them: the sound's beats at a tempo that falls inside a
// histogram bin rather than on its centre, each reported up to a burst late (audio arrives in
// chunks), and every beat after a gap the jitter buffer filled with silence later by that gap.
// The grid's beats must land on the sound's beats and never settle half a beat off.
TEST(BeatGrid, FollowsTheSoundThroughConcealedGaps) {
  const struct {
    const char* name;
    double bpm;
    double offbeat;                               // strength of an off-beat eighth onset; 0: none
    double burst;                                 // onsets are reported up to this much late
    std::vector<std::pair<double, double>> gaps;  // (time in the sound, silence spliced in)
  } cases[] = {
      {"120 BPM, pairs of gaps",
       120,
       0,
       0.03,
       {{8, 0.045}, {9.1, 0.05}, {16, 0.035}, {24, 0.05}, {24.6, 0.045}, {31, 0.03}}},
      {"120 BPM, three gaps between two beats",
       120,
       0,
       0.03,
       {{8.1, 0.045}, {8.2, 0.045}, {8.3, 0.045}, {20.1, 0.05}, {20.2, 0.05}}},
      {"96 BPM with off-beat eighths",
       96,
       0.6,
       0.025,
       {{7, 0.05}, {8.2, 0.05}, {15, 0.04}, {21, 0.05}, {22, 0.05}, {29, 0.04}}},
      {"150 BPM, many short gaps",
       150,
       0,
       0.02,
       {{6.05, 0.03}, {6.15, 0.03}, {6.25, 0.03}, {7.5, 0.03}, {18.05, 0.03}, {18.15, 0.03}}},
      {"120 BPM, no gap", 120, 0, 0.03, {}},
  };
  constexpr double SECONDS = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double period = 60 / c.bpm;
    // The sound's beats on the sound's clock, each gap pushing the rest later.
    std::vector<double> truth;
    std::vector<std::pair<double, double>> onsets;  // (reported at, strength)
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> late(0, c.burst);
    double shift = 0;
    size_t nextGap = 0;
    for (int k = 2; (k + 0.5) * period < SECONDS; ++k) {
      for (int half = 0; half < 2; ++half) {
        const double at = (k + 0.5 * half) * period;
        while (nextGap < c.gaps.size() && c.gaps[nextGap].first <= at) {
          shift += c.gaps[nextGap++].second;
        }
        if (half == 0) truth.push_back(at + shift);
        const double s = half == 0 ? 1.0 : c.offbeat;
        if (s > 0) onsets.push_back({at + shift + late(rng), s});
      }
    }
    BeatGrid g;
    std::vector<double> beats;
    size_t next = 0;
    for (int f = 0; f / FPS < SECONDS + 1; ++f) {
      const double t = f / FPS;
      bool onset = false;
      double strength = 0;
      // At most one onset per frame, as the analyser reports them.
      if (next < onsets.size() && onsets[next].first <= t) {
        onset = true;
        strength = onsets[next++].second;
      }
      if (g.update(onset, strength, t).onBeat) beats.push_back(t);
    }
    bench::ScoreWindow window;
    window.from = 6;
    EXPECT_GE(bench::beatFMeasure(truth, beats, window), 0.9);
    // None of the beats shown after the first seconds sits near the half beat.
    EXPECT_EQ(bench::estimatesAwayFromTruth(truth, beats, 10, 0.3 * period), 0);
  }
}

// The low band's hit on the one votes the bar line wherever the grid puts it against the hit:
// a frame before the grid beat (a grid that is on time, or the hit's attack ahead of the
// onset the grid follows), on it, or a frame after. The bass of the other beats comes a little
// later in each beat and is softer; it must not take the bar line.
TEST(BeatGrid, TheLowHitOnTheOneVotesTheBarLineAroundTheGridBeat) {
  const struct {
    const char* name;
    int hitFrames;  // the one's hit against its beat, in frames
    double lag;     // the grid's onset lag
  } cases[] = {{"a frame early", -1, 0},
               {"on the beat", 0, 0},
               {"a frame late", 1, 0},
               {"early, with a detection lag", -1, 0.025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatGrid g;
    g.setOnsetLag(c.lag);
    // Beats every 30 frames from frame 60; the bar starts on the third beat, so the grid's
    // own count (from the beat it adopts on) is wrong until the hits vote. Onsets and the low
    // band are reported `lag` late.
    const int lagFrames = static_cast<int>(std::lround(c.lag * FPS));
    std::vector<BeatGridState> s;
    for (int k = 0; k <= 30 * static_cast<int>(FPS); ++k) {
      const int sound = k - lagFrames;
      const int beat = (sound - 60) / 30, into = (sound - 60) % 30;
      const bool one = sound >= 60 && (beat % 4) == 2;
      double low = 0;
      if (sound >= 60 - 1) {
        const int toNext = 30 - into;  // frames until the next beat
        const bool nextIsOne = ((beat + 1) % 4) == 2;
        if (c.hitFrames < 0 && nextIsOne && toNext == -c.hitFrames) low = 1.0;
        if (c.hitFrames >= 0 && one && into == c.hitFrames) low = 1.0;
        if (!one && sound >= 60 && into == 3) low = 0.5;
      }
      const bool onset = sound >= 60 && into == 0;
      s.push_back(g.update(onset, 1.0, k / FPS, {}, low));
    }
    int downbeats = 0, onTheOne = 0;
    for (size_t k = 20 * static_cast<size_t>(FPS); k < s.size(); ++k) {
      if (!s[k].onDownbeat) continue;
      ++downbeats;
      const long sound = static_cast<long>(k) - lagFrames;
      const long beat = std::lround((sound - 60) / 30.0);
      onTheOne += ((beat % 4) + 4) % 4 == 2 ? 1 : 0;
    }
    EXPECT_GE(downbeats, 4);
    EXPECT_EQ(onTheOne, downbeats);
  }
}

// A grid locks on the first few beats of a groove when the onsets so far fall on one grid,
// though their jitter spreads the intervals over neighbouring bins (the first four beats of a
// song at 116 BPM with an off-beat among them, as the analyser reports them); onsets that do
// not agree on a grid wait for the full histogram mass.
TEST(BeatGrid, LocksEarlyOnlyWhenTheFirstOnsetsAgree) {
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> onsets;  // time, strength
    bool adopted;
  } cases[] = {
      {"four beats and an off-beat",
       {{0.0, 1.0}, {0.533, 0.82}, {1.05, 0.89}, {1.3, 0.6}, {1.55, 0.61}},
       true},
      {"the same intervals, half of them off the grid",
       {{0.0, 1.0}, {0.533, 0.82}, {0.8, 0.89}, {1.3, 0.6}, {1.55, 0.61}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatGrid g;
    for (const auto& [t, s] : c.onsets) g.update(true, s, t);
    EXPECT_EQ(g.period() > 0, c.adopted);
    if (c.adopted) EXPECT_NEAR(g.period(), 60 / 116.0, 0.02);
  }
}

}  // namespace
}  // namespace velqa::analysis

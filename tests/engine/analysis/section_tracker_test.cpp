/*
 * Checks when a stream of frames is reported as a section change, of which kind, and how strong.
 * No audio is involved: the tests shape energy and build arc over time, turn each instant into a
 * synthetic frame and pass it to a tracker at 60 frames per second. The tracker carries its
 * baseline, build envelope and refractory time from call to call, so frames must arrive in time
 * order. Tests with several phases therefore feed the same tracker again from where the last phase
 * ended, and each independent case starts a new one.
 */
#include "engine/analysis/section_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velqa::analysis {
namespace {

constexpr double DT = 1.0 / 60;

// Brightness, onset density and bass share one value, which each call here leaves at 0.5, so
// energy is the only calibrated level that moves and must be what causes a change.
MusicalFrame frameAt(double t, double energy, double buildArc = 0, double other = 0.5) {
  MusicalFrame f;
  f.timeSec = t;
  f.buildArc = buildArc;
  f.cal.energy = energy;
  f.cal.brightness = other;
  f.cal.onsetDensity = other;
  f.cal.bass = other;
  return f;
}

// Keeps the time of each reported change beside its event, since the tests check spacing as well
// as kind, plus the event of the final frame whether or not it was a change.
struct Feed {
  std::vector<std::pair<double, SectionEvent>> changes;
  SectionEvent last;
};

// Feeds frames from t0 to t1 at 60 fps; `shape(t)` gives energy and build arc.
Feed feed(SectionTracker& tracker, double t0, double t1,
          const std::function<std::pair<double, double>(double)>& shape) {
  Feed r;
  // The end time is left out, so the next phase can start at t1.
  for (double t = t0; t < t1; t += DT) {
    const auto [energy, arc] = shape(t);
    r.last = tracker.update(frameAt(t, energy, arc), DT);
    if (r.last.change) r.changes.emplace_back(t, r.last);
  }
  return r;
}

TEST(SectionTracker, SteadyStreamReportsNothingAndSettles) {
  SectionTracker tracker;
  const Feed r = feed(tracker, 0, 120, [](double) { return std::pair{0.5, 0.0}; });
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.last.kind, SectionKind::None);
  EXPECT_EQ(r.last.kindName(), "none");
  EXPECT_NEAR(r.last.magnitude, 0, 1e-6);
}

TEST(SectionTracker, RiseWithoutBuildIsAShiftAndAfterABuildADrop) {
  const struct {
    const char* name;
    double buildArc;  // held before the rise
    SectionKind expected;
  } cases[] = {
      {"no build", 0.0, SectionKind::Shift},
      {"sustained build, then the arc falls", 0.9, SectionKind::Drop},
  };
  for (const auto& c : cases) {
    // A new tracker for each case, so neither the refractory time nor the envelope of the first
    // case leaks into the second.
    SectionTracker tracker;
    // Quiet with the build arc held, then a jump in energy with the arc fallen to 0.
    Feed before = feed(tracker, 0, 30, [&](double) { return std::pair{0.3, c.buildArc}; });
    // The energy jump is the same in both cases, and the arc is already 0 when it comes, so only a
    // remembered build can turn the shift into a drop.
    Feed after = feed(tracker, 30, 40, [](double) { return std::pair{0.9, 0.0}; });
    ASSERT_FALSE(after.changes.empty()) << c.name;
    EXPECT_EQ(after.changes.front().second.kind, c.expected) << c.name;
    EXPECT_TRUE(after.changes.front().second.change);
    EXPECT_GT(after.changes.front().second.magnitude, 0);
  }
}

TEST(SectionTracker, FallIsABreakdown) {
  SectionTracker tracker;
  feed(tracker, 0, 40, [](double) { return std::pair{0.8, 0.0}; });
  const Feed r = feed(tracker, 40, 50, [](double) { return std::pair{0.1, 0.0}; });
  ASSERT_FALSE(r.changes.empty());
  EXPECT_EQ(r.changes.front().second.kind, SectionKind::Breakdown);
}

TEST(SectionTracker, ChangesRespectTheRefractoryTime) {
  for (double refractory : {20.0, 12.0}) {
    SectionTracker tracker({refractory, 0.16});
    // Energy flips between loud and quiet every 3 s: each flip would be a change.
    const Feed r = feed(tracker, 0, 120, [](double t) {
      // Whole 3 s blocks alternate: t = 2 gives block 0 and 0.05, t = 4 gives block 1 and 0.95.
      return std::pair{static_cast<int>(t / 3) % 2 ? 0.95 : 0.05, 0.0};
    });
    ASSERT_GE(r.changes.size(), 3u) << refractory;
    for (size_t i = 1; i < r.changes.size(); ++i) {
      // The next flip comes at most 3 s after the refractory time ends, which leaves about 1 s of
      // the 4 s allowed below for noticing it.
      EXPECT_GT(r.changes[i].first - r.changes[i - 1].first, refractory);
      // The tracker can report again soon after its refractory time ends.
      EXPECT_LT(r.changes[i].first - r.changes[i - 1].first, refractory + 4);
    }
  }
}

TEST(SectionTracker, MagnitudeRestartsFromTheNewBaseline) {
  SectionTracker tracker;
  feed(tracker, 0, 30, [](double) { return std::pair{0.2, 0.0}; });
  const Feed jump = feed(tracker, 30, 40, [](double) { return std::pair{0.9, 0.0}; });
  ASSERT_FALSE(jump.changes.empty());
  const double tChange = jump.changes.front().first;
  // One frame after the change, at the same level, the magnitude is near zero again.
  SectionTracker probe;
  // The probe repeats the same quiet phase so that it can be stepped by hand and stopped on the
  // exact frame of the change.
  feed(probe, 0, 30, [](double) { return std::pair{0.2, 0.0}; });
  SectionEvent at, next;
  for (double t = 30; t < 40; t += DT) {
    at = probe.update(frameAt(t, 0.9), DT);
    if (at.change) {
      next = probe.update(frameAt(t + DT, 0.9), DT);
      break;
    }
  }
  EXPECT_GT(at.magnitude, 0.05);
  EXPECT_LT(next.magnitude, 0.01);
  EXPECT_GT(tChange, 30);
}

TEST(SectionTracker, BuildEnvelopeFollowsThePositiveArc) {
  SectionTracker tracker;
  feed(tracker, 0, 20, [](double) { return std::pair{0.5, 0.8}; });
  // Twenty seconds are enough for the envelope to settle on the arc. A negative arc then counts as
  // 0, so the envelope ends at 0 and not at -0.8.
  EXPECT_NEAR(tracker.buildEnvelope(), 0.8, 0.01);
  feed(tracker, 20, 40, [](double) { return std::pair{0.5, -0.8}; });
  EXPECT_NEAR(tracker.buildEnvelope(), 0, 0.01);
}

}  // namespace
}  // namespace velqa::analysis

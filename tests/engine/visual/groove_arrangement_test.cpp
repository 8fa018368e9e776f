/*
 * Checks the arrangement laid over the synthetic groove, both directly through its shape and drop
 * times and by what a section tracker makes of it. Frames are generated, altered in place by
 * apply() and then handed to the tracker, whose reported changes are compared with the drop times.
 * Groove and tracker are stepped through rising times from zero, with new instances for each run.
 */
#include "engine/visual/groove_arrangement.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/analysis/section_tracker.h"
#include "engine/visual/synthetic_music.h"

namespace velqa::visual {
namespace {

struct Change {
  double t;
  analysis::SectionKind kind;
};

// The section changes a tracker with its default options reports over `seconds` of the
// arranged groove at `fps`.
std::vector<Change> changes(double seconds, int fps) {
  SyntheticMusic groove;
  analysis::SectionTracker tracker(analysis::SectionTrackerOptions{});
  std::vector<Change> out;
  const int frames = static_cast<int>(seconds * fps);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / fps;
    analysis::MusicalFrame f = groove.frame(t);
    GrooveArrangement::apply(f);
    // The first frame has no predecessor to measure from, so it gets a fixed small step; later
    // ones get the true frame interval.
    const analysis::SectionEvent ev = tracker.update(f, i == 0 ? 1.0 / 60 : 1.0 / fps);
    if (ev.change) out.push_back({t, ev.kind});
  }
  return out;
}

// Change n must fall within one second after drop n, never before it. Three frame rates show that
// the result does not hang on the step size.
TEST(GrooveArrangement, ATrackerHearsADropSoonAfterEveryDropBarAndNothingElse) {
  for (int fps : {24, 30, 60}) {
    const std::vector<Change> got = changes(100, fps);
    ASSERT_EQ(got.size(), 5u) << fps << " fps";
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].kind, analysis::SectionKind::Drop) << fps << " fps, change " << n;
      const double bar = GrooveArrangement::dropTime(static_cast<int>(n));
      EXPECT_GE(got[n].t, bar) << fps << " fps, change " << n;
      EXPECT_LT(got[n].t, bar + 1) << fps << " fps, change " << n;
    }
  }
}

TEST(GrooveArrangement, DropsComeEarlyAndTwiceInHalfAMinute) {
  EXPECT_LT(GrooveArrangement::dropTime(0), 5);
  EXPECT_LT(GrooveArrangement::dropTime(1), 26);
  // Past a tracker's refractory time, so the second drop is heard as one.
  EXPECT_GT(GrooveArrangement::dropTime(1) - GrooveArrangement::dropTime(0), 20.5);
}

// Samples the shape 0.05 s either side of the second drop and 8 s ahead of it. The build must be
// nearly full just before the drop, exactly zero after it, and not yet begun at the calm point.
TEST(GrooveArrangement, BuildsThenDropsTheArcAndLiftsTheEnergy) {
  const double drop = GrooveArrangement::dropTime(1);
  const GrooveArrangement::Shape before = GrooveArrangement::at(drop - 0.05);
  const GrooveArrangement::Shape after = GrooveArrangement::at(drop + 0.05);
  const GrooveArrangement::Shape calm = GrooveArrangement::at(drop - 8);
  EXPECT_GT(before.buildArc, 0.9);
  EXPECT_EQ(after.buildArc, 0);
  EXPECT_EQ(calm.buildArc, 0);
  EXPECT_GT(after.lift, before.lift + 0.2);
  EXPECT_GT(before.lift, calm.lift);
}

TEST(GrooveArrangement, KeepsTheGroovesRhythm) {
  // Two generators are stepped through the same times, so one frame stays untouched for
  // comparison. The ten seconds covered include the first drop, which comes before 5 s.
  SyntheticMusic a, b;
  for (int i = 0; i < 300; ++i) {
    const double t = i / 30.0;
    const analysis::MusicalFrame plain = a.frame(t);
    analysis::MusicalFrame arranged = b.frame(t);
    GrooveArrangement::apply(arranged);
    ASSERT_EQ(arranged.panEvents.size(), plain.panEvents.size()) << t;
    EXPECT_EQ(arranged.beat->onBeat, plain.beat->onBeat) << t;
    EXPECT_EQ(arranged.beat->onDownbeat, plain.beat->onDownbeat) << t;
    for (size_t v = 0; v < plain.voices.size(); ++v) {
      EXPECT_EQ(arranged.voices[v].onset, plain.voices[v].onset) << t;
      // Amplitudes may differ from the plain groove, but must stay within 0 to 1.
      EXPECT_GE(arranged.voices[v].amp, 0);
      EXPECT_LE(arranged.voices[v].amp, 1);
    }
  }
}

}  // namespace
}  // namespace velqa::visual

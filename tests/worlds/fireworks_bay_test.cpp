// Fireworks Bay's logic on the CPU: what fires when, where instant bursts go, the pool limit,
// the climb and the lasers.
#include "worlds/fireworks_bay/fireworks_bay.h"

#include <gtest/gtest.h>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace fireworks;
using analysis::SectionKind;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;
using velqa::testing::ScriptedSections;

// Runs the fireworks world and its shell pool frame by frame, without drawing, and reads back
// shells, finale and lasers. Bay holds a whole world fed by scripted sections; each step hands it
// one hand-made frame, and because shells and finale carry over, the order and times of the steps
// matter. Tests of a single launch build a ShellPool on a seeded random source instead. In Bay,
// sections is declared before w, so it is destroyed after the world that was given its source.
struct Bay {
  ScriptedSections sections;
  FireworksWorld w;
  Bay() {
    w.setSectionSource(sections.source());
    w.buildScene();
  }
  // One 60 Hz update with the frame `f`.
  void step(analysis::MusicalFrame f, double t) {
    f.timeSec = t;
    w.update({f, renderAt(0.5), 1.0 / 60, t, 640, 360});
  }
};

analysis::SourceFrame source(const std::string& kind, double amp, bool onset = true) {
  analysis::SourceFrame s;
  s.id = kind;
  s.kind = kind;
  s.amp = amp;
  s.onset = onset;
  s.active = true;
  s.hue = 0.3;
  return s;
}

// Voice 3 and the optional snare both have an onset in the same frame, so the shell count tells
// whether the voice was passed over once sources are present.
analysis::MusicalFrame onsetFrame(double energy, bool withSources) {
  auto f = quietFrame(0);
  f.energy = energy;
  f.voices[3].onset = true;
  f.voices[3].amp = 0.6;
  if (withSources) f.sources = std::vector<analysis::SourceFrame>{source("snare", 0.5)};
  return f;
}

TEST(FireworksBay, FiringRules) {
  const struct {
    const char* name;
    double energy;
    bool sources;
    bool downbeat;
    double calEnergy;
    int shells;
  } cases[] = {
      {"silent: onsets fire nothing", 0.02, false, true, 1, 0},
      {"voice onset launches one shell", 0.1, false, false, 0, 1},
      {"with sources only the source fires", 0.1, true, false, 0, 1},
      {"downbeat at no energy: two volleys", 0.1, true, true, 0, 3},
      {"downbeat at full energy: six volleys", 0.1, false, true, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bay bay;
    auto f = onsetFrame(c.energy, c.sources);
    // This energy sets the number of volleys, while the frame's own energy decides silence. In the
    // last row the voice's shell and six volleys make 7; in the first, the same downbeat gives 0
    // because 0.02 counts as silent.
    f.cal.energy = c.calEnergy;
    if (c.downbeat) {
      analysis::BeatGridState b;
      b.confidence = 0.6;
      b.onBeat = b.onDownbeat = true;
      f.beat = b;
    }
    bay.step(f, 1.0 / 60);
    EXPECT_EQ(bay.w.pool().inAir(), c.shells);
  }
}

TEST(FireworksBay, InstantBurstHeightFollowsTheKind) {
  const struct {
    const char* kind;
    double amp, low, high;
  } cases[] = {{"kick", 0.5, 44, 50}, {"hats", 0.2, 24.68, 30.68}, {"theremin", 0, 27, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    for (int seed = 1; seed <= 20; ++seed) {
      WorldRandom r(seed);
      ShellPool pool(r);
      ASSERT_TRUE(pool.launchAt(0, c.amp, 0.3, launchPower(c.kind), sourceSlot(c.kind)));
      const Shell& s = pool.shells()[0];
      EXPECT_TRUE(s.bursting);  // no climb
      EXPECT_GE(s.y, c.low - 1e-9);
      EXPECT_LE(s.y, c.high + 1e-9);
    }
  }
  EXPECT_EQ(launchPower("theremin"), 0.5);
}

TEST(FireworksBay, ClimbingShellBurstsStillRisingAtTwentyUnits) {
  WorldRandom r(3);
  ShellPool pool(r);
  ASSERT_TRUE(pool.launch(0, 0, 1, {1, 0, 0}));
  const Shell& s = pool.shells()[0];
  EXPECT_GE(s.speed, 58);
  EXPECT_LE(s.speed, 62);
  int frames = 0;
  while (!s.bursting && frames < 100) {
    // Sixty steps of 1/120 s make the expected 0.5 s climb. The cap of 100 frames ends the loop if
    // the shell does not burst.
    pool.step(1.0 / 120);
    ++frames;
  }
  EXPECT_NEAR(frames / 120.0, 0.5, 1.0 / 120 + 1e-9);
  EXPECT_GT(s.y, 18.5);
  EXPECT_LT(s.y, 21.5);
  // It lives 1.7 s as a burst, then frees its slot.
  for (int i = 0; i < 205; ++i) pool.step(1.0 / 120);
  EXPECT_FALSE(s.active);
}

TEST(FireworksBay, FullPoolDropsShotsAndFinaleFillsOnlyFreeShells) {
  Bay bay;
  // Twenty shells in the air, then a drop: only six of the sixteen finale shells fit.
  auto loud = quietFrame(0);
  loud.energy = 0.1;
  // The index wraps, so voices 0 to 3 are merely set twice and this frame has sixteen onsets. The
  // four in the next frame bring the count to twenty.
  for (int i = 0; i < 20; ++i) loud.voices[i % 16].onset = true, loud.voices[i % 16].amp = 0.5;
  bay.step(loud, 1.0 / 60);
  auto more = quietFrame(0);
  more.energy = 0.1;
  for (int i = 0; i < 4; ++i) more.voices[i].onset = true, more.voices[i].amp = 0.5;
  bay.step(more, 2.0 / 60);
  ASSERT_EQ(bay.w.pool().inAir(), 20);
  bay.sections.add(3.0 / 60, SectionKind::Drop);
  auto quiet = quietFrame(0);
  quiet.energy = 0.1;
  bay.step(quiet, 3.0 / 60);
  EXPECT_EQ(bay.w.pool().inAir(), SHELLS);
  EXPECT_GT(bay.w.finale, 0.9);
}

TEST(FireworksBay, SilentDropBringsNoFinale) {
  Bay bay;
  bay.sections.add(0.5, SectionKind::Drop);
  drive(bay.w, 0, 1, renderAt(0.5));
  EXPECT_EQ(bay.w.finale, 0);
  EXPECT_EQ(bay.w.pool().inAir(), 0);
}

TEST(FireworksBay, LasersFollowHeldNotesOnly) {
  Bay bay;
  auto percussive = quietFrame(0);
  percussive.energy = 0.1;
  for (int v = 6; v < 12; ++v) percussive.voices[v].amp = 1, percussive.voices[v].tonal = 0;
  bay.step(percussive, 1.0 / 60);
  for (int l = 0; l < LASERS; ++l) EXPECT_EQ(bay.w.laserOpacity(l), 0);
  auto held = percussive;
  // Voice 8 drives laser 2, as voices 6 to 11 map to lasers 0 to 5. Full amplitude lit nothing
  // while tonal was 0.
  held.voices[8].tonal = 1;
  bay.step(held, 2.0 / 60);
  EXPECT_FLOAT_EQ(bay.w.laserOpacity(2), 0.4f);
  // The finale alone lights all six to 0.12.
  bay.sections.add(3.0 / 60, SectionKind::Drop);
  // Voice 8 is percussive again here, so laser 2 must fall from 0.4 to the finale's level within
  // this one frame.
  bay.step(percussive, 3.0 / 60);
  for (int l = 0; l < LASERS; ++l) EXPECT_NEAR(bay.w.laserOpacity(l), 0.12, 0.003);
}

TEST(FireworksBay, SourceSlotHashesTheId) {
  EXPECT_EQ(sourceSlot(""), 0);
  EXPECT_EQ(sourceSlot("a"), 'a' & 15);
  // With 'a' & 15 = 1, "ab" gives 31 + 98 = 129, and 129 & 15 = 1, so "a" and "ab" share a slot.
  EXPECT_EQ(sourceSlot("ab"), (31 * ('a' & 15) + 'b') & 15);
  EXPECT_EQ(volleyCount(0), 2);
  EXPECT_EQ(volleyCount(1), 6);
  // A straight line from 2 to 6 gives 3.96 here, so the expected 3 means the count is cut down,
  // not rounded.
  EXPECT_EQ(volleyCount(0.49), 3);
}

}  // namespace
}  // namespace velqa::worlds

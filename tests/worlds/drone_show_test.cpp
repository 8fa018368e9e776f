// Drone Show's logic on the CPU: formations, the chooser and its glyph fallback, the morph
// clock, the ripple rules, the clusters and the light of a drone.
#include "worlds/drone_show/drone_show.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace drones;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;
using velqa::testing::ScriptedSections;

TEST(DroneShow, NoFormationReturnsWithinFourChoices) {
  const GlyphPoints glyphs = loadGlyphPoints();
  FormationChooser c;
  WorldRandom r(11);
  std::vector<int> picks;
  for (int k = 0; k < 200; ++k) picks.push_back(c.choose(r(), glyphs));
  for (size_t k = 0; k < picks.size(); ++k) {
    for (size_t j = k + 1; j < std::min(picks.size(), k + 5); ++j) EXPECT_NE(picks[k], picks[j]);
  }
  EXPECT_EQ(std::set<int>(picks.begin(), picks.end()).size(), size_t(FORMATIONS));
}

TEST(DroneShow, AGlyphThatDrewNothingIsPassedOver) {
  GlyphPoints glyphs = loadGlyphPoints();
  for (int f : {11, 12, 13}) glyphs[f].clear();  // the font lacked these
  FormationChooser c;
  // A draw that lands on formation 11 goes to the next formation that can be flown.
  EXPECT_EQ(c.choose(11.5 / FORMATIONS, glyphs), 14);
  for (int k = 0; k < 100; ++k) {
    const int pick = c.choose((k % 20 + 0.5) / 20, glyphs);
    EXPECT_TRUE(drawable(pick, glyphs)) << pick;
  }
  // Geometric formations can always be flown; a glyph only when it drew something.
  const GlyphPoints none{};
  EXPECT_FALSE(drawable(15, none));
  EXPECT_TRUE(drawable(3, none));
}

TEST(DroneShow, HalfDetailFliesHalfTheDronesAndGlyphsUseEveryPoint) {
  setWorldDetail(0.5);
  DroneShowWorld w;
  w.buildScene();
  setWorldDetail(1);
  EXPECT_EQ(w.droneCount(), 1800);
  const GlyphPoints glyphs = loadGlyphPoints();
  const auto& pts = glyphs[15];
  ASSERT_GT(pts.size(), 300u);
  // The points are spread over the drones in order: the first drone takes the first point,
  // the last drone the last, and every point is used when there are more drones than points.
  std::set<std::pair<float, float>> used;
  for (int i = 0; i < 1800; ++i) {
    const auto p = formationPoint(15, i, 1800, glyphs);
    used.insert({p.x, p.y});
  }
  EXPECT_EQ(used.size(), std::min<size_t>(pts.size(), 1800));
  const auto first = formationPoint(15, 0, 1800, glyphs);
  EXPECT_FLOAT_EQ(first.x, float((pts.front().first - 160) * 0.26));
  EXPECT_FLOAT_EQ(first.y, float((100 - pts.front().second) * 0.4));
}

TEST(DroneShow, MorphClockIgnoresChangesMidMorph) {
  MorphClock m;
  EXPECT_TRUE(m.update(true, 1.0 / 60));  // a section change starts a morph
  EXPECT_FALSE(m.update(true, 1.0));      // mid-morph: ignored
  EXPECT_FALSE(m.update(false, 1.6));     // morph done at 2.6 s
  EXPECT_DOUBLE_EQ(m.morph(), 1);
  EXPECT_FALSE(m.update(false, 2.3));  // 4.9 s since the start
  EXPECT_TRUE(m.update(false, 0.2));   // past 5 s
}

TEST(DroneShow, RippleRestartRules) {
  const struct {
    const char* name;
    double radius;
    double limit;
    bool restarts;
  } cases[] = {
      {"downbeat at 25", 25, 20, true},
      {"kick onset at 25", 25, 34, false},
      {"kick onset at 40", 40, 34, true},
      {"pulse at 60", 60, RIPPLE_END, false},
      {"pulse with no ripple", NO_RIPPLE, RIPPLE_END, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ripple r{c.radius};
    r.restartPast(c.limit);
    EXPECT_EQ(r.radius == 0, c.restarts);
  }
  EXPECT_EQ(Ripple{}.at(0), 0);  // no ripple lights nothing
}

TEST(DroneShow, QuietDronesShowOnlyCometAndTwinkle) {
  DroneLight l;
  l.comet = cometLight(0.3, 0);
  l.twinkle = 0.1;
  EXPECT_DOUBLE_EQ(l.brightness(), 0.2 + l.comet + 0.1);
  // Three heads a third apart: a drone at a head gets 1.8 plus the tails of the others.
  EXPECT_NEAR(cometLight(0, 0), 1.8 + 2 * 1.8 * std::exp(-70.0 / 3), 1e-9);
  EXPECT_NEAR(cometLight(0.999, 0), cometLight(0.001, 0), 1e-9);  // circular
}

TEST(DroneShow, ClustersTakeTheLaterSourceAndTheLargerLevel) {
  // Find two ids in the same cluster.
  std::string a = "kick", b;
  for (int k = 0; k < 1000 && b.empty(); ++k) {
    const std::string id = "s" + std::to_string(k);
    if (sourceSlot(id) == sourceSlot(a)) b = id;
  }
  ASSERT_FALSE(b.empty());
  DroneShowWorld w;
  w.buildScene();
  auto f = quietFrame(1.0 / 60);
  analysis::SourceFrame sa, sb;
  sa.id = sa.kind = a;
  sa.amp = 0.9;
  sa.hue = 0.1;
  sa.pan = -0.5;
  sa.active = true;
  sb = sa;
  sb.id = sb.kind = b;
  sb.amp = 0.1;
  sb.hue = 0.7;
  sb.pan = 0.5;
  f.sources = std::vector<analysis::SourceFrame>{sa, sb};
  w.update({f, renderAt(0.5), 1.0 / 60, 1.0 / 60, 640, 360});
  const auto& c = w.clusters[sourceSlot(a)];
  EXPECT_DOUBLE_EQ(c.hue, 0.7);
  EXPECT_DOUBLE_EQ(c.pan, 0.5);
  EXPECT_DOUBLE_EQ(c.level, w.sources().amp(a) + w.sources().flash(a));
  int withSource = 0;
  for (const auto& cl : w.clusters) withSource += cl.hue >= 0;
  EXPECT_EQ(withSource, 1);
}

}  // namespace
}  // namespace velqa::worlds

/*
 * Pins down the built-in world table and the functions that turn worlds and calibrated music axes
 * into render parameters. The table tests fix row order and selected values, while the others feed
 * small hand-made worlds or axes to one function and compare the result with numbers worked out by
 * hand. Worlds flow through resolve, which blends two of them, and worldRenderParams and
 * pinnedState are checked against it or against each other. No test keeps state for another, but
 * several pick table rows by position, so reordering the table breaks them.
 */
#include "engine/visual/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>

namespace velqa::visual {
namespace {

// Palette and motion stay at their defaults, so a test sets only the fields it is about.
World plainWorld(const std::string& id, const std::string& mode) {
  World w;
  w.id = id;
  w.mode = mode;
  w.archetype = "mainstream";
  return w;
}

TEST(WorldTable, HasFiftyUniqueRowsInCatalogueOrder) {
  const auto worlds = builtinWorlds();
  ASSERT_EQ(worlds.size(), 50u);
  std::set<std::string> ids;
  for (const auto& w : worlds) {
    EXPECT_TRUE(ids.insert(w.id).second) << "duplicate id " << w.id;
    EXPECT_FALSE(w.name.empty());
    // A built-in row must leave the ramp time unset.
    EXPECT_FALSE(w.rampSec.has_value()) << w.id;
    // Base hues are kept in the half-open range from 0 to 360, the same range lerpHue returns.
    EXPECT_GE(w.palette.hueBase, 0);
    EXPECT_LT(w.palette.hueBase, 360);
    // A shader row without an id would get the key "shader:default" from modeKey and share a mode
    // with any other such row.
    if (w.mode == "shader") {
      EXPECT_TRUE(w.shaderId.has_value()) << w.id;
    }
    if (w.mode == "three") {
      EXPECT_TRUE(w.threeId.has_value()) << w.id;
    }
  }
  // Spot checks at both ends and in between catch a row that was inserted or moved even when the
  // total still comes to 50.
  EXPECT_EQ(worlds.front().id, "neon-pulse");
  EXPECT_EQ(worlds[4].id, "hyperdrive");
  EXPECT_EQ(worlds[35].id, "night-drive-3d");
  EXPECT_EQ(worlds.back().id, "spectrum");
}

TEST(WorldTable, RowsCarryTheirValues) {
  const auto worlds = builtinWorlds();
  const World& hyper = worlds[4];
  EXPECT_EQ(hyper.name, "Hyperdrive");
  EXPECT_EQ(hyper.mode, "shader");
  EXPECT_EQ(*hyper.shaderId, "tunnel");
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(hyper.shaderParams.has_value());
  EXPECT_EQ(*hyper.shaderParams, (ParamMap{{"speed", 1.4}, {"twist", 0.8}, {"detail", 1}}));
  EXPECT_EQ(hyper.palette, (Palette{200, 160, 85, 58, {4, 6, 12}}));
  EXPECT_EQ(hyper.motion, (Motion{1, 2.5, 1, 0.9}));

  const World& tulip = worlds[16];
  EXPECT_EQ(tulip.id, "tulip-pipeline");
  EXPECT_EQ(tulip.name, "Tulip Hills (Pipeline)");
  EXPECT_EQ(*tulip.threeId, "tulip-pipeline");
  EXPECT_EQ(tulip.palette.bg, (Rgb{158, 198, 232}));
  // Rows without shader settings leave the map unset, which is different from an empty map when
  // two worlds are resolved.
  EXPECT_FALSE(tulip.shaderParams.has_value());

  const World& deep = worlds[2];
  EXPECT_EQ(deep.motion.scatter, 1.35);
  EXPECT_EQ(worlds[0].motion.starDensity, 0.95);
}

TEST(Hue, TakesTheShortWayRound) {
  const struct {
    double a, b, t, expected;
  } cases[] = {
      {350, 10, 0.5, 0}, {10, 350, 0.25, 5},  {0, 180, 0.5, 270}, {90, 90, 0.7, 90},
      {359, 1, 1, 1},    {200, 20, 0.5, 110}, {300, 60, 0.5, 0},  {10, 350, 1, 350},
  };
  for (const auto& c : cases) {
    const double h = lerpHue(c.a, c.b, c.t);
    EXPECT_NEAR(h, c.expected, 1e-9) << c.a << " -> " << c.b << " at " << c.t;
    EXPECT_GE(h, 0);
    // Strictly below 360, so a full turn has to come back as 0.
    EXPECT_LT(h, 360);
  }
}

// A shader or field world is keyed by its shader or field id and its own world id is ignored:
// world "a" without a shader gives "shader:default". A mode outside the known families uses the
// world id, and an empty id also becomes "default".
TEST(ModeKey, SharedGrammarsShareAndOthersAreKeyedById) {
  World shaderNoId = plainWorld("a", "shader");
  World tunnel = plainWorld("b", "shader");
  tunnel.shaderId = "tunnel";
  World threeNoId = plainWorld("c", "three");
  World field = plainWorld("d", "field");
  field.fieldId = "swarm";
  World fieldNoId = plainWorld("e", "field");
  const struct {
    World world;
    const char* key;
  } cases[] = {
      {plainWorld("neon", "starfield"), "starfield"},
      {plainWorld("x", "rings"), "rings"},
      {plainWorld("x", "aurora"), "aurora"},
      {plainWorld("x", "nebula"), "nebula"},
      {shaderNoId, "shader:default"},
      {tunnel, "shader:tunnel"},
      {threeNoId, "three:default"},
      {field, "field:swarm"},
      {fieldNoId, "field:default"},
      {plainWorld("y", "x"), "x:y"},
      {plainWorld("", "x"), "x:default"},
  };
  for (const auto& c : cases) EXPECT_EQ(modeKey(c.world), c.key) << c.world.mode;
}

TEST(Classification, MembershipSumsToOneAndFollowsTheNearestCentroid) {
  // Feeding an archetype its own centroid puts the distance to it at zero, so that archetype
  // should win over the rest.
  for (int a = 0; a < ARCHETYPE_COUNT; ++a) {
    analysis::CalibratedAxes cal;
    const auto& c = ARCHETYPES[a].centroid;
    // The centroid is a plain array, so these indices must follow its axis order; a swapped pair
    // would test the wrong point.
    cal.brightness = c[0];
    cal.onsetDensity = c[1];
    cal.dynamics = c[2];
    cal.bass = c[3];
    cal.panSpread = c[4];
    cal.tonality = c[5];
    cal.energy = c[6];
    const Classification r = classifyArchetype(cal);
    const double sum = std::accumulate(r.membership.w.begin(), r.membership.w.end(), 0.0);
    EXPECT_NEAR(sum, 1, 1e-12);
    // Membership is soft: even distant archetypes keep a small positive share.
    for (double w : r.membership.w) EXPECT_GT(w, 0);
    if (std::string(ARCHETYPES[a].id) != "extreme") {
      // The extreme centroid lies close to others and its prior is tiny.
      EXPECT_EQ(r.dominant, ARCHETYPES[a].id);
    }
    if (std::string(ARCHETYPES[a].id) == "mellow") {
      EXPECT_GT(r.membership.of("mainstream"), 0);
    }
  }
}

TEST(Classification, PriorFavoursFrequentArchetypes) {
  // Equidistant from every centroid: only the prior n^0.15 differs.
  EXPECT_NEAR(std::pow(91, PRIOR_STRENGTH), 1.97, 0.01);
  EXPECT_NEAR(std::pow(2, PRIOR_STRENGTH), 1.11, 0.01);
  analysis::CalibratedAxes far;
  far.brightness = far.onsetDensity = far.dynamics = far.bass = far.panSpread = far.tonality =
      far.energy = 50;  // the scores underflow to zero
  // With all scores at zero, dividing by their sum would give NaN. The weights must come out as
  // plain zeros, and mainstream is the answer when nothing else decides.
  const Classification r = classifyArchetype(far);
  for (double w : r.membership.w) EXPECT_EQ(w, 0);
  EXPECT_EQ(r.dominant, "mainstream");
}

TEST(WorldEnergy, MatchesTheTableExamples) {
  const auto worlds = builtinWorlds();
  const auto byId = [&](const std::string& id) {
    for (const auto& w : worlds)
      if (w.id == id) return w;
    // An unknown id yields a default world, so a misspelt case shows up as a wrong energy and not
    // as a crash.
    return World{};
  };
  const struct {
    const char* id;
    double energy;
  } cases[] = {{"crystal-prism", 1},
               {"storm-front", 1},
               {"neon-pulse", 0.7744},
               {"symphony-hall", 0.3732},
               {"earth-orbit", 0.3192}};
  for (const auto& c : cases) EXPECT_NEAR(worldEnergy(byId(c.id)), c.energy, 1e-9) << c.id;
  World odd = plainWorld("z", "x");
  // A made-up archetype must still produce an energy, here 0.36, with the motion left at its
  // defaults.
  odd.archetype = "polka";
  EXPECT_NEAR(worldEnergy(odd), 0.72 * 0.5, 1e-12);
}

TEST(Richness, WeighsVoicesDynamicsAndWidth) {
  analysis::CalibratedAxes cal;
  cal.voices = 1;
  cal.dynamics = 1;
  cal.width = 1;
  // Three full axes give exactly 1, which keeps the result within the range of its inputs.
  EXPECT_EQ(richnessOf(cal), 1);
  cal.voices = 0.5;
  cal.dynamics = 0;
  cal.width = 0.4;
  // A zero on one axis removes only that axis's share; the other two still add up to 0.325.
  EXPECT_NEAR(richnessOf(cal), 0.325, 1e-12);
}

TEST(Resolve, InterpolatesPaletteMotionAndShaderParams) {
  World a = plainWorld("a", "shader");
  // The base hues straddle 0 on purpose: a plain average of 350 and 10 would give 180, while the
  // short way gives 0.
  a.palette = {350, 100, 50, 40, {0, 10, 20}};
  a.motion = {1, 2, 3, 0.5};
  a.shaderParams = ParamMap{{"speed", 1}, {"twist", 2}};
  World b = plainWorld("b", "shader");
  b.palette = {10, 200, 70, 60, {100, 110, 120}};
  b.motion = {3, 4, 5, 1};
  b.shaderParams = ParamMap{{"twist", 4}, {"zoom", 8}};

  const RenderParams p = resolve(a, b, 0.5, 0.9, 0.3, 0.7);
  EXPECT_NEAR(p.hueBase, 0, 1e-9);
  EXPECT_EQ(p.hueRange, 150);
  EXPECT_EQ(p.saturation, 60);
  EXPECT_EQ(p.lightness, 50);
  // Each channel is blended on its own: 0 and 100 give 50, 10 and 110 give 60, 20 and 120 give 70.
  EXPECT_EQ(p.bg, (Rgb{50, 60, 70}));
  EXPECT_EQ(p.travelBase, 2);
  EXPECT_EQ(p.starDensity, 0.75);
  EXPECT_EQ(p.intensity, 0.9);
  EXPECT_EQ(p.density, 0.3);
  EXPECT_EQ(p.richness, 0.7);
  ASSERT_TRUE(p.shaderParams.has_value());
  // from's keys first; a key one side lacks holds the other side's value.
  EXPECT_EQ(*p.shaderParams, (ParamMap{{"speed", 1}, {"twist", 3}, {"zoom", 8}}));

  World plain = plainWorld("c", "starfield");
  const RenderParams q = resolve(plain, b, 0.25, 0, 0, 0);
  ASSERT_TRUE(q.shaderParams.has_value());
  // One side has no parameters at all, so the other side's map is taken whole: twist stays 4 at
  // blend 0.25 and is not scaled down to 1.
  EXPECT_EQ(*q.shaderParams, (ParamMap{{"twist", 4}, {"zoom", 8}}));
  // Unrounded background interpolation.
  a.palette.bg = {0, 0, 0};
  b.palette.bg = {1, 1, 1};
  EXPECT_NEAR(resolve(a, b, 0.3, 0, 0, 0).bg.r, 0.3, 1e-12);
}

TEST(Resolve, WorldRenderParamsOfAPlainWorldHasNoShaderParams) {
  World w = plainWorld("c", "starfield");
  w.palette = {120, 30, 50, 50, {1, 2, 3}};
  const RenderParams p = worldRenderParams(w, 0.4, 0.2);
  EXPECT_FALSE(p.shaderParams.has_value());
  EXPECT_EQ(p.hueBase, 120);
  // Richness was not passed, so this is the default argument's value.
  EXPECT_EQ(p.richness, 0.5);
  // A single world's parameters equal a blend of the world with itself at 0, so the two routes
  // must not drift apart.
  EXPECT_EQ(p, resolve(w, w, 0, 0.4, 0.2, 0.5));
}

TEST(PinnedState, IsFlatAndCarriesTheWorld) {
  const World w = builtinWorlds()[2];
  const DirectorState s = pinnedState(w, 0.6, 0.4, 0.3);
  EXPECT_EQ(s.archetype, "bassGroove");
  // The weights are uniform even though the archetype is the world's own; a pinned state does not
  // lean the membership towards it.
  for (double m : s.membership.w) EXPECT_EQ(m, 0.2);
  EXPECT_EQ(s.world.id, w.id);
  // With no next, prewarmed or pending world, nothing in the state can start a transition.
  EXPECT_FALSE(s.nextWorld.has_value());
  EXPECT_FALSE(s.prewarmWorld.has_value());
  EXPECT_FALSE(s.cutPending.has_value());
  EXPECT_EQ(s.blend, 0);
  EXPECT_EQ(s.buildArc, 0);
  EXPECT_EQ(s.render, worldRenderParams(w, 0.6, 0.4, 0.3));
}

}  // namespace
}  // namespace velqa::visual

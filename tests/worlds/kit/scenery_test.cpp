// The kit's scenery: scattered items that scroll, wrap and come back beside the path, motes
// that stay in their box, the curving road's bend, the four-legged passer-by and parts merged
// by material.
#include "worlds/kit/scenery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"
#include "worlds/kit/roadside.h"

namespace velqa::worlds::kit {
namespace {

TEST(Scatter, ItemsWrapBehindTheCameraAndComeBackBesideThePath) {
  gfx::Scene scene;
  WorldRandom rnd(4);
  const struct {
    ScatterConfig config;
  } cases[] = {{{40, 8, 30, 200, 15}}, {{25, 60, 200, 500, -40, 0.6, 1.5, 0, 0.35}}};
  for (const auto& c : cases) {
    Scatter s(scene,
              {{gfx::geometry::box(1, 1, 1), gfx::Material::standard({1, 1, 1}), 0.5},
               {gfx::geometry::box(1, 1, 1), gfx::Material::standard({1, 1, 1}), 3}},
              c.config, rnd);
    int wraps = 0;
    std::vector<double> before(s.count());
    for (int step = 0; step < 400; ++step) {
      for (int i = 0; i < s.count(); ++i) before[i] = s.z(i);
      s.update(3);
      for (int i = 0; i < s.count(); ++i) {
        EXPECT_LE(s.z(i), c.config.limit);
        EXPECT_GT(s.z(i), c.config.limit - c.config.span - 1e-9);
        if (s.z(i) < before[i]) {
          ++wraps;
          EXPECT_GE(std::abs(s.x(i)), c.config.nearX);
          EXPECT_LE(std::abs(s.x(i)), c.config.farX);
        }
      }
    }
    // Each item comes round once per span of travel (3 a step, times the parallax).
    const double travel = 400 * 3 * c.config.parallax;
    EXPECT_NEAR(wraps, c.config.count * travel / c.config.span, c.config.count);
    // Both parts of an item stand at its place, the second part lifted above the first.
    const gfx::Mat4 low = s.mesh(0).matrixAt(0), high = s.mesh(1).matrixAt(0);
    EXPECT_GT(high.m[13], low.m[13]);
  }
}

TEST(Motes, StayInTheirBoxWhateverTheyDo) {
  gfx::Scene scene;
  WorldRandom rnd(8);
  const MotesConfig cfg{300, 40, 1, 9, 100, 8, 0xFFFFFF, 0.5, 2, 0.6, 1};
  Motes m(scene, cfg, rnd);
  for (int k = 0; k < 600; ++k) m.update(1.0 / 60, 0.7, k / 60.0, 0.8, k % 120 < 60 ? 6 : 0);
  const auto& pos = *m.points().geometry->attribute("position");
  for (int i = 0; i < pos.count(); ++i) {
    const gfx::Vec3 p = pos.vec3(i);
    EXPECT_GE(p.y, cfg.yMin - 1e-4);
    EXPECT_LE(p.y, cfg.yMax + 1e-4);
    EXPECT_LE(p.z, cfg.nearZ + 1e-4);
    EXPECT_GE(p.z, cfg.nearZ - cfg.depth - 1e-4);
  }
  EXPECT_FLOAT_EQ(m.points().material->opacity, 0.8f);
}

TEST(CurvingRoad, BendsAheadAndNeverAtTheCamera) {
  gfx::Scene scene;
  WorldRandom rnd(1);
  const RoadCurve curve{0.8, 0.0085, 0.0036, 0.9};
  CurvingRoad road(scene, curve, 0x202020, 0x806040, {}, rnd);
  EXPECT_DOUBLE_EQ(road.turn(), 0);
  EXPECT_DOUBLE_EQ(road.bend(-100), 0);
  EXPECT_DOUBLE_EQ(road.heading(0), 0);
}

TEST(Quadruped, StandsOnItsHoovesHiddenUntilShown) {
  gfx::Scene scene;
  for (double graze : {0.0, 1.0}) {
    auto deer = quadruped(scene, gfx::Material::standard({1, 1, 1}), 1, graze);
    EXPECT_FALSE(deer->visible);
    EXPECT_EQ(deer->children().size(), 7u);  // body, neck, head, four legs
  }
}

TEST(MergeParts, PartsSharingAMaterialBecomeOneMeshInPlace) {
  auto stone = gfx::Material::standard(gfx::Color{1, 1, 1});
  auto glow = gfx::Material::standard(gfx::Color{1, 0, 0});
  gfx::Object3D g;
  addPart(g, gfx::geometry::box(1, 1, 1), stone, {0, 0.5f, 0});
  addPart(g, gfx::geometry::box(1, 1, 1), stone, {10, 0.5f, 0});
  addPart(g, gfx::geometry::box(1, 1, 1), glow, {0, 3, 0});
  auto inner = gfx::makeGroup();  // a moving part stays its own group
  addPart(*inner, gfx::geometry::box(1, 1, 1), stone, {});
  g.add(inner);
  mergeParts(g);
  ASSERT_EQ(g.children().size(), 3u);  // the glow, the group and the merged stone
  int stones = 0;
  for (const auto& c : g.children()) {
    auto* m = dynamic_cast<gfx::Mesh*>(c.get());
    if (!m || m->material != stone) continue;
    ++stones;
    EXPECT_EQ(m->geometry->vertexCount(), 48);  // two boxes of 24
    // The second box was baked at its place: some vertex lies beyond x 9.
    const gfx::BufferAttribute& pos = *m->geometry->attribute("position");
    float maxX = -1e9f;
    for (int v = 0; v < m->geometry->vertexCount(); ++v) maxX = std::max(maxX, pos.vec3(v).x);
    EXPECT_NEAR(maxX, 10.5f, 1e-5);
  }
  EXPECT_EQ(stones, 1);
  EXPECT_EQ(inner->children().size(), 1u);
}

}  // namespace
}  // namespace velqa::worlds::kit

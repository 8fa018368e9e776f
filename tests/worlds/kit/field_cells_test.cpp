// The kit's field patches: items merged into the patch they stand in, with their root, band and
// colour on every vertex; patches shown only when they reach into the layer's band of
// distances; a lower detail draws fewer items of each patch.
#include "worlds/kit/field_cells.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds::kit {
namespace {

std::vector<FieldItem> lineOfItems(int n, double spacing) {
  std::vector<FieldItem> items;
  for (int i = 0; i < n; ++i) {
    FieldItem it;
    it.matrix = gfx::Mat4::compose({float(-97.5 + spacing * i), 1, 2},
                                   gfx::Quat::fromEuler({0, 0.5f, 0}), {2, 2, 2});
    it.colour = {0.5f, 0.25f, float(i % 2)};
    it.band = float(i % 8);
    items.push_back(it);
  }
  return items;
}

TEST(FieldCells, ItemsAreMergedIntoTheirPatchWithRootBandAndColour) {
  gfx::Scene scene;
  FieldCells field(100, 25);
  const auto items = lineOfItems(40, 5);  // x from -97.5 to 97.5, all in the row z 0..25
  auto shape = gfx::geometry::box(1, 1, 1);
  const int layer =
      field.addLayer(scene, shape, gfx::Material::standard({1, 1, 1}), items, 0, 1000);
  EXPECT_EQ(field.itemCount(layer), 40);
  // Eight patches across x, one row: every patch of the row holds five items.
  ASSERT_EQ(field.patches(layer).size(), 8u);
  const int verts = shape->attribute("position")->count();
  for (const auto& mesh : field.patches(layer)) {
    const gfx::Geometry& g = *mesh->geometry;
    ASSERT_EQ(g.attributes.at("position").count(), 5 * verts);
    ASSERT_EQ(g.index.size(), 5 * shape->index.size());
    const auto& root = g.attributes.at("aRoot").data;
    const auto& pos = g.attributes.at("position").data;
    for (int v = 0; v < 5 * verts; ++v) {
      // Every vertex lies within the item's scaled box around its root, and carries scale 2.
      EXPECT_NEAR(pos[3 * v], root[4 * v], 1.8);
      EXPECT_NEAR(pos[3 * v + 1], root[4 * v + 1], 1.01);
      EXPECT_FLOAT_EQ(root[4 * v + 3], 2);
    }
    const auto& band = g.attributes.at("aBand").data;
    EXPECT_EQ(band.size(), size_t(5 * verts));
    EXPECT_EQ(g.attributes.at("color").data.size(), size_t(15 * verts));
  }
}

TEST(FieldCells, PatchesShowOnlyWithinTheirBandAndDetailThinsThem) {
  gfx::Scene scene;
  FieldCells field(100, 25);
  std::vector<FieldItem> grid;
  for (int x = 0; x < 40; ++x) {
    for (int z = 0; z < 40; ++z) {
      FieldItem it;
      it.matrix =
          gfx::Mat4::compose({float(-97.5 + 5 * x), 0, float(-97.5 + 5 * z)}, {}, {1, 1, 1});
      grid.push_back(it);
    }
  }
  auto shape = gfx::geometry::box(1, 1, 1);
  const int nearLayer =
      field.addLayer(scene, shape, gfx::Material::standard({1, 1, 1}), grid, 0, 30);
  const int farLayer =
      field.addLayer(scene, shape, gfx::Material::standard({1, 1, 1}), grid, 60, 1000);
  const struct {
    const char* name;
    gfx::Vec3 eye;
    double detail;
    int nearShown, farShown;
  } cases[] = {
      // At the centre: the four patches around the eye and the eight beside them reach within
      // 30 (their corners do); all but those twelve reach past 60.
      {"centre", {0, 2, 0}, 1, 12, 52},
      // In a corner: its own patch and the two beside it.
      {"corner", {-99, 2, -99}, 1, 3, 61},
      {"half detail", {0, 2, 0}, 0.5, 12, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    field.cull(c.eye, c.detail);
    EXPECT_EQ(field.shownPatches(nearLayer), c.nearShown);
    EXPECT_EQ(field.shownPatches(farLayer), c.farShown);
    // Each patch holds 25 items; half detail draws 13 of them (halves round up).
    EXPECT_EQ(field.drawnItems(nearLayer), c.nearShown * (c.detail < 1 ? 13 : 25));
    const auto& eye = field.patches(nearLayer).front()->material->uniforms.at("uFieldEye");
    EXPECT_FLOAT_EQ(eye.v[0], c.eye.x);
  }
}

}  // namespace
}  // namespace velqa::worlds::kit

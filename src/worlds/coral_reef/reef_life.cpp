#include "worlds/coral_reef/reef_life.h"

#include <cmath>
#include <vector>

#include "worlds/kit/scenery.h"

namespace velqa::worlds::coral_reef {

namespace geo = gfx::geometry;
using gfx::Vec3;
using kit::f32;
using kit::limb;

namespace {

gfx::GeometryPtr placed(gfx::GeometryPtr g, const Vec3& at, const gfx::Euler& turn = {},
                        const Vec3& size = {1, 1, 1}) {
  g->scale(size.x, size.y, size.z);
  g->applyMatrix(gfx::Mat4::compose(at, gfx::Quat::fromEuler(turn), {1, 1, 1}));
  return g;
}

}  // namespace

gfx::GeometryPtr seahorseShape() {
  std::vector<gfx::GeometryPtr> parts{
      // The tail curls forward under the body.
      limb({0.22f, 0.08f, 0}, {-0.25f, -0.12f, 0}, {-0.05f, 0.55f, 0}, 0.03, 0.1, 10, 6),
      limb({0.22f, 0.08f, 0}, {0.3f, 0.3f, 0}, {0.1f, 0.28f, 0}, 0.03, 0.02, 6, 5),
      // The trunk, its belly bulging forward, and the neck bending back to the head.
      limb({-0.05f, 0.55f, 0}, {0.22f, 0.95f, 0}, {0.0f, 1.3f, 0}, 0.12, 0.11, 10, 8),
      limb({0.0f, 1.3f, 0}, {-0.08f, 1.45f, 0}, {0.08f, 1.52f, 0}, 0.1, 0.11, 6, 8),
      // The long snout, the crown and the fin on the back.
      limb({0.1f, 1.52f, 0}, {0.3f, 1.5f, 0}, {0.48f, 1.42f, 0}, 0.07, 0.035, 6, 6),
      placed(geo::cone(0.06f, 0.2f, 5), {0.02f, 1.68f, 0}, {0, 0, 0.3f}),
      placed(geo::circle(0.18f, 8, 0, gfx::PI), {-0.12f, 0.95f, 0}, {0, 0, 1.9f}),
  };
  return geo::merge(parts);
}

gfx::GeometryPtr starfishShape() {
  std::vector<gfx::GeometryPtr> parts{
      placed(geo::cylinder(0.28f, 0.32f, 0.14f, 10), {0, 0.07f, 0})};
  for (int k = 0; k < 5; ++k) {
    const float a = f32(k * 2 * gfx::PI / 5);
    // An arm: a flattened cone lying along its direction, thick at the centre.
    parts.push_back(placed(geo::cone(0.22f, 1, 6), {0.5f * std::cos(a), 0.06f, -0.5f * std::sin(a)},
                           {0, a, -gfx::PI / 2}, {0.45f, 1, 1}));
  }
  return geo::merge(parts);
}

gfx::GeometryPtr crabShape() {
  std::vector<gfx::GeometryPtr> parts{
      placed(geo::sphere(0.6f, 12, 8), {0, 0.45f, 0}, {}, {1, 0.45f, 0.75f})};
  // Three legs a side, bent: up and out, then down to the sand.
  for (int side = -1; side <= 1; side += 2)
    for (int k = 0; k < 3; ++k) {
      const float z = f32(-0.3 + k * 0.25), x = f32(side * 0.5);
      parts.push_back(limb({x, 0.4f, z}, {f32(side * 1.0), 0.75f, z * 1.2f},
                           {f32(side * 1.15), 0, z * 1.4f}, 0.06, 0.035, 6, 5));
    }
  // The claws, raised in front, and the eyes on their stalks.
  for (int side = -1; side <= 1; side += 2) {
    const float x = f32(side * 0.42);
    parts.push_back(
        limb({x, 0.45f, 0.35f}, {x * 1.5f, 0.6f, 0.7f}, {x * 1.2f, 0.75f, 0.9f}, 0.07, 0.09, 6, 5));
    parts.push_back(
        placed(geo::sphere(0.2f, 8, 6), {x * 1.2f, 0.8f, 1.02f}, {}, {0.8f, 0.7f, 1.2f}));
    parts.push_back(limb({side * 0.15f, 0.6f, 0.4f}, {side * 0.17f, 0.75f, 0.45f},
                         {side * 0.2f, 0.85f, 0.45f}, 0.025, 0.025, 3, 4));
    parts.push_back(placed(geo::sphere(0.06f, 6, 4), {side * 0.2f, 0.88f, 0.45f}));
  }
  return geo::merge(parts);
}

}  // namespace velqa::worlds::coral_reef

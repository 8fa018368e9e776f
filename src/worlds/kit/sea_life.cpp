#include "worlds/kit/sea_life.h"

#include <cmath>
#include <vector>

#include "gfx/geometry.h"
#include "worlds/kit/scenery.h"

namespace velqa::worlds::kit {

namespace geo = gfx::geometry;
using gfx::Vec2;

namespace {

// A body of unit length along x from the nose (-0.5) to the tail stock (+0.5), its radius at
// each step of the profile (a share of the length).
gfx::GeometryPtr spindle(const std::vector<float>& radii) {
  std::vector<Vec2> profile;
  const int n = static_cast<int>(radii.size());
  for (int k = 0; k < n; ++k) profile.push_back({radii[k], static_cast<float>(k) / (n - 1)});
  auto g = geo::lathe(profile, 14);
  g->rotateZ(-gfx::PI / 2);  // the lathe's axis (y) onto x, the nose at the origin
  g->translate(-0.5f, 0, 0);
  return g;
}

// A flattened sphere: fins and flukes.
gfx::GeometryPtr fin(float length, float thickness, float width) {
  auto g = geo::sphere(1, 12, 8);
  g->scale(length, thickness, width);
  return g;
}

Swimmer assemble(gfx::Object3D& parent, std::shared_ptr<gfx::Material> skin, double length,
                 gfx::GeometryPtr body, float finLen, float finDrop, float flukeSpan) {
  Swimmer s;
  s.group = gfx::makeGroup();
  addPart(*s.group, std::move(body), skin, {});
  // Pectoral fins sweep back and down from the front third.
  for (int side = -1; side <= 1; side += 2) {
    const double sweep = 0.9;  // out and back: the fin's long axis is (cos, 0, side x sin)
    addPart(*s.group, fin(finLen, 0.012f, finLen * 0.25f), skin,
            {f32(-0.22 + finLen * std::cos(sweep)), -finDrop,
             f32(side * (0.07 + finLen * std::sin(sweep)))},
            {0, f32(-side * sweep), 0});
  }
  // The flukes: two swept lobes either side of the tail stock, on a pivot that beats.
  s.tail = gfx::makeGroup();
  s.tail->position = {0.47f, 0, 0};
  for (int side = -1; side <= 1; side += 2)
    addPart(*s.tail, fin(0.07f, 0.008f, flukeSpan * 0.5f), skin,
            {0.05f, 0, f32(side * flukeSpan * 0.42)}, {0, f32(side * 0.55), 0});
  s.group->add(s.tail);
  const float l = f32(length);
  s.group->scale = {l, l, l};
  s.group->visible = false;
  parent.add(s.group);
  return s;
}

}  // namespace

Swimmer whale(gfx::Object3D& parent, std::shared_ptr<gfx::Material> skin, double length) {
  // Blunt head, deep chest, a long taper to a slender tail stock.
  auto body = spindle({0.0f, 0.05f, 0.085f, 0.1f, 0.108f, 0.11f, 0.105f, 0.095f, 0.08f, 0.062f,
                       0.045f, 0.03f, 0.02f, 0.014f});
  body->scale(1, 0.9f, 1);
  return assemble(parent, std::move(skin), length, std::move(body), 0.16f, 0.07f, 0.3f);
}

Swimmer dolphin(gfx::Object3D& parent, std::shared_ptr<gfx::Material> skin, double length) {
  // A beak, the rounded melon behind it, a slim body.
  auto body = spindle({0.0f, 0.018f, 0.022f, 0.05f, 0.075f, 0.085f, 0.085f, 0.078f, 0.066f, 0.05f,
                       0.034f, 0.022f, 0.014f});
  Swimmer s = assemble(parent, skin, length, std::move(body), 0.09f, 0.05f, 0.24f);
  // The dorsal fin, swept back.
  auto dorsal = geo::cone(0.06f, 0.14f, 4);
  dorsal->scale(1, 1, 0.2f);
  addPart(*s.group, std::move(dorsal), std::move(skin), {0.04f, 0.12f, 0}, {0, 0, -0.5f});
  return s;
}

void swim(Swimmer& s, const gfx::Vec3& at, double heading, double pitch, double t, double rate,
          double beat) {
  s.group->position = at;
  s.group->rotation = {0, f32(heading), f32(-pitch)};
  s.tail->rotation.z = f32(beat * std::sin(t * rate * 2 * gfx::PI));
}

}  // namespace velqa::worlds::kit

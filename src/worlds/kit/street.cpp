/*
 * Builds a street in the scene once, then moves it past the camera each frame. Items keep a
 * straight-line x and a depth z that grows with travel and wraps back; the bend at that depth is
 * added only when they are placed. Lamps take two steps, scroll() for the depths and then place()
 * for each lamp, while the road and the traffic do both in one update().
 */
#include "worlds/kit/street.h"

#include <cmath>

#include "gfx/geometry.h"
#include "worlds/pools.h"
#include "worlds/textures.h"

namespace velqa::worlds::kit {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;

namespace {

float f(double v) {
  return static_cast<float>(v);
}
int sideOf(int i) {
  return i % 2 == 0 ? -1 : 1;
}

}  // namespace

StreetRoad::StreetRoad(gfx::Scene& scene, StreetRoadConfig config) : cfg_(config) {
  std::vector<gfx::Vec3> left, right;
  for (int row = 0; row < cfg_.rows; ++row) {
    // Row 0 lies at nearZ and the last at nearZ - length (20 to -544 by default), so rows must be
    // at least 2.
    const float z = f(cfg_.nearZ - static_cast<double>(row) / (cfg_.rows - 1) * cfg_.length);
    rowZ_.push_back(z);
    left.push_back({f(-cfg_.halfWidth), 0, z});
    right.push_back({f(cfg_.halfWidth), 0, z});
  }
  auto roadMat = Material::standard(Color::hex(cfg_.colour), cfg_.roughness, cfg_.metalness);
  roadMat->side = gfx::Side::Double;
  roadMat->mirrorSurface = true;
  road_ = gfx::makeMesh(geo::ribbon(left, right), roadMat);
  road_->frustumCulled = false;
  scene.add(road_);
  auto groundMat = Material::standard(Color::hex(cfg_.groundColour), 0.95f);
  groundMat->mirrorSurface = true;
  auto ground = gfx::makeMesh(geo::plane(120, f(cfg_.length + 40)), groundMat);
  ground->rotation.x = -gfx::PI / 2;
  // Its near edge meets the road's at nearZ and its far edge runs 40 past the road's; the small
  // drop keeps the two surfaces from fighting over depth.
  ground->position = {0, -0.05f, f(cfg_.nearZ - (cfg_.length + 40) / 2)};
  scene.add(ground);
  auto dashMat = Material::basic(Color::hex(0xFFF2CC), 1);
  dashMesh_ = std::make_shared<gfx::InstancedMesh>(geo::box(0.25f, 0.02f, 3), dashMat, cfg_.dashes);
  // 40 dashes at 12.6 fill the loop of 504, so a wrapped dash keeps the spacing; change these
  // three together.
  for (int i = 0; i < cfg_.dashes; ++i) dashes_.push_back(-i * cfg_.dashSpacing);
  scene.add(dashMesh_);
}

void StreetRoad::update(double move, const BendFn& bend, const BendFn& heading) {
  gfx::BufferAttribute& pos = *road_->geometry->attribute("position");
  for (int row = 0; row < cfg_.rows; ++row) {
    const float b = f(bend(rowZ_[row]));
    // Each row holds a left and a right vertex of three floats, so their x values sit at offsets 0
    // and 3 of its six; y and z stay as built.
    pos.data[row * 6] = f(-cfg_.halfWidth) + b;
    pos.data[row * 6 + 3] = f(cfg_.halfWidth) + b;
  }
  pos.needsUpdate();
  road_->geometry->invalidateBounds();
  for (int i = 0; i < cfg_.dashes; ++i) {
    scrollZ(dashes_[i], move, 8, cfg_.loop);
    const double z = dashes_[i];
    dashMesh_->setTransformAt(i, {f(bend(z)), 0.02f, f(z)}, {0, f(heading(z)), 0}, {1, 1, 1});
  }
}

StreetLamps::StreetLamps(gfx::Scene& scene, StreetLampsConfig config) : cfg_(config) {
  const gfx::TexturePtr glow = glowTexture();
  auto poolGeometry = geo::circle(2.6f, 20);
  // Slim posts under the lamps, and each lamp's streak in the wet road.
  posts_ = std::make_shared<gfx::InstancedMesh>(
      geo::cylinder(0.07f, 0.11f, 5.1f, 6), Material::standard(Color::hex(0x1C1F26), 0.6f, 0.7f),
      cfg_.count);
  for (int i = 0; i < cfg_.count; ++i) {
    x_.push_back(sideOf(i) * cfg_.x);
    // Integer division pairs the lamps: 0 and 1 stand at z 0, 2 and 3 at -33.6.
    z_.push_back(-(i / 2) * cfg_.spacing);
    tag_.push_back(0);
    Lamp l;
    l.glow = gfx::makeSprite(Material::sprite(glow, Color::hex(cfg_.colour), 0.9f), 1.6f, 1.6f);
    // Each lamp needs its own material because place() sets opacity per lamp; the geometry can be
    // shared.
    auto poolMat = Material::basic(Color::hex(0x33415F), 0.4f);
    poolMat->transparent = true;
    poolMat->blending = gfx::Blending::Additive;
    poolMat->depthWrite = false;
    // The pool fades out toward its rim, as light does.
    poolMat->map = glow;
    l.pool = gfx::makeMesh(poolGeometry, poolMat);
    l.pool->rotation.x = -gfx::PI / 2;
    auto reflMat = Material::sprite(glow, Color::hex(cfg_.colour), 0);
    reflMat->mirrored = true;
    l.reflection = gfx::makeSprite(reflMat, 1.4f, 5.5f);
    scene.add(l.glow);
    scene.add(l.pool);
    scene.add(l.reflection);
    lamps_.push_back(l);
  }
  scene.add(posts_);
}

void StreetLamps::scroll(double move, int tagOnWrap) {
  for (int i = 0; i < cfg_.count; ++i) {
    // The tag changes only on a wrap, so a lamp still on its way past keeps the one it had.
    if (scrollZ(z_[i], move, 10, cfg_.loop)) tag_[i] = tagOnWrap;
  }
}

void StreetLamps::place(int i, bool show, double bend, double glow, double darkness, double rain) {
  const double x = x_[i] + bend, z = z_[i];
  Lamp& o = lamps_[i];
  o.glow->visible = o.pool->visible = o.reflection->visible = show;
  o.glow->position = {f(x), 5.2f, f(z)};
  o.pool->position = {f(x), 0.01f, f(z)};
  o.reflection->position = {f(x * 0.97), -4.2f, f(z)};
  o.glow->material->opacity = f(glow);
  o.pool->material->opacity = f(0.4 * darkness);
  // Follows the lamp's own opacity: at glow 0.9 it is about 0.12 on a dry road and 0.41 in full
  // rain.
  o.reflection->material->opacity = f(o.glow->material->opacity * 0.45 * (0.3 + rain * 0.7));
  const float post = show ? 1.0f : 0.001f;
  // The posts share one instanced mesh, so a single post is hidden by shrinking it and sinking it
  // to -50; 2.55 is half its height, which puts its foot on the ground.
  posts_->setTransformAt(i, {f(x), show ? 2.55f : -50.0f, f(z)}, {}, {post, post, post});
}

Traffic::Traffic(gfx::Scene& scene, TrafficConfig config, WorldRandom& random) : cfg_(config) {
  const gfx::TexturePtr glow = glowTexture();
  auto bodyGeometry = geo::box(1.9f, 1.1f, 4.4f);
  for (int i = 0; i < cfg_.cars; ++i) {
    Car c;
    c.oncoming = i % 2 == 0;
    c.laneX = c.oncoming ? -cfg_.laneX : cfg_.laneX;
    c.speed = c.oncoming ? 16 + random() * 8 : 7 + random() * 6;
    c.z = -20 - i * cfg_.spacing;
    c.group = gfx::makeGroup();
    auto body = gfx::makeMesh(bodyGeometry, Material::standard(Color::hex(0x12141C), 0.4f, 0.8f));
    body->position.y = 0.55f;
    c.group->add(body);
    const uint32_t lightColor = c.oncoming ? 0xFFF4D6 : 0xFF3526;
    const float size = c.oncoming ? 1.5f : 1.0f;
    for (float x : {-0.7f, 0.7f}) {
      auto light = gfx::makeSprite(Material::sprite(glow, Color::hex(lightColor), 1), size, size);
      // Just beyond the body's +z end at 2.2, which is the front of an oncoming car and the rear
      // of the others.
      light->position = {x, 0.75f, 2.25f};
      c.group->add(light);
    }
    scene.add(c.group);
    cars_.push_back(c);
  }
}

void Traffic::update(double dt, double speed, const BendFn& bend, const BendFn& heading) {
  for (Car& c : cars_) {
    // z grows for both kinds, so one wrap test serves them; the travel speed is added only for
    // oncoming cars.
    c.z += (c.oncoming ? speed + c.speed : c.speed) * dt;
    // With a loop of 504 a car steps back 453.6, so one at 12.5 reappears at -441.1, still over
    // the default road.
    if (c.z > 12) c.z -= cfg_.loop * 0.9;
    c.group->position = {f(c.laneX + bend(c.z)), 0, f(c.z)};
    c.group->rotation.y = f(heading(c.z));
  }
}

}  // namespace velqa::worlds::kit

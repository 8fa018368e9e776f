#include "worlds/lost_valley/lost_valley.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace lost_valley;
using kit::addPart;
using kit::f32;

DinosWorld::Beast DinosWorld::makeBeast(Kind kind, double length, double neck, double tail,
                                        double height, uint32_t hide) {
  using gfx::Vec3;
  auto g = gfx::makeGroup();
  auto skin = Material::standard(Color::hex(hide), 0.85f);
  const double ht = height, front = -length * 0.42, back = length * 0.4;
  const bool biped = kind == Kind::Theropod;
  // A theropod leans forward over its two legs; the others stand level on four.
  auto body =
      addPart(*g, geo::sphere(0.5f, 16, 12), skin, {0, f32(ht), 0}, {f32(biped ? 0.18 : 0), 0, 0});
  body->scale = {f32(length * 0.42), f32(ht * 0.62), f32(length)};
  // The neck rises from the shoulders in one smooth curve and carries the head forward; a
  // sauropod's sweeps high, a theropod's is a short thick S, a ceratops' hardly shows.
  const Vec3 shoulder{0, f32(ht * 1.08), f32(front * 0.85)};
  const double rise = kind == Kind::Sauropod ? 0.9 : 0.55;
  const Vec3 bend{0, f32(ht + neck * rise * 0.85), f32(front - neck * 0.12)};
  const Vec3 nape{0, f32(ht + neck * rise), f32(front - neck * 0.55)};
  addPart(*g, kit::limb(shoulder, bend, nape, ht * 0.3, ht * (biped ? 0.16 : 0.09), 12, 10), skin,
          {});
  const double head = kind == Kind::Sauropod ? 0.13 : (biped ? 0.26 : 0.24);
  auto skull = addPart(*g, geo::sphere(f32(ht * head), 12, 8), skin,
                       {0, nape.y, f32(nape.z - ht * head * 0.6)}, {0.15f, 0, 0});
  skull->scale.z = 1.7f;
  if (biped) {
    // Jaws, and the small arms.
    addPart(*g, geo::box(f32(ht * 0.3), f32(ht * 0.08), f32(ht * 0.55)), skin,
            {0, f32(nape.y - ht * 0.16), f32(nape.z - ht * 0.32)}, {0.3f, 0, 0});
    for (int side = -1; side <= 1; side += 2)
      addPart(*g,
              kit::limb({f32(side * ht * 0.2), f32(ht * 1.0), f32(front * 0.7)},
                        {f32(side * ht * 0.24), f32(ht * 0.8), f32(front * 0.95)},
                        {f32(side * ht * 0.2), f32(ht * 0.82), f32(front * 1.1)}, ht * 0.06,
                        ht * 0.03, 4, 6),
              skin, {});
  }
  if (kind == Kind::Ceratops) {
    // The bony frill behind the head and the three horns.
    auto frill = addPart(*g, geo::circle(f32(ht * 0.5), 14), skin,
                         {0, f32(nape.y + ht * 0.1), f32(nape.z + ht * 0.05)}, {-0.5f, 0, 0});
    frill->material = Material::standard(Color::hex(hide).lerp(Color::hex(0xB8683A), 0.5f), 0.8f);
    frill->material->side = gfx::Side::Double;
    const Vec3 brow{0, f32(nape.y + ht * 0.08), f32(nape.z - ht * 0.35)};
    for (int k = -1; k <= 1; ++k) {
      const double len = k ? ht * 0.45 : ht * 0.25;
      addPart(*g,
              kit::limb({f32(k * ht * 0.12 + brow.x), brow.y, brow.z},
                        {f32(k * ht * 0.14), f32(brow.y + len * 0.5), f32(brow.z - len * 0.3)},
                        {f32(k * ht * 0.15), f32(brow.y + len * 0.7), f32(brow.z - len)}, ht * 0.06,
                        ht * 0.005, 5, 6),
              Material::standard(Color::hex(0xE8DCC0), 0.6f), {});
    }
  }
  // The tail sweeps back and down, tapering to a point.
  addPart(
      *g,
      kit::limb({0, f32(ht * 1.02), f32(back * 0.8)},
                {0, f32(ht * (biped ? 1.05 : 0.85)), f32(back + tail * 0.45)},
                {0, f32(ht * (biped ? 0.9 : 0.35)), f32(back + tail)}, ht * 0.26, ht * 0.02, 12, 8),
      skin, {});
  // Pillar legs, thicker at the top; a biped stands on two strong ones.
  const int legs = biped ? 2 : 4;
  for (int k = 0; k < legs; ++k) {
    const float side = f32((k % 2 ? 1 : -1) * length * 0.17);
    const float along = biped ? f32(length * 0.1) : f32((k < 2 ? -1 : 1) * length * 0.27);
    const double thick = biped ? 0.16 : 0.13;
    addPart(*g,
            kit::limb({side, f32(ht * 1.0), along}, {side, f32(ht * 0.5), f32(along + ht * 0.05)},
                      {side, 0, along}, ht * thick * 1.4, ht * thick * 0.85, 4, 8),
            skin, {});
  }
  scene->add(g);
  return {g, 0, 0, 0};
}

DinosWorld::DinosWorld()
    : kit::JourneyWorld(
          kit::Travel{5, 14}, kit::WaveSpec{150, 15, 300, 0.5}, kit::PieceSpec{50, 9, 260},
          kit::DropSpec{2.2, 2}, 3, kit::LookSpec{0.55, 0.6, 0.3},
          kit::SkySpec{0x160E1E, 0x5A3A4A, 1.0, 0xFFB080, 0.7, 0.0055, 240, 0.72, false},
          0x2A2218) {
  look_.beatLift = 0.42;  // the bright valley sky needs a stronger lift to show the beat
  rigConfig.dirPos = {-40, 18, -120};
  // A large, low sun over the valley.
  rigConfig.celestial = CelestialConfig{.sunX = -50, .z = -260, .sunScale = 2.4};
  rigConfig.lightning = JourneyConfig::Lightning{.bolts = true, .bolt = {.cloudY = 65}};
}

gfx::ObjectPtr DinosWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 8) {
    case 0:  // cycad: a stout trunk with a crown of glowing fronds
      addPart(*g, geo::cylinder(0.5f, 0.7f, 2.5f, 8), m.body, {0, 1.25f, 0});
      for (int k = 0; k < 6; ++k)
        addPart(*g, geo::cone(0.35f, 2.6f, 4), m.glow, {0, 2.8f, 0}, {1.1f, f32(k * 1.05), 0});
      break;
    case 1:  // egg nest
      addPart(*g, geo::torus(1.3f, 0.45f, 8, 16), m.body, {0, 0.3f, 0}, {gfx::PI / 2, 0, 0});
      for (int k = 0; k < 4; ++k) {
        auto egg = addPart(*g, geo::sphere(0.4f, 10, 8), m.glow,
                           {f32(k % 2 - 0.5), 0.5f, f32(k / 2 - 0.5)});
        egg->scale.y = 1.35f;
      }
      break;
    case 2:  // hot pool
      addPart(*g, geo::circle(2.2f, 20), m.glow, {0, 0.08f, 0}, {-gfx::PI / 2, 0, 0});
      addPart(*g, geo::torus(2.3f, 0.3f, 6, 20), m.body, {0, 0.1f, 0}, {gfx::PI / 2, 0, 0});
      break;
    case 3:  // horsetails
      for (int k = 0; k < 7; ++k)
        addPart(*g, geo::cylinder(0.08f, 0.12f, f32(2 + k % 3), 5), m.glow,
                {f32(k * 0.35 - 1), f32(1 + k % 3 * 0.5), 0});
      break;
    case 4:  // amber in rock
      addPart(*g, geo::dodecahedron(1.5f), m.body, {0, 1.2f, 0});
      addPart(*g, geo::octahedron(0.7f), m.glow, {0.6f, 1.6f, 1.1f});
      break;
    case 5:  // a rib-cage skeleton
      for (int k = 0; k < 6; ++k)
        addPart(*g, geo::torus(1.3f - k * 0.1f, 0.09f, 5, 14, gfx::PI), m.glow,
                {0, 0.1f, f32(k * 0.6 - 1.5)});
      break;
    case 6:  // tar pit and geyser vent
      addPart(*g, geo::circle(2, 16), m.body, {0, 0.06f, 0}, {-gfx::PI / 2, 0, 0});
      addPart(*g, geo::cylinder(0.2f, 0.6f, 3.5f, 8, 1, true), m.glow, {0, 1.75f, 0});
      break;
    default:  // fan palm with a dragonfly reed
      addPart(*g, geo::cylinder(0.25f, 0.35f, 4, 6), m.body, {0, 2, 0});
      addPart(*g, geo::circle(1.8f, 10, 0, gfx::PI), m.glow, {0, 4.2f, 0});
  }
  return g;
}

std::vector<std::function<void()>> DinosWorld::scenery() {
  return {[this] {
            kit::addGround(*scene, 0x34482A);
            // The marsh along the right, and ferns scattered over the valley floor.
            addPart(*scene, geo::plane(60, 500), kit::additive({0.1f, 0.22f, 0.18f}, 0.5),
                    {48, 0.05f, -200}, {-gfx::PI / 2, 0, 0});
            ferns_ =
                scatter({{geo::cone(1.4f, 2.2f, 6), Material::standard(Color::hex(0x2E5A22)), 1.1}},
                        {140, 5, 90, 300, 15, 0.6, 1.8});
            // The volcano on the horizon, its crater glowing and smoking.
            addPart(*scene, jitterGeometry(geo::cylinder(12, 95, 85, 24, 4, true), 2.5),
                    Material::standard(Color::hex(0x3A2A2C)), {80, 42, -250});
            crater_ = addPart(*scene, geo::sphere(12, 12, 8), kit::additive({1, 0.35f, 0.1f}, 0.8),
                              {80, 84, -250});
            for (int k = 0; k < 6; ++k) {
              auto s = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0x6A5A60), 0.35f),
                                       40, 40);
              scene->add(s);
              smoke_.push_back(s);
            }
          },
          [this] {
            for (int k = 0; k < HERD; ++k) {
              beasts_.push_back(makeBeast(Kind::Sauropod, 9, 12, 10, 4.5, 0x6A6A58));
              beasts_.back().x = -22 - k * 7;
              beasts_.back().z = -40 - k * 26;
              beasts_.back().pace = 2.5;
            }
            beasts_.push_back(makeBeast(Kind::Theropod, 5, 2.5, 5, 3.2, 0x5A3A26));  // the theropod
            beasts_.back().x = 26;
            beasts_.back().z = -90;
            beasts_.back().pace = 1;
            beasts_.push_back(
                makeBeast(Kind::Ceratops, 6, 1.2, 2.5, 2.2, 0x5E5048));  // the triceratops
            beasts_.back().x = 34;
            beasts_.back().z = -150;
            for (int k = 0; k < PTEROSAURS; ++k)
              pterosaurs_.push_back(kit::flyer(
                  *scene, {.wingW = 3.2, .wingH = 1.3, .bodyLen = 2.4, .color = 0x3A2A30}, random(),
                  0.2));
            fireflies_ = motes({200, 80, 0.5, 10, 130});
            roarRing_ = addPart(*scene, geo::ring(0.9f, 1, 64), kit::additive({1, 0.55f, 0.25f}, 0),
                                {0, 0.15f, 0}, {-gfx::PI / 2, 0, 0});
            meteor_ = std::make_unique<StreakPool>(
                *scene, StreakConfig{.count = 1, .life = 3, .trail = 0.35, .color = 0xFFE2B0});
          }};
}

void DinosWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  const WorldEnvelopes& env = ctx.env;
  thump.update(env.lowHit, env.kickHit, dt);
  const double jolt = thump.value * 0.25 * std::sin(t * 60);
  camera->position = {0, f32(2.6 + jolt), 6};
  camera->lookAt({0, f32(4 + jolt * 0.5), -40});
  ferns_->update(move);
  fireflies_->update(dt, move * 0.4, t, sky.darkness * 0.9);
  // The animals walk forward slower than we do, so they slip back and come round again.
  for (size_t k = 0; k < beasts_.size(); ++k) {
    Beast& b = beasts_[k];
    scrollZ(b.z, move - b.pace * dt, 20, 170);
    b.group->position = {f32(b.x), f32(std::abs(std::sin(t * 2 + k)) * 0.2 + thump.value * 0.3),
                         f32(b.z)};
  }
  // The roar: a ring of light runs out over the ground from the theropod.
  const double roar = drops.a();
  const Beast& rex = beasts_[HERD];
  roarRing_->position = {rex.group->position.x, 0.15f, rex.group->position.z};
  const float reach = f32(4 + (1 - roar) * 90);
  roarRing_->scale = {reach, reach, 1};
  roarRing_->material->opacity = f32(roar * 0.9);
  extraFlash = 0.5 * roar + 0.12 * ctx.frame.bass;
  // Pterosaurs circle; on the second drop they dive past the camera.
  const double dive = drops.b();
  for (int k = 0; k < PTEROSAURS; ++k) {
    const double a = t * 0.3 + k * 1.26;
    const double y = 30 + k * 4 - dive * (26 + k * 3);
    kit::fly(pterosaurs_[k],
             {f32(std::cos(a) * (40 - dive * 25)), f32(y), f32(-90 + std::sin(a) * 30 + dive * 60)},
             -a, t, 3, 0.4);
  }
  // The volcano smokes and glows.
  for (size_t k = 0; k < smoke_.size(); ++k) {
    const double p = std::fmod(t * 0.05 + k / 6.0, 1.0);
    smoke_[k]->position = {f32(80 + p * 30), f32(90 + p * 90), -255};
    smoke_[k]->scale = {f32(30 + p * 60), f32(30 + p * 60), 1};
    smoke_[k]->material->opacity = f32(0.4 * (1 - p));
  }
  crater_->material->opacity = f32(0.5 + 0.3 * env.bassGlow + 0.2 * thump.value);
  // A meteor on section changes.
  if (passerStarted) meteor_->fire(-120, 120, -220, 80, -22);
  meteor_->update(dt);
}

}  // namespace velqa::worlds

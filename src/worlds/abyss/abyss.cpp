/*
 * Builds an undersea scene once and then moves it from time and music. The constructor hands the
 * kit its tuning, makePiece shapes the creatures, and scenery returns two build steps that fill
 * the members. journey uses those members without null checks, so both steps must have run before
 * it. It also stores the clock in t_, from which pieceBob takes its sway.
 */
#include "worlds/abyss/abyss.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace abyss;
using kit::addPart;
using kit::f32;

OceanWorld::OceanWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {5 * 0.8, 14 * 0.8},  // the creatures scroll at 0.8 x the glide
          .wave = {120, 13, 240, 0.5},
          .pieces = {55, 8, 300, 20},
          .drops = {2.8, 6},
          .passerSec = WHALE_SEC,
          .look = {0.7, 0.3, 0.3},
          .bodyTint = 0x0A1A24,
          .own =
              kit::OwnSkySpec{0x06283C, 0.3, 0.018, 0x2A5A78, 0.9, 0xBFE8FF, 1.2, {0, 100, 0}}}) {}

gfx::ObjectPtr OceanWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // The shape repeats every eight pieces, so 3 and 11 are both a nautilus.
  switch (i % 8) {
    case 0:  // jellyfish: a glowing bell with trailing tentacles
      addPart(*g, geo::sphere(1.6f, 16, 8, 0, 2 * gfx::PI, 0, gfx::PI / 2), m.glow, {0, 0, 0});
      // k is taken as radians: the tentacles stand 1 rad apart at 0 to 5, and a slightly wider gap
      // of about 1.28 rad closes the ring.
      for (int k = 0; k < 6; ++k)
        addPart(*g, geo::cylinder(0.04f, 0.02f, 3.5f), m.glow,
                {f32(std::cos(k) * 0.9), -1.8f, f32(std::sin(k) * 0.9)});
      break;
    case 1:  // anglerfish with a glowing lure
      addPart(*g, geo::sphere(1.4f, 12, 10), m.body, {});
      addPart(*g, geo::cylinder(0.05f, 0.05f, 1.6f), m.body, {0, 1.6f, 0.8f}, {0.6f, 0, 0});
      addPart(*g, geo::sphere(0.3f, 8, 6), m.glow, {0, 2.3f, 1.5f});
      break;
    case 2:  // octopus: a head and curling arms
      addPart(*g, geo::sphere(1.2f, 12, 10), m.glow, {0, 1, 0});
      // 0.785 is close to PI / 4, so the eight arms share a full turn evenly.
      for (int k = 0; k < 8; ++k)
        addPart(*g, geo::torus(0.8f, 0.12f, 6, 12, 3), m.body, {0, -0.4f, 0},
                {gfx::PI / 2, f32(k * 0.785), 0});
      break;
    case 3:  // nautilus shell
      addPart(*g, geo::torus(1.2f, 0.55f, 10, 24, 5.4f), m.glow, {}, {0, gfx::PI / 2, 0});
      addPart(*g, geo::sphere(0.7f, 10, 8), m.body, {0, 0, 0.4f});
      break;
    case 4:  // squid: a long mantle and fins
      addPart(*g, geo::cone(0.7f, 4, 10), m.glow, {0, 1, 0});
      addPart(*g, geo::plane(2.2f, 1), m.body, {0, 2.6f, 0});
      break;
    case 5:  // ray
      addPart(*g, geo::circle(2, 4), m.glow, {}, {-gfx::PI / 2, 0, gfx::PI / 4});
      addPart(*g, geo::cylinder(0.05f, 0.02f, 3), m.body, {0, 0, 2}, {gfx::PI / 2, 0, 0});
      break;
    case 6:  // a bead chain of glowing siphonophores
      for (int k = 0; k < 7; ++k)
        addPart(*g, geo::sphere(0.35f, 8, 6), m.glow, {0, f32(-k * 0.8), 0});
      break;
    default:  // silver fish school
      // Two rows of three, each fish 0.3 farther along z than the last. For k = 4, k % 3 - 1 gives
      // x 0, the integer division k / 3 gives row 1 at y 0.8, and z is 1.2.
      for (int k = 0; k < 6; ++k)
        addPart(*g, geo::cone(0.3f, 1.2f, 5), m.glow,
                {f32(k % 3 - 1), f32(k / 3 * 0.8), f32(k * 0.3)}, {gfx::PI / 2, 0, 0});
  }
  g->scale = {2, 2, 2};
  return g;
}

std::vector<std::function<void()>> OceanWorld::scenery() {
  return {
      [this] {
        // The floor lies two units below the yMin of -12 that both kinds of motes use.
        kit::addGround(*scene, 0x0C2026, 600, 700)->position.y = -14;
        rays_ = kit::glowSprites(
            *scene, 7, 14, 120, [](int) { return Color::hex(0xBFE8FF); }, 0.12);
        // Seven shafts stand 15 apart from x -45 to 45, stepping through z -40, -58 and -76 so
        // that neighbours don't share a plane.
        for (size_t k = 0; k < rays_.size(); ++k)
          rays_[k]->position = {f32(-45 + 15.0 * k), 30, f32(-40 - 18.0 * (k % 3))};
        // The negative fall makes the bubbles rise.
        bubbles_ = motes({.count = 420,
                          .width = 70,
                          .yMin = -12,
                          .yMax = 30,
                          .depth = 120,
                          .colour = 0xCFF2FF,
                          .size = 0.22,
                          .fall = -2.5,
                          .wander = 0.5});
        plankton_ = motes({.count = 500,
                           .width = 90,
                           .yMin = -12,
                           .yMax = 24,
                           .depth = 140,
                           .colour = 0x7AFFE0,
                           .size = 0.3,
                           .wander = 0.8});
      },
      [this] {
        fish_ = std::make_shared<gfx::InstancedMesh>(
            geo::cone(0.35f, 1.4f, 5), Material::standard(Color::hex(0x9AB8C8), 0.4f, 0.6f), FISH);
        fish_->count = FISH;
        scene->add(fish_);
        auto suit = Material::standard(Color::hex(0x1A2630));
        for (int d = 0; d < 2; ++d) {
          auto diver = gfx::makeGroup();
          addPart(*diver, geo::capsule(0.5f, 1.6f), suit, {}, {gfx::PI / 2, 0, 0});
          addPart(*diver, geo::box(0.7f, 0.5f, 1), suit, {0, 0.6f, 0.3f});
          auto lamp = std::make_shared<gfx::Sprite>(
              Material::sprite(glowTexture(), Color::hex(0xFFF4D0), 0.9f));
          lamp->scale = {2.5f, 2.5f, 1};
          lamp->position = {0, 0.2f, -1.4f};
          diver->add(lamp);
          scene->add(diver);
          divers_.push_back(diver);
        }
        manta_ = kit::flyer(*scene, {.wingW = 5.4, .wingH = 2.6, .bodyLen = 3.2, .color = 0x1A2A3A},
                            random(), 0.25);
        auto skin = Material::standard(Color::hex(0x2A3A4A));
        whale_ = kit::whale(*scene, skin, 30);
        sub_ = gfx::makeGroup();
        addPart(*sub_, geo::capsule(2.2f, 10), Material::standard(Color::hex(0xC8A020), 0.5f, 0.4f),
                {}, {0, 0, gfx::PI / 2});
        addPart(*sub_, geo::box(3, 2.4f, 1.6f), Material::standard(Color::hex(0xC8A020)),
                {0, 2.6f, 0});
        for (int k = 0; k < 4; ++k)
          addPart(*sub_, geo::circle(0.5f, 12), kit::lit(0xFFE8A0, 2.5),
                  {f32(-3 + k * 2), 0.4f, 2.25f});
        // Hidden until journey finds the submarine crossing.
        sub_->visible = false;
        scene->add(sub_);
      }};
}

double OceanWorld::pieceBob(double x, double z) const {
  // The position shifts the phase, so creatures in different places sway out of step, by at most
  // 0.8 either way. t_ is 0 until journey first runs.
  return 0.8 * std::sin(t_ * 0.9 + x * 0.3 + z * 0.05);
}

void OceanWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  t_ = t;
  // move already carries the 0.8 from the constructor's travel speeds. Dividing it out restores
  // the full glide for the bubbles, 4 becoming 5 again, so the two factors must change together.
  const double glide = move / 0.8;
  camera->position = {f32(1.5 * std::sin(t * 0.1)), f32(2 + std::sin(t * 0.13)), 6};
  camera->lookAt({0, 1, -40});
  const double shock = drops.a();
  // Without bass a shaft breathes between 0.03 and 0.13 opacity; adding k to the phase keeps the
  // shafts from brightening together.
  for (size_t k = 0; k < rays_.size(); ++k)
    rays_[k]->material->opacity = f32(0.08 + 0.05 * std::sin(t * 0.4 + k) + 0.1 * env.bassGlow);
  bubbles_->update(ctx.dt, glide, t, 0.5, 2 * env.pulse);
  plankton_->update(ctx.dt, glide * 0.6, t, 0.35 + 0.6 * shock + 0.3 * env.airSparkle);
  plankton_->points().material->color = Color::hex(0x7AFFE0).lerp(palColor(ctx.render, 0.5), 0.4f);
  // The schools circle on loops of their own.
  for (int k = 0; k < FISH; ++k) {
    // The remainders vary speed, radius and centre without storing anything per fish. For k = 7
    // the speed is 0.4, the radius 13 and the centre {0, 10, -55}. Three x and z places combined
    // with four heights give twelve centres.
    const double a = t * (0.3 + (k % 5) * 0.05) + k * 0.7;
    const double radius = 6 + (k % 9);
    const gfx::Vec3 c{f32((k % 3 - 1) * 22), f32(-2 + (k % 4) * 4), f32(-30 - (k % 3) * 25)};
    fish_->setTransformAt(k,
                          {f32(c.x + radius * std::cos(a)), f32(c.y + std::sin(a * 2)),
                           f32(c.z + radius * std::sin(a))},
                          {0, f32(-a), gfx::PI / 2}, {1, 1, 1});
  }
  for (size_t d = 0; d < divers_.size(); ++d) {
    // An offset of 3 rad, almost half a turn, keeps the two divers near opposite points of their
    // loops.
    const double a = t * 0.12 + d * 3;
    divers_[d]->position = {f32((d ? 12 : -14) + 3 * std::sin(a)), f32(3 + std::sin(a * 1.3)),
                            f32(-22 - 6 * std::cos(a))};
    divers_[d]->rotation.y = f32(std::sin(a) * 0.6);
  }
  // The manta circles far off, or dives close past the camera on the second drop.
  const double dive = drops.b();
  // p grows as drops.b() falls, and the factor 1.4 finishes the path early. At dive 0.286, p is
  // 0.714 and the manta has reached {-10, 0.5, 4}, just ahead of the camera. It holds there until
  // dive is down to 0.05, when the far circle takes over.
  if (dive > 0.05) {
    const double p = 1 - dive;
    kit::fly(manta_, kit::along({30, 10, -70}, {-10, 0.5, 4}, std::min(1.0, p * 1.4)),
             gfx::PI * 0.8, t, 2.5);
  } else {
    const double a = t * 0.08;
    kit::fly(manta_, {f32(60 * std::cos(a)), 12, f32(-110 + 40 * std::sin(a))}, -a, t, 1.8);
  }
  // section.change limits the trigger to the moment a section begins; the kind alone would ask for
  // a whale throughout the breakdown. Both passers are updated before crossing() is read, so
  // visibility and position belong to the same frame.
  whale.update(ctx.section.change && ctx.section.kind == analysis::SectionKind::Breakdown, ctx.dt);
  submarine.update(ctx.section.change && ctx.section.kind == analysis::SectionKind::Shift, ctx.dt);
  whale_.group->visible = whale.crossing();
  if (whale.crossing()) {
    // Close enough to read through the murk: the fog swallows anything much farther.
    const double p = whale.progress();
    kit::swim(whale_, kit::along({-110, 14, -62}, {110, 9, -56}, p), gfx::PI,
              0.05 * std::sin(p * 8), ctx.t, 0.22, 0.3);
  }
  // The submarine runs against the whale's direction and deeper in the scene, at z -80 to -95
  // against about -60, so the two can cross at the same time.
  sub_->visible = submarine.crossing();
  if (submarine.crossing())
    sub_->position = kit::along({110, -4, -80}, {-110, 2, -95}, submarine.progress());
  extraFlash = 0.6 * shock;
}

}  // namespace velqa::worlds

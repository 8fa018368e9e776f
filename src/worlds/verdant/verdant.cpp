/*
 * Builds a jungle ride and moves it with the music. The constructor hands the base class its
 * settings, makePiece turns an index into one glowing plant or creature group, and scenery returns
 * two build steps that fill the members journey then changes on each call. Trees, undergrowth,
 * waterfall and pool take their sideways offset from the same bendAt curve, so they shift together
 * as the trail weaves. journey dereferences what both steps create, so they must have run first.
 */
#include "worlds/verdant/verdant.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace verdant;
using kit::addPart;
using kit::f32;

JungleWorld::JungleWorld()
    : kit::JourneyWorld(
          kit::Travel{7, 20}, kit::WaveSpec{140, 12, 280, 0.5}, kit::PieceSpec{34, 6, 240},
          kit::DropSpec{3, 4}, 5, kit::LookSpec{0.55, 0.5, 0.3},
          kit::SkySpec{0x0A1410, 0x2E5A44, 1.1, 0x9AB8D8, 0.6, 0.016, 220, 0.8, false}, 0x1C2A14) {
  rigConfig.fogDay = 0.011;
  rigConfig.fogRain = 0.006;
  rigConfig.lightning = JourneyConfig::Lightning{};
}

// The index alone decides the piece: i % 8 picks the shape and i % 5 a size factor from 0.8 to
// 1.4, so the pairing repeats only after 40 pieces. Index 11 gives shape 3, the pitcher plant, at
// 0.95. Shapes 1, 5, 6 and 7 ignore the factor.
gfx::ObjectPtr JungleWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  const float s = f32(0.8 + (i % 5) * 0.15);
  switch (i % 8) {
    case 0:  // giant flower: a stalk with a wide glowing bloom
      addPart(*g, geo::cylinder(0.12f, 0.18f, 3), m.body, {0, 1.5f, 0});
      // The half turn about x points the tip down and the open end up. The cone spans 2.7 to 4.1,
      // so its tip sits inside the stalk, which ends at 3.
      addPart(*g, geo::cone(1.6f * s, 1.4f, 7, 1, true), m.glow, {0, 3.4f, 0}, {gfx::PI, 0, 0});
      break;
    case 1:  // hanging vines with glowing beads
      for (int k = 0; k < 5; ++k) {
        const float x = f32(-1 + k * 0.5);
        addPart(*g, geo::cylinder(0.05f, 0.05f, 3 + k % 3), m.body, {x, 0, 0});
        // Each bead hangs 0.1 below its vine. For k = 2 the vine is 5 long and centred on 0, so it
        // ends at -2.5 and the bead sits at -2.6.
        addPart(*g, geo::sphere(0.2f, 8, 6), m.glow, {x, f32(-1.6 - k % 3 * 0.5), 0});
      }
      break;
    case 2:  // curled ferns
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::torus(0.9f * s, 0.08f, 6, 20, 4.2f), m.glow, {f32(k * 0.8 - 0.8), 1, 0},
                {0, f32(k * 0.9), 0});
      break;
    case 3:  // pitcher plant with a glowing mouth
      addPart(*g, geo::cylinder(0.7f * s, 0.35f, 2.4f, 10, 1, true), m.body, {0, 1.2f, 0});
      addPart(*g, geo::ring(0.45f * s, 0.75f * s, 16), m.glow, {0, 2.45f, 0}, {-gfx::PI / 2, 0, 0});
      break;
    case 4:  // spiked rosette
      for (int k = 0; k < 7; ++k)
        addPart(*g, geo::cone(0.2f, 2.2f * s, 5), m.body, {0, 0.8f, 0},
                {0.9f, f32(k * 2 * gfx::PI / 7), 0});
      addPart(*g, geo::sphere(0.45f, 10, 8), m.glow, {0, 0.9f, 0});
      break;
    case 5:  // hollow stump lit from inside
      addPart(*g, geo::cylinder(1.1f, 1.3f, 1.8f, 12, 1, true), m.body, {0, 0.9f, 0});
      // The disc lies 0.1 below the rim at 1.8, and its radius of 1.0 fits inside the 1.1 opening.
      // Change these sizes together.
      addPart(*g, geo::circle(1.0f, 16), m.glow, {0, 1.7f, 0}, {-gfx::PI / 2, 0, 0});
      break;
    case 6:  // seed pods on stems
      for (int k = 0; k < 4; ++k) {
        // Stems are centred at height 1, so the longer ones also reach below 0. For k = 3 the
        // length is 3.2, the top is at 2.6 and the pod centre at 2.7.
        addPart(*g, geo::cylinder(0.05f, 0.07f, 2 + k * 0.4f), m.body, {f32(k * 0.5 - 0.75), 1, 0});
        addPart(*g, geo::capsule(0.22f, 0.5f), m.glow,
                {f32(k * 0.5 - 0.75), f32(2.1 + k * 0.2), 0});
      }
      break;
    default:  // moths on a branch and moss balls
      addPart(*g, geo::cylinder(0.1f, 0.14f, 4), m.body, {0, 0, 0}, {0, 0, gfx::PI / 2});
      for (int k = 0; k < 4; ++k) {
        addPart(*g, geo::plane(0.7f, 0.5f), m.glow, {f32(k - 1.5), 0.35f, 0}, {0.4f, 0, 0});
        addPart(*g, geo::sphere(0.35f, 8, 6), m.body, {f32(k - 1.2), -0.35f, 0.2f});
      }
  }
  g->scale = {1.7f, 1.7f, 1.7f};
  return g;
}

std::vector<std::function<void()>> JungleWorld::scenery() {
  return {[this] {
            kit::addGround(*scene, 0x14220F);
            // The parts overlap so that no gap shows: the trunk reaches 16, the lower crown spans
            // 10.5 to 19.5 and the upper one 15.5 to 22.5.
            trees_ = scatter(
                {{geo::cylinder(0.8f, 1.3f, 16, 8), Material::standard(Color::hex(0x3A2A1C)), 8},
                 {jitterGeometry(geo::cone(5.4f, 9, 9, 2), 0.5),
                  Material::standard(Color::hex(0x1E4A22)), 15},
                 {jitterGeometry(geo::cone(3.8f, 7, 9, 2), 0.4),
                  Material::standard(Color::hex(0x2A5A2A)), 19}},
                {TREES, 9, 80, 340, 15, 0.7, 1.3});
            // Dense, lush undergrowth crowds the trail.
            undergrowth_ = scatter({{jitterGeometry(geo::sphere(1.6f, 9, 5), 0.55),
                                     Material::standard(Color::hex(0x2E6A26), 0.7f), 0.5}},
                                   {UNDERGROWTH, 3.5, 30, 200, 15, 0.5, 1.6});
          },
          [this] {
            // The waterfall off to the left of the trail, with its pool.
            auto cliff = kit::addPart(*scene, geo::box(40, 46, 10),
                                      Material::standard(Color::hex(0x2A2E2A)), {-52, 20, -150});
            // The sheet stands one unit in front of the cliff's face at z = -145; in the same
            // plane the two would flicker.
            fall_ = kit::addPart(*scene, geo::plane(12, 44, 1, 8),
                                 kit::additive({0.6f, 0.8f, 1}, 0.4), {-40, 21, -144});
            pool_ = kit::addPart(*scene, geo::circle(14, 24), kit::additive({0.5f, 0.75f, 1}, 0.3),
                                 {-40, 0.2f, -134}, {-gfx::PI / 2, 0, 0});
            (void)cliff;
            fireflies_ = motes({FIREFLIES, 70, 0.5, 10, 140});
            // journey indexes this list up to BUTTERFLIES, so the loop must add that many.
            for (int k = 0; k < BUTTERFLIES; ++k) {
              butterflies_.push_back(kit::flyer(
                  *scene, {.wingW = 0.55, .wingH = 0.45, .color = WINGS[k % 4]}, random(), 0.6));
            }
            parrot_ =
                kit::flyer(*scene, {.wingW = 1.8, .wingH = 0.8, .bodyLen = 1.6, .color = 0xE0301E},
                           random(), 0.5);
            parrot_.group->visible = false;
          }};
}

void JungleWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t;
  const WorldEnvelopes& env = ctx.env;
  nightGlow = 0.35 + 0.65 * sky.darkness;
  sway = sky.wind * (1 + 0.8 * sky.storm) + 0.6 * ctx.frame.bass;
  // The trail weaves; the camera looks along it.
  camera->position = {0, f32(2.4 + env.beatPump * 0.05), 6};
  camera->lookAt({f32(bendAt(-40) * 0.7), 2.8f, -40});
  undergrowth_->update(move, [this](double z) { return bendAt(z); });
  trees_->update(
      move, [this](double z) { return bendAt(z); },
      [&](int i, double x, double) {
        return kit::Lean{0.03 * sway * std::sin(t * 1.1 + i * 0.7 + x * 0.05), 0};
      });
  // Fireflies at night, butterflies by day; the second drop calls a storm of them.
  fireflies_->update(ctx.dt, move * 0.3, t, sky.darkness * (0.6 + 0.4 * env.airSparkle));
  const double storm = drops.b();
  // The larger source wins rather than the sum: full daylight alone shows half the butterflies, a
  // full storm all of them.
  const int shown = static_cast<int>(BUTTERFLIES * std::max(sky.daylight * 0.5, storm));
  for (int k = 0; k < BUTTERFLIES; ++k) {
    Flapper& b = butterflies_[k];
    b.group->visible = k < shown;
    const double a = t * (0.4 + storm * 1.2) + k * 2.3;
    const double radius = 3 + k % 5 + storm * 6;
    kit::fly(b,
             {f32(std::sin(a) * radius), f32(1.5 + (k % 7) * 0.8 + storm * 3 * std::sin(a * 0.5)),
              f32(-8 - (k % 9) * 3 + std::cos(a) * 3)},
             a, t, 14);
  }
  // The waterfall brightens with the music and the rain, and surges on the first drop.
  const double surge = drops.a();
  // The clamp matters because the terms can pass 1: with every input at 1 they add up to 1.45.
  fall_->material->opacity =
      f32(std::min(1.0, 0.25 + 0.3 * ctx.intensity() + 0.3 * sky.rain + 0.6 * surge));
  fall_->scale.x = f32(1 + surge * 0.8);
  // Computed afresh from the built position of -40, so the bend never accumulates. The pool copies
  // the result and must come after it.
  fall_->position.x = f32(-40 + bendAt(-144));
  pool_->position.x = fall_->position.x;
  pool_->material->opacity = f32(0.2 + 0.4 * surge + 0.2 * env.bassGlow);
  extraFlash = 0.4 * surge;
  // The parrot crosses on section changes.
  parrot_.group->visible = passer.crossing();
  if (passer.crossing())
    kit::fly(parrot_, kit::along({-36, 9, -26}, {36, 13, -34}, passer.progress()), -gfx::PI / 2, t,
             7);
}

}  // namespace velqa::worlds

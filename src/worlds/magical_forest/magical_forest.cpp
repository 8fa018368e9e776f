/*
 * Builds an enchanted night forest on kit::JourneyWorld and moves it each frame. The constructor
 * hands the base its travel, wave, drop and sky settings, makePiece shapes the voice objects, and
 * scenery returns two build steps for the trees and ground, then the spores, fairies and owl.
 * journey reads the travel, wind, drop and passer state it inherits and uses the built scenery
 * without null checks, so both steps must have run before it. A drop's effect on the spores lives
 * on between frames in sporeBoost, while the fairies are placed afresh from the clock.
 */
#include "worlds/magical_forest/magical_forest.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace magical_forest;
using kit::addPart;
using kit::f32;

// Works on a copy, so the caller's render settings stay unchanged. A saturation of 70 becomes
// 87.5, while 90 would reach 112.5 and stops at 100; a lightness of 75 drops to 60 and 50 stays as
// it is.
Color MagicForestWorld::pieceColour(const WorldContext& ctx, int i) const {
  visual::RenderParams deep = ctx.render;
  deep.saturation = std::min(100.0, deep.saturation * 1.25);
  deep.lightness = std::min(60.0, deep.lightness);
  return palColor(deep, i / 16.0);
}

MagicForestWorld::MagicForestWorld()
    : kit::JourneyWorld(
          kit::Travel{5, 14}, kit::WaveSpec{130, 11, 280, 0.5}, kit::PieceSpec{20, 5, 200},
          kit::DropSpec{2.6, 5.5 / 3}, 6, kit::LookSpec{0.6, 0.32, 0.3},
          kit::SkySpec{0x0A0C1A, 0x40306A, 1.2, 0x8A90FF, 0.6, 0.018, 220, 0, true}, 0x201826) {
  rigConfig.lightning = JourneyConfig::Lightning{};
}

gfx::ObjectPtr MagicForestWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // The size repeats every three indices and the shapes every eight, so the two mushrooms differ:
  // piece 0 gets 0.9 and piece 8 gets 1.5.
  const float s = f32(0.9 + (i % 3) * 0.3);
  switch (i % 8) {
    case 0:  // a tall mushroom
      addPart(*g, geo::cylinder(0.25f * s, 0.35f * s, 2.4f * s, 10), m.body, {0, 1.2f * s, 0});
      addPart(*g, geo::sphere(1.3f * s, 16, 8, 0, 2 * gfx::PI, 0, gfx::PI / 2), m.glow,
              {0, 2.3f * s, 0});
      break;
    case 1:  // a fairy ring of little caps
      for (int k = 0; k < 8; ++k) {
        const float a = f32(k * gfx::PI / 4);
        addPart(*g, geo::sphere(0.35f, 8, 6, 0, 2 * gfx::PI, 0, gfx::PI / 2), m.glow,
                {std::cos(a) * 1.8f, 0.3f, std::sin(a) * 1.8f});
      }
      break;
    case 2:  // a crystal cluster
      for (int k = 0; k < 4; ++k)
        addPart(*g, geo::octahedron(0.6f + k * 0.15f), m.glow,
                {f32(k * 0.5 - 0.7), f32(0.9 + k * 0.3), 0}, {0.3f * k, 0, 0.2f});
      break;
    case 3:  // a rune stone
      addPart(*g, geo::box(1.4f, 3, 0.6f), m.body, {0, 1.5f, 0});
      // The stone is 0.6 deep and its face lies at 0.3; the extra 0.01 keeps the ring from
      // flickering against it.
      addPart(*g, geo::ring(0.3f, 0.45f, 12), m.glow, {0, 1.9f, 0.31f});
      break;
    case 4:  // a stump house with a lit door and windows
      addPart(*g, geo::cylinder(1.4f, 1.6f, 2.6f, 12), m.body, {0, 1.3f, 0});
      addPart(*g, geo::cone(1.8f, 1.6f, 12), m.body, {0, 3.4f, 0});
      addPart(*g, geo::plane(0.6f, 1.1f), m.glow, {0, 0.6f, 1.55f});
      addPart(*g, geo::circle(0.3f, 10), m.glow, {0.7f, 1.9f, 1.3f});
      break;
    case 5:  // bell flowers on arched stems
      for (int k = 0; k < 4; ++k)
        addPart(*g, geo::cone(0.35f, 0.6f, 8, 1, true), m.glow,
                {f32(k * 0.6 - 0.9), f32(1.4 + k % 2 * 0.5), 0}, {gfx::PI, 0, 0});
      addPart(*g, geo::torus(1.2f, 0.05f, 4, 16, gfx::PI), m.body, {0, 0.3f, 0});
      break;
    case 6:  // a totem
      // Cubes of 0.9 at steps of 0.95 leave a gap of 0.05 between them.
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::box(0.9f, 0.9f, 0.9f), k == 1 ? m.glow : m.body,
                {0, f32(0.45 + k * 0.95), 0}, {0, f32(k * 0.4), 0});
      break;
    default:  // a tower house with shelf fungus
      addPart(*g, geo::cylinder(0.8f, 1, 4.5f, 10), m.body, {0, 2.25f, 0});
      addPart(*g, geo::cone(1.2f, 2, 10), m.glow, {0, 5.5f, 0});
      addPart(*g, geo::circle(0.7f, 10, 0, gfx::PI), m.glow, {0.8f, 1.5f, 0}, {-gfx::PI / 2, 0, 0});
  }
  return g;
}

std::vector<std::function<void()>> MagicForestWorld::scenery() {
  return {[this] {
            // The trunk is 18 high and centred on 9, so it stands on the ground. The crown reaches
            // down to 14 and hides the trunk's top.
            trees_ = scatter(
                {{geo::cylinder(0.6f, 1.1f, 18, 7), Material::standard(Color::hex(0x2A2230)), 9},
                 {geo::sphere(5, 10, 8), Material::standard(Color::hex(0x1E2A48)), 19}},
                {TREES, 7, 45, 260, 15, 0.8, 1.3});
            kit::addGround(*scene, 0x141C24);
          },
          [this] {
            spores_ = motes({320, 50, 0, 14, 100, 8, 0xC8FF9A, 0.25, 0, 0.4});
            // Fairies in the violets and pinks of twilight.
            fairies_ = kit::glowSprites(
                *scene, FAIRIES, 0.9, 0.9,
                [](int k) { return Color::hsl(f32(0.75 + k * 0.04), 0.9f, 0.7f); }, 0.9);
            owl_ =
                kit::flyer(*scene, {.wingW = 2.6, .wingH = 0.9, .bodyLen = 1.2, .color = 0xB8A890},
                           random(), 0.3);
            owl_.group->visible = false;
          }};
}

void MagicForestWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  if (fired == kit::DropSetPieces::Piece::A) sporeBoost = 1;
  // An exponential in dt fades at the same pace at any frame rate: a boost of 1 is about 0.37
  // after 3.2 s.
  sporeBoost *= std::exp(-dt / 3.2);
  camera->position = {0, f32(2.2 + std::sin(dist * 0.05) * 0.15), 6};
  camera->lookAt({0, 3.2f, -40});
  // The trees lean in over the path and breathe with the wind.
  const double wind = sky.wind;
  trees_->update(move, nullptr, [&](int i, double x, double) {
    // The index serves as a phase, so neighbouring trees don't sway in step.
    const double breathe = 0.04 * wind * std::sin(t * 0.8 + i);
    return kit::Lean{(x > 0 ? 1 : -1) * (0.32 + breathe), 0};
  });
  spores = sporeRise(ctx.intensity(), sporeBoost, ctx.env.kickHit);
  spores_->update(dt, move * 0.5, t, 0.5 + 0.5 * sporeBoost, spores);
  // Fairies drift beside the path; the second drop spins them up into a vortex.
  const double vortex = drops.b();
  for (int k = 0; k < FAIRIES; ++k) {
    const double a = t * (0.3 + vortex * 2.5) + k * 0.9;
    // The six orbits run from 4 to 11.5 units; a full vortex pulls each in by 2.
    const double radius = 4 + (k % 6) * 1.5 - vortex * 2;
    const double y = 1.5 + (k % 5) * 0.8 + vortex * (k % 12);
    fairies_[k]->position = {f32(std::cos(a) * radius), f32(y + 0.3 * std::sin(t * 2 + k)),
                             f32(-16 - (k % 4) * 5 + std::sin(a) * radius * 0.6)};
    fairies_[k]->material->opacity = f32(0.6 + 0.4 * std::max(ctx.env.airSparkle, vortex));
  }
  extraFlash = 0.6 * drops.a() + 0.3 * vortex;
  // The owl glides across on section changes.
  owl_.group->visible = passer.crossing();
  // The owl flies from right to left, hence the positive quarter turn; a path the other way needs
  // the opposite sign.
  if (passer.crossing())
    kit::fly(owl_, kit::along({40, 12, -30}, {-40, 9, -24}, passer.progress()), gfx::PI / 2, t, 2,
             0.25);
}

}  // namespace velqa::worlds

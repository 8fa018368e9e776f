#include "worlds/dune_sea/dune_sea.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace dune_sea;
using kit::addPart;
using kit::f32;

DesertWorld::DesertWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {6, 18},
          .wave = {160, 16, 320, 0.5},
          .pieces = {85, 12, 300, 20},
          .drops = {3.4, 2.6},
          .passerSec = 6,
          .look = {0.25, 0.92, 0.3},
          .bodyTint = 0xB08050,
          .own = kit::OwnSkySpec{
              0xC98A4E, 0.18, 0.0045, 0x8A6A5A, 0.25, 0xFFD2A0, 2.2, {-160, 40, -60}, true}}) {
  camera->farZ = 700;
  camera->updateProjectionMatrix();
}

gfx::ObjectPtr DesertWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 8) {
    case 0:  // obelisk with a glowing tip
      addPart(*g, geo::box(1.6f, 12, 1.6f), m.body, {0, 6, 0});
      addPart(*g, geo::cone(1.2f, 1.8f, 4), m.glow, {0, 12.9f, 0}, {0, gfx::PI / 4, 0});
      break;
    case 1:  // a crouching beast with glowing eyes
      addPart(*g, geo::box(3, 2.4f, 7), m.body, {0, 1.2f, 0});
      addPart(*g, geo::box(2.2f, 3, 2.2f), m.body, {0, 3.2f, 3});
      for (float x : {-0.5f, 0.5f}) addPart(*g, geo::sphere(0.25f, 8, 6), m.glow, {x, 3.8f, 4.15f});
      break;
    case 2:  // a colossal head, half sunk
      addPart(*g, geo::sphere(3.2f, 16, 12), m.body, {0, 2, 0});
      addPart(*g, geo::box(4.6f, 0.5f, 0.4f), m.glow, {0, 2.6f, 3});
      break;
    case 3:  // stepped pyramid with glowing seams
      for (int k = 0; k < 4; ++k) {
        const float side = f32(9 - k * 2);
        addPart(*g, geo::box(side, 1.8f, side), m.body, {0, f32(0.9 + k * 1.8), 0});
        addPart(*g, geo::box(side + 0.1f, 0.15f, side + 0.1f), m.glow, {0, f32(1.8 + k * 1.8), 0});
      }
      break;
    case 4:  // a ring of standing stones
      for (int k = 0; k < 7; ++k) {
        const double a = k * 2 * gfx::PI / 7;
        addPart(*g, geo::box(0.9f, 4.5f, 0.6f), m.body,
                {f32(3.5 * std::cos(a)), 2.2f, f32(3.5 * std::sin(a))}, {0, f32(-a), 0});
      }
      addPart(*g, geo::ring(1, 1.6f, 24), m.glow, {0, 0.3f, 0}, {-gfx::PI / 2, 0, 0});
      break;
    case 5:  // glyph slabs
      for (int k = 0; k < 3; ++k) {
        addPart(*g, geo::box(2.4f, 5 - k, 0.5f), m.body, {f32(k * 3 - 3), f32(2.5 - k * 0.5), 0});
        addPart(*g, geo::plane(1.4f, 2.6f - k * 0.5f), m.glow,
                {f32(k * 3 - 3), f32(2.6 - k * 0.5), 0.26f});
      }
      break;
    case 6:  // a tall crystal on a plinth
      addPart(*g, geo::box(3, 1, 3), m.body, {0, 0.5f, 0});
      addPart(*g, geo::octahedron(1.8f), m.glow, {0, 3.4f, 0});
      break;
    default:  // glyph arch
      addPart(*g, geo::box(1.2f, 7, 1.2f), m.body, {-3, 3.5f, 0});
      addPart(*g, geo::box(1.2f, 7, 1.2f), m.body, {3, 3.5f, 0});
      addPart(*g, geo::box(8, 1.2f, 1.4f), m.body, {0, 7.4f, 0});
      addPart(*g, geo::box(5, 0.3f, 1.5f), m.glow, {0, 6.6f, 0});
  }
  g->traverse([](gfx::Object3D& o) { o.castShadow = true; });
  const float s = f32(1.8 + (i % 3) * 0.4);
  g->scale = {s, s, s};
  return g;
}

std::vector<std::function<void()>> DesertWorld::scenery() {
  return {
      [this] {
        auto sand = Material::standard(Color::hex(0xD9A86C), 0.95f);
        sand->bumpMap = ownTexture(bumpTexture());
        sand->bumpMap->repeat = {26, 40};
        sand_ = std::make_unique<kit::HeightGrid>(*scene, 64 * 4.6, 110 * 4.6, 64, 110, sand,
                                                  20 - 55 * 4.6);
      },
      [this] {
        ruins_ = scatter({{geo::box(3, 6, 3), Material::standard(Color::hex(0xB98A5A)), 3},
                          {geo::box(9, 1.2f, 3), Material::standard(Color::hex(0xA97A4A)), 6.6}},
                         {.count = 10, .nearX = 40, .farX = 140, .span = 700, .y = -2});
        scrub_ = scatter({{jitterGeometry(geo::icosahedron(0.9f, 1), 0.3),
                           Material::standard(Color::hex(0x7A7A3A)), 0.4}},
                         {.count = 60, .nearX = 6, .farX = 90, .span = 300, .y = 0});
        grains_ = motes({.count = 700,
                         .width = 80,
                         .yMin = 0,
                         .yMax = 14,
                         .depth = 90,
                         .colour = 0xF4D8A8,
                         .size = 0.18,
                         .wander = 0.4});
        // A camel caravan on the horizon: humped bodies on thin legs.
        caravan_ = gfx::makeGroup();
        auto hide = Material::standard(Color::hex(0x5A3A24));
        for (int k = 0; k < 6; ++k) {
          auto camel = gfx::makeGroup();
          addPart(*camel, geo::box(3, 1.4f, 1.2f), hide, {0, 3, 0});
          addPart(*camel, geo::sphere(0.8f, 8, 6), hide, {0, 3.9f, 0});
          addPart(*camel, geo::box(0.5f, 1.8f, 0.5f), hide, {1.8f, 4, 0});
          for (float x : {-1.1f, 1.1f})
            addPart(*camel, geo::box(0.3f, 2.4f, 0.3f), hide, {x, 1.2f, 0});
          camel->position = {f32(k * 7.0), 0, 0};
          caravan_->add(camel);
        }
        scene->add(caravan_);
        falcon_ = kit::flyer(
            *scene, {.wingW = 2.4, .wingH = 0.9, .bodyLen = 1.4, .color = 0x4A3220}, random(), 0.2);
        falcon_.group->visible = false;
      }};
}

double DesertWorld::travelSpeed(const WorldContext& ctx) const {
  const double x = std::clamp(age / LANDING_SEC, 0.0, 1.0);
  const double e = x * x * (3 - 2 * x);
  return (6 + 18 * ctx.intensity()) * (0.5 + 0.5 * e);
}

Color DesertWorld::skyShift(const WorldContext&, const Color& c) const {
  // The storm browns the air; the mirage bleaches it.
  return c.lerp(Color::hex(0x8A5A30), f32(0.5 * drops.a()))
      .lerp(Color::hex(0xFFE8C0), f32(0.3 * drops.b()));
}

void DesertWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  age += ctx.dt;
  const double storm = drops.a(), mirage = drops.b();
  sand_->update([this](double x, double z) { return height(x, z, dist); });
  const double weave = 6 * std::sin(dist * 0.01);
  const double ground = height(weave, 6, dist);
  camera->position = {f32(weave), f32(ground + altitude(age) + 0.3 * env.beatPump), 6};
  camera->lookAt({f32(weave * 0.6), f32(ground + altitude(age) * 0.6 + 2), -60});
  ruins_->update(move);
  scrub_->update(move);
  wind = 2 + 6 * ctx.intensity() + 8 * env.pulse + 6 * env.tension + 18 * storm + 10 * env.kickHit +
         6 * env.bassGlow;
  grains_->update(ctx.dt, move + wind * ctx.dt, ctx.t, 0.35 + 0.6 * storm);
  fogDensity = 0.0045 + 0.01 * storm;
  sunLight->intensity = f32(2.2 + 0.8 * mirage + 0.3 * env.downbeatFlare);
  // The caravan walks the horizon and comes round again.
  caravan_->position = {f32(std::fmod(ctx.t * 2.2, 260.0) - 130), f32(height(0, -118, dist) - 1),
                        -118};
  extraFlash = 0.6 * mirage;
  falcon_.group->visible = passer.crossing();
  if (passer.crossing())
    kit::fly(falcon_, kit::along({-50, 22, -40}, {50, 16, -30}, passer.progress()), -gfx::PI / 2,
             ctx.t, 5);
}

}  // namespace velqa::worlds

#include "worlds/starship/starship.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace starship;
using kit::addPart;
using kit::f32;

namespace {
const Color RED = Color::hex(0xFF2818);

// The hull panels: dark plates on a grid, about 30 % of the small panel lights lit.
gfx::TexturePtr hullTexture() {
  constexpr int N = 256;
  std::vector<uint8_t> px(N * N * 4, 255);
  SeededRandom rnd(7);
  std::vector<bool> lit(64);
  for (auto&& l : lit) l = rnd() < 0.3;
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      uint8_t* p = &px[(y * N + x) * 4];
      const bool seam = x % 64 < 3 || y % 64 < 3;
      const int cell = (y / 32) * 8 + x / 32;
      const bool lamp = x % 32 >= 20 && x % 32 < 26 && y % 32 >= 6 && y % 32 < 10;
      const uint8_t v = seam ? 10 : static_cast<uint8_t>(34 + (x / 64 + y / 64) % 2 * 6);
      p[0] = p[1] = v;
      p[2] = static_cast<uint8_t>(v + 8);
      if (lamp) {
        p[0] = lit[cell] ? 154 : 48;
        p[1] = lit[cell] ? 216 : 52;
        p[2] = lit[cell] ? 255 : 60;
      }
    }
  }
  auto tex = gfx::Texture::fromPixels(N, N, std::move(px));
  tex->wrapS = tex->wrapT = gfx::Wrap::Repeat;
  tex->colorSpace = gfx::ColorSpace::Srgb;
  tex->repeat = {6, 44};
  return tex;
}
}  // namespace

StarshipWorld::StarshipWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {8, 22},
          .wave = {160, 9, 180, 0.5},
          .pieces = {6.45, 6.45, 120, 14},
          .drops = {2.6, 2.8},
          .passerSec = 6,
          .look = {0.7, 0.35, 0.3},
          .bodyTint = 0x1C2028,
          .own =
              kit::OwnSkySpec{0x04060C, 0.1, 0.012, 0x6A7890, 1.1, 0xCFE0FF, 0.8, {0, 50, 20}}}) {
  look_.flareGate = FlareGate::Beat;
  camera->fov = 70;
  camera->updateProjectionMatrix();
}

gfx::ObjectPtr StarshipWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 6) {
    case 0:  // screen desk
      addPart(*g, geo::box(0.8f, 1.2f, 2.4f), m.body, {0, 0, 0});
      addPart(*g, geo::plane(2.2f, 1.2f), m.glow, {0, 1.3f, 0}, {0, gfx::PI / 2, 0});
      break;
    case 1:  // glowing tube
      addPart(*g, geo::cylinder(0.4f, 0.4f, 3, 12, 1, true), m.glow, {0, 0.5f, 0});
      addPart(*g, geo::cylinder(0.5f, 0.5f, 0.3f), m.body, {0, 2.1f, 0});
      break;
    case 2:  // radar dish with a sweep
      addPart(*g, geo::circle(1.2f, 24), m.body, {}, {0, gfx::PI / 2, 0});
      addPart(*g, geo::box(0.05f, 0.1f, 1.1f), m.glow, {0.05f, 0, 0.5f});
      break;
    case 3:  // robot arm
      addPart(*g, geo::box(0.5f, 2, 0.5f), m.body, {0, 0, 0}, {0, 0, 0.4f});
      addPart(*g, geo::box(0.4f, 1.6f, 0.4f), m.body, {-0.6f, 1.4f, 0}, {0, 0, -0.8f});
      addPart(*g, geo::sphere(0.3f, 8, 6), m.glow, {-1.2f, 1.9f, 0});
      break;
    case 4:  // hatch wheel
      addPart(*g, geo::torus(0.8f, 0.1f, 6, 20), m.glow, {}, {0, gfx::PI / 2, 0});
      addPart(*g, geo::box(0.1f, 1.6f, 0.1f), m.body, {});
      break;
    default:  // valve block
      addPart(*g, geo::box(0.7f, 1.6f, 1.6f), m.body, {});
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::sphere(0.16f, 8, 6), m.glow, {-0.4f, f32(0.5 - k * 0.5), 0.4f});
  }
  return g;
}

std::vector<std::function<void()>> StarshipWorld::scenery() {
  return {
      [this] {
        ship_ = gfx::makeGroup();
        scene->add(ship_);
        auto hull = Material::standard(Color{1, 1, 1}, 0.6f, 0.4f);
        hull->map = hullTexture();
        hull->side = gfx::Side::Back;
        // The corridor is the ship, twice over so it wraps without a seam.
        for (int half = 0; half < 2; ++half) {
          auto tube = addPart(*ship_, geo::cylinder(RADIUS, RADIUS, SHIP, 24, 1, true), hull,
                              {0, 0, f32(-SHIP / 2 - half * SHIP)}, {gfx::PI / 2, 0, 0});
          (void)tube;
        }
        ribMat_ = kit::lit(0x8090A8, 0.3, 0.5f);
        stripMat_ = kit::lit(0x9AD8FF, 1.6);
        for (int k = 0; k < RIBS * 2; ++k) {
          const float z = f32(-k * SHIP / RIBS);
          addPart(*ship_, geo::torus(RADIUS - 0.2f, 0.25f, 6, 32), ribMat_, {0, 0, z});
          addPart(*ship_, geo::box(0.3f, 0.08f, 8), stripMat_, {-2.6f, -RADIUS + 0.9f, f32(z - 7)});
          addPart(*ship_, geo::box(0.3f, 0.08f, 8), stripMat_, {2.6f, -RADIUS + 0.9f, f32(z - 7)});
        }
        addPart(*ship_, geo::box(9, 0.3f, SHIP * 2),
                Material::standard(Color::hex(0x2A2E36), 0.5f, 0.5f),
                {0, -RADIUS + 0.6f, f32(-SHIP)});
      },
      [this] {
        auto doorMat = Material::standard(Color::hex(0x5A6270), 0.5f, 0.6f);
        auto edge = kit::lit(0xFFB040, 1.5);
        for (int d = 0; d < DOORS * 2; ++d) {
          const double z = -60 - (d % DOORS) * (SHIP / DOORS) - (d / DOORS) * SHIP;
          auto left = gfx::makeGroup(), right = gfx::makeGroup();
          addPart(*left, geo::box(7.2f, 14, 0.4f), doorMat, {-3.6f, 0, 0});
          addPart(*left, geo::box(0.2f, 14, 0.5f), edge, {-0.1f, 0, 0});
          addPart(*right, geo::box(7.2f, 14, 0.4f), doorMat, {3.6f, 0, 0});
          addPart(*right, geo::box(0.2f, 14, 0.5f), edge, {0.1f, 0, 0});
          left->position.z = right->position.z = f32(z);
          ship_->add(left);
          ship_->add(right);
          doors_.emplace_back(left, right);
          doorZ_.push_back(z);
        }
        // Gantries overhead and the reactor core in its hall.
        for (int k = 0; k < 8; ++k)
          addPart(*ship_, geo::box(12, 0.4f, 1.2f), ribMat_, {0, 4.5f, f32(-30 - k * 135)});
        core_ = addPart(*ship_, geo::cylinder(1.4f, 1.4f, 14, 16), kit::lit(0x6AC8FF, 2.5),
                        {0, 0, -270});
        arcs_ = std::make_unique<BoltPool>(
            *ship_, glowTexture(),
            BoltConfig{.count = 4, .segs = 10, .cloudY = 6, .color = 0xBFE8FF}, random());
        steam_ = std::make_unique<BurstPool>(*scene, glowTexture(), 8, 40,
                                             BurstConfig{.life = 1.1, .gravity = -2, .size = 0.7},
                                             random());
        drone_ = gfx::makeGroup();
        addPart(*drone_, geo::sphere(0.6f, 12, 8),
                Material::standard(Color::hex(0xC0C8D0), 0.3f, 0.8f), {});
        addPart(*drone_, geo::circle(0.25f, 12), kit::lit(0xFF5050, 3), {0, 0, 0.62f});
        drone_->visible = false;
        scene->add(drone_);
      }};
}

double StarshipWorld::travelSpeed(const WorldContext& ctx) const {
  return (8 + 22 * ctx.intensity()) * (1 + 0.9 * reactor) + 4 * ctx.env.beatPump +
         3 * ctx.env.kickHit;
}

Color StarshipWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0).lerp(RED, f32(0.8 * alert));
}

void StarshipWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  reactor = drops.a();
  alert = drops.b();
  shipZ_ = std::fmod(shipZ_ + move, SHIP);
  ship_->position.z = f32(shipZ_);
  camera->position = {0, f32(0.2 * std::sin(ctx.t * 0.7)), 6};
  camera->lookAt({f32(0.4 * std::sin(ctx.t * 0.3)), 0, -40});
  for (size_t d = 0; d < doors_.size(); ++d) {
    const double open = doorOpen(doorZ_[d] + shipZ_);
    doors_[d].first->position.x = f32(-open * 7.2);
    doors_[d].second->position.x = f32(open * 7.2);
  }
  ribMat_->emissive = Color::hex(0x8090A8).lerp(RED, f32(alert));
  ribMat_->emissiveIntensity = f32(0.2 + 0.6 * env.pulse + 1.2 * alert);
  stripMat_->emissive = Color::hex(0x9AD8FF).lerp(RED, f32(alert));
  stripMat_->emissiveIntensity =
      f32(1 + 1.5 * env.beatGated + wave.at(-40) + 2 * alert * (0.5 + 0.5 * std::sin(ctx.t * 8)));
  core_->material->emissiveIntensity = f32(2 + 3 * reactor + 1.5 * env.bassGlow);
  if (reactor > 0.3 || env.kickHit > 0.6) arcs_->strike(0, -270 + shipZ_);
  arcs_->update(ctx.dt);
  // Steam from the wall where a voice struck.
  for (int i = 0; i < VOICE_PIECES; ++i) {
    if (!ctx.onset(i) || ctx.amp(i) <= 0.25) continue;
    steam_->burst(steamVents++ % 8, pieceX(i) * 0.9, 1, pieceZ(i),
                  {.color = Color::hex(0xD8E0E8), .lateral = 0.6, .up = 1.5});
  }
  steam_->update(ctx.dt, move);
  drone_->visible = passer.crossing();
  if (passer.crossing())
    drone_->position = kit::along({1.5, 2.5, 10}, {-1, 1.5, -120}, passer.progress());
  extraFlash = 0.5 * reactor;
}

}  // namespace velqa::worlds

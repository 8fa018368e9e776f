/*
 * Builds a curving desert road scene and drives it from the music, on top of kit::JourneyWorld.
 * The constructor hands the base its tuning, and scenery() returns two build steps that fill the
 * members which journey() then moves every frame. The road supplies one bend function that the
 * scattered scenery follows, so everything beside the road shifts sideways together. Two drop
 * levels set the mood: one blends the sky, fog and rock glow towards sunset, the other shakes the
 * camera. Both build steps must have run before journey(), because it uses the road, the scatters
 * and the burst pool without checking them.
 */
#include "worlds/painted_canyon/painted_canyon.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"
#include "platform/gpu/canvas2d.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace painted_canyon;
using kit::addPart;
using kit::f32;

namespace painted_canyon {

// The generator is made inside the callback from the captured seed, so painting again with the
// same seed gives the same bands. Each band takes three draws in a fixed order (thickness, colour,
// shade); adding or reordering draws changes every picture.
gfx::TexturePtr paintStrata(unsigned long long seed) {
  auto tex = gfx::Texture::painted(128, 512, [seed](platform::gpu::Canvas2D& c, int w, int h) {
    WorldRandom rnd(seed);
    for (double y = 0; y < h;) {
      // Bands are 6 to 36 pixels thick, and the last one may run past the bottom edge, which ends
      // the loop.
      const double band = 6 + rnd() * 30;
      // The % 7 keeps the index inside the table even if the scaled draw rounds up to 7.
      const Color col = Color::hex(SANDSTONE[static_cast<int>(rnd() * 7) % 7]);
      const float shade = f32(0.85 + rnd() * 0.3);
      c.fillRect(0, f32(y), f32(w), f32(band), {col.r * shade, col.g * shade, col.b * shade, 1});
      y += band;
    }
  });
  tex->wrapS = tex->wrapT = gfx::Wrap::Repeat;
  return tex;
}

}  // namespace painted_canyon

PaintedCanyonWorld::PaintedCanyonWorld()
    : kit::JourneyWorld(
          kit::Travel{10, 24}, kit::WaveSpec{150, 13, 280, 0.5}, kit::PieceSpec{40, 14, 280},
          kit::DropSpec{2.8, 2.5, kit::Overdue{70, 32}}, 10, kit::LookSpec{0.45, 0.75, 0.35},
          kit::SkySpec{0x1C1020, 0x6A4A5A, 1.0, 0xFFB27A, 0.8, 0.004, 280, 0.7, false}, 0x5A3020) {
  rigConfig.weather = WeatherConfig{.bias = -0.12};
  rigConfig.lightning = JourneyConfig::Lightning{.bolts = true};
}

// Dividing by 16.0 keeps the palette position fractional: piece 4 samples at 0.25, where integer
// division would give 0 for the first sixteen pieces. The blend then moves each colour 35% of the
// way to one orange, so the row stays related.
Color PaintedCanyonWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0).lerp(Color::hex(0xFF7A36), 0.35f);
}

gfx::ObjectPtr PaintedCanyonWorld::makePiece(int i, const kit::PieceMaterials& m) {
  // A hoodoo: a column of soft rock, pinched in bands, under a harder cap stone.
  auto g = gfx::makeGroup();
  // Three to five tiers, repeating every three pieces.
  const int tiers = 3 + i % 3;
  float y = 0;
  for (int k = 0; k < tiers; ++k) {
    // The remainder picks a height of 1.6, 2.1 or 2.6. Piece 0 stacks 1.6, 2.1 and 2.6, so its cap
    // is placed from y = 6.3; piece 1 starts at 2.1, so neighbours differ.
    const float tier = f32(1.6 + (k * 7 + i) % 3 * 0.5);
    addPart(*g, jitterGeometry(geo::cylinder(0.75f - k * 0.06f, 1.0f - k * 0.05f, h, 9), 0.08),
            k % 2 ? m.glow : m.body, {0, y + tier / 2, 0});
    y += tier;
  }
  addPart(*g, jitterGeometry(geo::sphere(1.25f, 9, 6), 0.2), m.body, {0, y + 0.4f, 0});
  return g;
}

// The steps capture this, so the world must outlive them. Until the second step makes road_,
// bendAt() returns 0.
std::vector<std::function<void()>> PaintedCanyonWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0x8A5236, 900, 900);
        // Mesas and buttes share this one material, so a single write in journey() changes the
        // glow of both. The white base leaves the strata colours untinted.
        rock_ = Material::standard(Color{1, 1, 1}, 0.9f);
        rock_->map = paintStrata(random().seed());
        // Using the strata as the emissive map too makes the glow follow the bands; the black
        // emissive below keeps it off until journey() sets a colour.
        rock_->emissiveMap = rock_->map;
        rock_->emissive = {0, 0, 0};
        mesas_ = scatter({{jitterGeometry(geo::cylinder(28, 34, 38, 9, 3), 2), rock_, 19}},
                         {14, 90, 260, 560, -40, 0.6, 1.5, 0, 0.35});
        buttes_ = scatter({{jitterGeometry(geo::cylinder(5, 7, 30, 8, 3), 0.8), rock_, 15}},
                          {18, 30, 110, 420, 15, 0.6, 1.4, 0, 0.7});
        tumbleweeds_ =
            scatter({{geo::icosahedron(0.7f, 1), Material::standard(Color::hex(0x9A7A4A)), 0.7}},
                    {10, 3, 20, 200});
      },
      [this] {
        road_ = std::make_unique<kit::CurvingRoad>(*scene, CURVE, 0x2A2628, 0x8A5236,
                                                   kit::ReflectorConfig{.x = 6.5}, random());
        slide_ = std::make_unique<BurstPool>(
            *scene, glowTexture(), 3, 50,
            BurstConfig{.life = 2.5, .gravity = 14, .floorY = 0.3, .size = 1.6}, random());
        station_ = gfx::makeGroup();
        addPart(*station_, geo::box(8, 4, 6), Material::standard(Color::hex(0xD8CCB0)), {0, 2, 0});
        addPart(*station_, geo::box(10, 0.5f, 8), Material::standard(Color::hex(0xB8302A)),
                {-9, 4.6f, 0});
        sign_ = addPart(*station_, geo::plane(4, 2), kit::lit(0xFF5A3A, 1.5), {-3, 8, 3});
        scene->add(station_);
        // The far trestle and the freight train that crosses it.
        auto wood = Material::standard(Color::hex(0x4A3020));
        addPart(*scene, geo::box(500, 1.5f, 3), wood, {0, 22, -300});
        // Twelve posts, 40 apart, run from x = -220 to 220, symmetrical under the deck.
        for (int k = 0; k < 12; ++k)
          addPart(*scene, geo::box(1.2f, 22, 1.2f), wood, {f32(k * 40 - 220), 11, -300});
        train_ = gfx::makeGroup();
        for (int k = 0; k < 8; ++k)
          addPart(*train_, geo::box(11, 4, 3.4f),
                  Material::standard(Color::hex(k ? 0x5A4638 : 0x2A3A5A)), {f32(k * 12), 0, 0});
        train_->visible = false;
        scene->add(train_);
        eagle_ = kit::flyer(*scene, {.wingW = 2.4, .wingH = 0.8, .bodyLen = 1.4, .color = 0x4A3424},
                            random(), 0.1);
      }};
}

void PaintedCanyonWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  const WorldEnvelopes& env = ctx.env;
  const kit::BendFn bend = road_->bendFn();
  road_->update(ctx, dist, move, 0.15 + 0.4 * sky.darkness, sky.darkness > 0.5);
  // The rockslide shakes the camera; the sunset blaze sets the sky alight.
  rumble = drops.b();
  const double shake = rumble * 0.35;
  // The two axes swing at different rates, 47 and 61, so the shake doesn't run along one straight
  // line. With no rumble the camera rests at height 2.6.
  camera->position = {f32(shake * std::sin(t * 47)), f32(2.6 + shake * std::sin(t * 61)), 6};
  camera->lookAt({f32(bendAt(-40) * 0.8), 3.2f, -40});
  camera->rollZ(f32(-road_->turn() * 0.05));
  const double blaze = drops.a();
  // The fog takes the same colour as the background, so distant shapes keep fading into the sky
  // during a blaze.
  const Color blazeSky = sky.sky.lerp(Color::hex(0xC06A30), f32(0.75 * blaze));
  scene->background = blazeSky;
  if (scene->fog) scene->fog->color = blazeSky;
  // The mesas glow at night with the music.
  const auto& cal = ctx.frame.cal;
  // Darkness scales the whole sum from 0.2 by day to 1 at night. With silent music and a full
  // blaze the sum is 0.48, which gives 0.096 in daylight and 0.48 in full darkness.
  rock_->emissiveIntensity =
      f32((0.08 + 0.35 * cal.bass + 0.2 * cal.energy + 0.15 * cal.brightness + 0.4 * blaze) *
          (0.2 + 0.8 * sky.darkness));
  rock_->emissive = Color::hex(0xFF9A60);
  mesas_->update(move, bend);
  buttes_->update(move, bend);
  // The roll angle follows both distance and time, so the weeds keep turning when the road stands
  // still; adding i puts them out of step.
  tumbleweeds_->update(move, bend, [&](int i, double, double z) {
    return kit::Lean{0, -(z + t * 4) * 0.8 + i};
  });
  tumbleweeds_->mesh(0).position.y = f32(std::min(1.0, env.lowHit) * 1.2);
  // The rockslide: boulders tumble down beside the road.
  if (fired == kit::DropSetPieces::Piece::B) {
    // One burst for each of the pool's three emitters: 18 apart across the road, and at z = -60,
    // -70 and -80.
    for (int e = 0; e < 3; ++e)
      slide_->burst(
          e, (e - 1) * 18 + bendAt(-60), 18, -60 - e * 10,
          {.color = Color::hex(0xC88A5A), .lateral = 8, .up = 4, .glow = {0.8f, 0.6f, 0.5f}});
  }
  slide_->update(dt, move);
  extraFlash = 0.4 * blaze;
  // The gas station comes round now and then, its sign flickering with the highs.
  if (scrollZ(stationZ_, move, 20, 900)) stationZ_ = -600;
  // A wrap has already replaced the stepped-back z with -600, so the station always returns from
  // the same distance.
  station_->position = {f32(-16 + bendAt(stationZ_)), 0, f32(stationZ_)};
  sign_->material->emissiveIntensity =
      f32(0.8 + 1.2 * sky.darkness * (0.6 + 0.4 * std::max(env.airSparkle, env.pulse)));
  // The freight train on section changes, and the eagle circling.
  train_->visible = passer.crossing();
  // Clamping negative progress holds the train at x = -320; a progress of 0.5 puts its origin at x
  // = 0.
  train_->position = {f32(-320 + 640 * std::max(0.0, passer.progress())), 25, -300};
  kit::fly(eagle_, {f32(30 * std::cos(t * 0.2)), 34, f32(-90 + 30 * std::sin(t * 0.2))}, -t * 0.2,
           t, 1.2, 0.2);
}

}  // namespace velqa::worlds

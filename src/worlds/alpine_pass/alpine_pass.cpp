/*
 * Builds a snowy mountain road and moves it from time, travel, sky and music. The constructor sets
 * the kit's tuning and the colour grade, and scenery returns two build steps that fill the
 * members. journey uses the road, the motes and the pools unchecked, so it must come after both
 * steps. The road's bend ties the picture together: roadside objects, camera and snowplough all
 * take it from road_. The value of fired starts the avalanche or the snowplough, while passer
 * governs the gondola.
 */
#include "worlds/alpine_pass/alpine_pass.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace alpine_pass;
using kit::addPart;
using kit::f32;

namespace {
// A cable that sags between two towers `span` apart, as a strip of points.
gfx::GeometryPtr sagCable(double span, double sag) {
  std::vector<gfx::Vec3> left, right;
  for (int k = 0; k <= 24; ++k) {
    // A parabola that is 0 at both ends and -sag in the middle: with span 90 and sag 6, u = 0.5
    // gives x 0 and y -6. The second edge lies 0.12 lower, which gives the strip its thickness.
    const double u = k / 24.0, x = (u - 0.5) * span, y = -sag * 4 * u * (1 - u);
    left.push_back({f32(x), f32(y), 0});
    right.push_back({f32(x), f32(y - 0.12), 0});
  }
  return geo::ribbon(left, right);
}
}  // namespace

AlpineWorld::AlpineWorld()
    : kit::JourneyWorld(
          kit::Travel{9, 22}, kit::WaveSpec{150, 13, 280, 0.5}, kit::PieceSpec{36, 12, 260},
          kit::DropSpec{3, 5, kit::Overdue{75, 30}}, 12, kit::LookSpec{0.45, 0.5, 0.45},
          kit::SkySpec{0x0A1224, 0x4A5A8A, 1.0, 0xA0B8FF, 0.7, 0.0036, 300, 0, true}, 0x3A2A22) {
  rigConfig.rain.reset();  // the world has snowfall of its own
  // Snow under a night sky: a lower exposure and a cool, firm grade keep the white from
  // washing the picture out.
  look_.exposure = 1.05f;
  look_.grade = true;
  look_.gradeSettings = {1.14f, 1.1f, 0.55f, 0, {0.96f, 0.99f, 1.04f}};
}

gfx::ObjectPtr AlpineWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // Three widths and two heights make six sizes: for i = 5 the house is 7 wide and 5 tall.
  const float wide = f32(4 + (i % 3) * 1.5), tall = f32(3 + (i % 2) * 2);
  // Raising the centred box by half its height stands it on y 0. The roof, wide * 0.55 high, is
  // lifted by about half of that to rest on the walls.
  addPart(*g, geo::box(wide, tall, wide * 0.9f), m.body, {0, tall / 2, 0});
  // A steep roof laden with snow, and warm windows.
  auto roof = addPart(*g, geo::cylinder(0.05f, wide * 0.8f, wide * 0.55f, 4),
                      Material::standard(Color::hex(0xD8E0EE)), {0, tall + wide * 0.27f, 0},
                      {0, gfx::PI / 4, 0});
  roof->scale.z = 1.15f;
  // Even pieces get two windows at x -0.75 and 0.75, odd ones three at -1.5, 0 and 1.5. The front
  // wall is at wide * 0.45, and the extra 0.02 keeps the panes from flickering against it.
  for (int k = 0; k < 2 + i % 2; ++k)
    addPart(*g, geo::plane(0.8f, 0.9f), m.glow,
            {f32((k - 0.5 - (i % 2) * 0.5) * 1.5), tall * 0.55f, wide * 0.45f + 0.02f});
  if (i % 4 == 3)
    addPart(*g, geo::cone(0.7f, 3, 6), m.glow,
            {wide * 0.3f, tall + wide * 0.55f + 1, 0});  // a chapel spire
  return g;
}

std::vector<std::function<void()>> AlpineWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0xAEBCD4, 900, 900);
        peaks_ = scatter({{jitterGeometry(geo::cone(60, 110, 9, 4), 5),
                           Material::standard(Color::hex(0x8A94B0)), 45},
                          {jitterGeometry(geo::cone(25, 46, 9, 2), 2),
                           Material::standard(Color::hex(0xD4DEEE)), 78}},
                         {12, 70, 260, 600, -120, 0.7, 1.4, 0, 0.15});
        pines_ =
            scatter({{geo::cone(2.2f, 7, 7), Material::standard(Color::hex(0x1A3A2A)), 3.8},
                     {geo::cone(1.4f, 2.5f, 7), Material::standard(Color::hex(0xD0DAEA)), 6.6}},
                    {120, 10, 70, 300, 15, 0.7, 1.5});
        banks_ = scatter({{geo::sphere(2, 10, 6), Material::standard(Color::hex(0xBCC8DE)), 0}},
                         {70, 6.5, 8.5, 280, 15, 0.7, 1.3});
        snowmen_ =
            scatter({{geo::sphere(0.9f, 10, 8), Material::standard(Color::hex(0xFAFCFF)), 0.8},
                     {geo::sphere(0.6f, 10, 8), Material::standard(Color::hex(0xFAFCFF)), 2},
                     {geo::cone(0.1f, 0.5f, 6), kit::lit(0xFF7A20, 0.4), 2}},
                    {8, 9, 20, 260});
        sleds_ = scatter({{geo::box(1, 0.4f, 2.2f), Material::standard(Color::hex(0x8A2A20)), 0.3},
                          {geo::sphere(0.35f, 8, 6), kit::additive(Color::hex(0xFFC070), 1), 0.9}},
                         {6, 8, 14, 240});
      },
      [this] {
        road_ = std::make_unique<kit::CurvingRoad>(*scene, CURVE, 0x4A4E58, 0xE8EEF8,
                                                   kit::ReflectorConfig{.x = 6, .post = 0xE04030},
                                                   random());
        snow_ = motes({700, 50, 0, 18, 60, 8, 0xF4F8FF, 0.22, 2.2, 0.8});
        // The curtains start at opacity 0 and journey sets the real value. It also rebuilds x from
        // the same (k - 2.5) * 70, so a new spacing must be changed in both places.
        for (int k = 0; k < CURTAINS; ++k) {
          auto c =
              addPart(*scene, geo::plane(90, 40, 12, 1),
                      kit::additive(Color::hsl(f32(0.36 + k * 0.05), 0.9f, 0.5f), 0),
                      {f32((k - 2.5) * 70), 95, f32(-280 - k * 15)}, {0, f32((k - 2.5) * 0.1), 0});
          curtains_.push_back(c);
        }
        // The ski lift: towers up the slope and a sagging cable with the gondola on it.
        auto steel = Material::standard(Color::hex(0x5A5E68), 0.5f, 0.6f);
        // Towers 24 high and centred at 12 stand on the ground at x -90, 0 and 90.
        for (int k = 0; k < 3; ++k)
          addPart(*scene, geo::box(1, 24, 1), steel, {f32(-90 + k * 90), 12, -200});
        // Each cable is centred between two towers and spans exactly the 90 units between them,
        // with its ends just under the tower tops.
        for (int k = 0; k < 2; ++k)
          addPart(*scene, sagCable(90, 6), Material::basic(Color::hex(0x20222A)),
                  {f32(-45 + k * 90), 23.5f, -200});
        gondola_ = gfx::makeGroup();
        addPart(*gondola_, geo::box(3, 2.6f, 2.4f), kit::lit(0xD03A30, 0.3, 0.5f), {0, -2, 0});
        addPart(*gondola_, geo::plane(2.2f, 1), kit::additive(Color::hex(0xFFD8A0), 0.8),
                {0, -1.6f, 1.22f});
        gondola_->visible = false;
        scene->add(gondola_);
        // journey fires bursts 0 to 3, so the pool needs at least these four.
        avalanche_ = std::make_unique<BurstPool>(
            *scene, glowTexture(), 4, 80,
            BurstConfig{.life = 3.5, .gravity = 8, .floorY = 0.5, .size = 2.8}, random());
        plough_ = gfx::makeGroup();
        addPart(*plough_, geo::box(2.6f, 2.6f, 6), Material::standard(Color::hex(0xF0A020), 0.6f),
                {0, 1.6f, 0});
        addPart(*plough_, geo::box(4, 1.2f, 0.4f),
                Material::standard(Color::hex(0x4A4A50), 0.4f, 0.6f), {0, 0.6f, 3.2f},
                {0.3f, 0, 0});
        for (int s = 0; s < 2; ++s) {
          strobes_[s] =
              gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xFF9A20), 1), 2.5f, 2.5f);
          strobes_[s]->position = {f32(s ? 0.9 : -0.9), 3.1f, 0};
          plough_->add(strobes_[s]);
        }
        // Hidden at first; journey shows it while ploughZ is below 10, and the starting value of
        // 1e9 keeps it out of sight until a drop resets it.
        plough_->visible = false;
        scene->add(plough_);
      }};
}

void AlpineWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  const kit::BendFn bend = road_->bendFn();
  const bool clearNight = sky.darkness > 0.5 && sky.rain < 0.25;
  road_->update(ctx, dist, move, 0.1 + 0.4 * sky.darkness, clearNight);
  // The avalanche shakes the camera.
  const double shake = drops.a() * 0.3;
  // The unequal rates 53 and 67 keep x and y from shaking in step. The amplitude follows
  // drops.a(), so the camera settles at height 2.5 as that falls to 0.
  camera->position = {f32(shake * std::sin(t * 53)), f32(2.5 + shake * std::sin(t * 67)), 6};
  // Aiming at 0.8 of the bend 40 units ahead turns the view into the curve.
  camera->lookAt({f32(bendAt(-40) * 0.8), 3.4f, -40});
  camera->rollZ(f32(-road_->turn() * 0.05));
  for (auto* s : {&peaks_, &pines_, &banks_, &snowmen_, &sleds_}) (*s)->update(move, bend);
  // Some snow falls even when sky.rain is 0; the amount grows from 0.15 to 1 as rain goes from 0
  // to 1.
  snow_->update(dt, move * 0.7, t, 0.15 + 0.85 * sky.rain);
  // Aurora curtains at night, moving with the bass, the energy and the brightness.
  const auto& cal = ctx.frame.cal;
  for (int k = 0; k < CURTAINS; ++k) {
    auto& c = curtains_[k];
    // Darkness multiplies the whole sum, so no music can show the aurora by day. With darkness 1,
    // rain 0.5, bass 1 and energy 0.5 the opacity is 0.7 * 0.52 = 0.364.
    c->material->opacity =
        f32(sky.darkness * (1 - sky.rain * 0.6) * (0.12 + 0.3 * cal.bass + 0.2 * cal.energy));
    c->scale.y = f32(1 + 0.6 * cal.brightness + 0.3 * std::sin(t * 0.4 + k));
    c->position.x = f32((k - 2.5) * 70 + 12 * std::sin(t * 0.15 + k * 1.3));
  }
  if (fired == kit::DropSetPieces::Piece::A) {
    // The four bursts step down the slope and toward the camera, from {-40, 40, -110} to {-4, 22,
    // -86}.
    for (int e = 0; e < 4; ++e)
      avalanche_->burst(e, -40 + e * 12, 40 - e * 6, -110 + e * 8,
                        {.color = {0.85f, 0.9f, 1},
                         .lateral = 10,
                         .up = 2,
                         .driftZ = 6,
                         .glow = {0.6f, 0.6f, 0.7f}});
  }
  avalanche_->update(dt, move * 0.3);
  // The snowplough comes down the road with its strobes.
  if (fired == kit::DropSetPieces::Piece::B) ploughZ = -320;
  // The limit of 10 lies behind the camera at z 6, so the plough has driven past before it
  // vanishes.
  plough_->visible = ploughZ < 10;
  if (plough_->visible) {
    // The travel speed is added because the scenery also comes toward the camera. At speed 10 the
    // 330 units from -320 to 10 take about 4.1 seconds.
    ploughZ += (PLOUGH_SPEED + speed) * dt;
    plough_->position = {f32(-2.5 + bendAt(ploughZ)), 0, f32(ploughZ)};
    // The strobes swap six times a second: t = 0.1 gives 0.6 and lights the left one, t = 0.2
    // gives 1.2 and lights the right.
    const bool left = std::fmod(t * 6, 2.0) < 1;
    strobes_[0]->material->opacity = left ? 1 : 0.1f;
    strobes_[1]->material->opacity = left ? 0.1f : 1;
  }
  extraFlash = 0.3 * drops.a();
  // The gondola crosses on section changes.
  gondola_->visible = passer.crossing();
  if (passer.crossing()) {
    const double u = passer.progress(), x = (u - 0.5) * 180;
    const double local = std::fmod(x + 135, 90.0) / 90;
    gondola_->position = {f32(x), f32(23.5 - 6 * 4 * local * (1 - local)), -200};
  }
}

}  // namespace velqa::worlds

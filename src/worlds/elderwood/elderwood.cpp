/*
 * Builds the forest scenery once, then moves and lights it frame by frame on top of the shared
 * journey base. The staged steps from scenery() fill the member pointers that journey() uses
 * without null checks, so both steps must have run before the first frame. In journey(), the
 * base's travelled distance drives the scrolling, the guide picks a mushroom before the fairies
 * are steered to it, and the two drop levels feed the Elder's glow and the fairy storm.
 */
#include "worlds/elderwood/elderwood.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
using gfx::Vec2;
namespace geo = gfx::geometry;
using namespace elderwood;
using kit::addPart;
using kit::f32;

namespace {
// Stem profiles (distance from the axis, height): a flared root, a bulbous foot, a slender
// stem with a skirt ring, a short stout one.
const std::vector<Vec2> STEMS[4] = {
    {{0, 0}, {0.9f, 0}, {0.45f, 0.4f}, {0.3f, 1.4f}, {0.28f, 2.6f}, {0, 2.6f}},
    {{0, 0}, {0.5f, 0}, {0.75f, 0.5f}, {0.4f, 1.1f}, {0.25f, 2.2f}, {0, 2.2f}},
    {{0, 0}, {0.35f, 0}, {0.22f, 1.6f}, {0.6f, 1.8f}, {0.22f, 1.9f}, {0.2f, 3}, {0, 3}},
    {{0, 0}, {0.6f, 0}, {0.5f, 0.6f}, {0.5f, 1.2f}, {0, 1.2f}},
};
// Caps: a curled rim rising to a crown.
const std::vector<Vec2> CAPS[2] = {
    {{0, 1.1f}, {0.7f, 1}, {1.4f, 0.6f}, {1.8f, 0.1f}, {1.7f, -0.1f}, {1.5f, 0.05f}, {0, 0}},
    {{0, 0.6f}, {0.4f, 0.7f}, {0.9f, 0.6f}, {1.3f, 0.2f}, {1.25f, 0}, {0, 0}},
};
}  // namespace

// Between retargets this returns before drawing anything, so the shared random sequence advances
// only when a choice is due: five draws for the picks, one for the next wait. The same voice may
// be picked twice, which merely narrows the choice.
bool elderwood::FairyGuide::update(double t, const std::array<double, 16>& flash,
                                   WorldRandom& random) {
  if (t < next) return false;
  std::array<int, 5> picks{};
  // The modulo folds a draw of exactly 1 back to voice 0, so the index stays inside the 16 flash
  // values.
  for (int& p : picks) p = static_cast<int>(random() * 16) % 16;
  target = bestPick(flash, picks);
  // A draw of 0.5 at t = 10 sets the next retarget at 15.
  next = t + 3 + random() * 4;
  return true;
}

ElderwoodWorld::ElderwoodWorld()
    : kit::JourneyWorld(
          kit::Travel{4.5, 12}, kit::WaveSpec{130, 11, 280, 0.5}, kit::PieceSpec{16, 4, 200},
          kit::DropSpec{3, 2.5, kit::Overdue{70, 30}}, 7, kit::LookSpec{0.6, 0.34, 0.3},
          kit::SkySpec{0x0A0C1C, 0x3A4060, 1.2, 0x8090C8, 0.5, 0.02, 300, 0, false}, 0xC8B8A0) {}

// Because 2 divides 4, the stem fixes the cap: even stems get the first cap and odd ones the
// second, giving four shapes. The size cycles over five steps from 1.2 to 2.2, so a stem and size
// pair repeats only after 20 pieces. Piece 6 has stem 2, cap 0 and scale 1.45.
gfx::ObjectPtr ElderwoodWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  const auto& stem = STEMS[i % 4];
  addPart(*g, geo::lathe(stem, 14), m.body, {});
  // A profile must end at its highest point, since the last entry is taken as the stem's height.
  const float top = stem.back().y;
  // The cap sits 0.1 below the stem's top so the two overlap without a gap.
  addPart(*g, geo::lathe(CAPS[i % 2], 18), m.glow, {0, top - 0.1f, 0});
  const float s = f32(1.2 + (i % 5) * 0.25);
  g->scale = {s, s, s};
  return g;
}

// The steps capture this and run after the function returns, so the world must outlive them.
std::vector<std::function<void()>> ElderwoodWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0x161E1A);
        ripples_ = ownTexture(causticTexture(256, 9));
        // Repeat wrapping lets the 2 by 40 tiling and the moving offset in journey() run past the
        // texture's edge.
        ripples_->wrapS = ripples_->wrapT = gfx::Wrap::Repeat;
        ripples_->repeat = {2, 40};
        auto water = kit::additive({0.25f, 0.45f, 0.7f}, 0.55);
        water->map = ripples_;
        // Laid flat just above ground height and centred at z = -220, the 500-long strip runs from
        // behind the camera at z = 30 to z = -470.
        creek_ =
            addPart(*scene, geo::plane(7, 500), water, {-9, 0.05f, -220}, {-gfx::PI / 2, 0, 0});
        trees_ = scatter({{jitterGeometry(geo::cylinder(1.6f, 2.6f, 20, 10, 4), 0.3),
                           Material::standard(Color::hex(0x3A3028)), 10},
                          {jitterGeometry(geo::sphere(8, 10, 8), 1.2),
                           Material::standard(Color::hex(0x1A2E26)), 22}},
                         {70, 14, 60, 280, 15, 0.8, 1.4});
        stones_ = scatter({{jitterGeometry(geo::dodecahedron(1, 1), 0.3),
                            Material::standard(Color::hex(0x3A5A32)), 0.4}},
                          {50, 3, 25, 200, 15, 0.5, 1.6});
        // The body is 0.8 high and centred at 0.4, so it stands on the ground; the hat reaches
        // down to 0.75 and overlaps it slightly.
        gnomes_ = scatter(
            {{geo::cone(0.35f, 0.9f, 8), Material::standard(Color::hex(0xB8302A)), 1.2},
             {geo::cylinder(0.3f, 0.4f, 0.8f, 8), Material::standard(Color::hex(0x3A5AA0)), 0.4}},
            {10, 3, 9, 200});
        lanterns_ = std::make_unique<kit::Reflectors>(
            *scene,
            kit::ReflectorConfig{
                .perSide = 12, .x = 3.4, .spacing = 18, .post = 0x2A2420, .marker = 0xFFB860});
      },
      [this] {
        fireflies_ = motes({220, 50, 0.5, 6, 90});
        canopy_ = motes({90, 70, 14, 22, 120, 8, 0xA8C8FF, 0.9, 0, 0.2});
        fairies_ = kit::glowSprites(
            *scene, FAIRIES, 0.8, 0.8,
            [](int k) { return Color::hsl(f32(0.45 + k * 0.02), 0.8f, 0.75f); }, 0.9);
        mists_ = kit::mistBank(*scene, 6, 0xB8C4D8, 0.15);
        wisps_ = std::make_unique<StreakPool>(
            *scene, StreakConfig{.count = 4, .life = 1.2, .trail = 0.2, .color = 0xBFFFF0});
        // The Elder: a vast gnarled trunk with glowing veins and a dark crown.
        elder_ = gfx::makeGroup();
        // The trunk is 44 high and centred at 22, which puts the group's origin at its foot;
        // journey() can therefore place the tree with y = 0.
        addPart(*elder_, jitterGeometry(geo::cylinder(6, 11, 44, 14, 6), 1.2),
                Material::standard(Color::hex(0x2E2620)), {0, 22, 0});
        // One material is shared by the five rings, so a single opacity write in journey() changes
        // them together.
        veins_ = kit::additive(Color::hex(0x7AFFC8), 0);
        for (int k = 0; k < 5; ++k)
          addPart(*elder_, geo::torus(f32(8 - k * 0.8), 0.25f, 6, 28, 4), veins_,
                  {0, f32(4 + k * 8), 0}, {gfx::PI / 2, 0, f32(k)});
        addPart(*elder_, jitterGeometry(geo::sphere(22, 12, 10), 3),
                Material::standard(Color::hex(0x16261E)), {0, 52, 0});
        scene->add(elder_);
        // The white stag, head held high under its antlers.
        auto coat = kit::lit(0xF0F0F4, 0.5, 0.6f);
        stag_ = kit::quadruped(*scene, coat, 1.15, 0);
        for (int k = 0; k < 2; ++k)
          addPart(*stag_, geo::torus(0.6f, 0.05f, 4, 10, gfx::PI), coat,
                  {-1.9f, 3.4f, f32(k ? 0.25 : -0.25)}, {0, gfx::PI / 2, 0});
      }};
}

// Uses the base's move for this frame's scrolling and dist for the running total.
void ElderwoodWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  // The step bob follows distance, not time, so it stops when the walk stops.
  camera->position = {0, f32(2 + std::sin(dist * 0.45) * 0.05), 6};
  camera->lookAt({0, 2.6f, -40});
  trees_->update(move);
  stones_->update(move);
  gnomes_->update(move);
  lanterns_->update(
      move, [](double) { return 0.0; }, wave, 0.25 + 0.3 * sky.darkness);
  // The 500-long plane holds 40 tiles of 12.5 units, so walking 12.5 units shifts the texture by
  // one tile and the water keeps pace with the ground; the time term adds a slow flow. Wrapping at
  // 1 is invisible on a repeating texture and keeps the float precise.
  ripples_->offset.y = f32(std::fmod(dist / 500 * 40 + t * 0.1, 1.0));
  creek_->material->opacity = f32(0.35 + 0.3 * ctx.env.bassGlow + 0.2 * ctx.frame.cal.brightness);
  fireflies_->update(dt, move * 0.4, t, 0.3 + 0.7 * sky.darkness);
  canopy_->update(dt, move * 0.2, t, 0.4 + 0.4 * sky.darkness + 0.3 * ctx.env.airSparkle);
  // Half the walking speed makes the mist seem farther away than the trees.
  for (auto& m : mists_) scrollZ(m->position.z, move * 0.5, 10, 140);
  // Fairies orbit the mushroom of the voice flashing hardest; the fairy storm scatters them.
  guide.update(t, ctx.env.vFlash, random());
  const double storm = drops.b();
  // A mushroom deeper than z = -80 is treated as if it were at -80, so the fairies stay near
  // enough to see.
  const gfx::Vec3 home{f32(pieceX(guide.target)), 2.5f, f32(std::max(-80.0, pieceZ(guide.target)))};
  for (int k = 0; k < FAIRIES; ++k) {
    const double a = t * (1.2 + k % 4 * 0.3 + storm * 2) + k * 0.8;
    // Fairy 5 circles at 1.5 + 2 = 3.5 units, and at 13.5 in a full storm.
    const double radius = 1.5 + k % 3 + storm * 10;
    // The height swings 1.3 times as fast as the circle turns, so the path is not the same loop on
    // each lap.
    const gfx::Vec3 to =
        home + gfx::Vec3{f32(std::cos(a) * radius), f32(std::sin(a * 1.3) * (0.6 + storm * 4)),
                         f32(std::sin(a) * radius)};
    // Closes a share of the gap each frame, about 3% at 60 frames a second, so a new target is
    // reached by gliding. The cap at 1 stops a long frame from overshooting.
    fairies_[k]->position =
        fairies_[k]->position + (to - fairies_[k]->position) * f32(std::min(1.0, dt * 2));
  }
  // Wisps from the high voices.
  for (int i = 11; i < VOICE_PIECES; ++i) {
    // The chance is drawn last, so quiet or silent voices use up no random numbers.
    if (ctx.onset(i) && ctx.amp(i) > 0.3 && r() < 0.3) {
      // A spread of exactly 0 counts as left. The wisp starts 14 units out on its voice's side and
      // heads for the other.
      const double side = spreadPan(ctx.pan(i), i) > 0 ? 1 : -1;
      if (wisps_->fire(side * 14, 3 + r() * 3, -20 - r() * 20, -side * 18, 1.5)) ++wisps;
    }
  }
  wisps_->update(dt);
  // The Elder passes now and then; on the awakening its veins glow.
  scrollZ(elderZ, move, 40, ELDER_SPAN);
  const double awake = drops.a();
  // The depth is kept as a double in elderZ and copied here, so the scrolling does not build up
  // float rounding.
  elder_->position = {-30, 0, f32(elderZ)};
  // The veins keep a faint 0.1 at rest and reach 1 at full awakening, before the bass adds to it.
  veins_->opacity = f32(0.1 + 0.9 * awake + 0.2 * ctx.env.bassGlow);
  extraFlash = 0.5 * awake + 0.3 * storm;
  // The white stag walks across the path.
  stag_->visible = passer.crossing();
  // The position is written only during a crossing; the stag is hidden the rest of the time.
  if (passer.crossing())
    stag_->position = kit::along({-20, 0, -34}, {20, 0, -38}, passer.progress());
}

}  // namespace velqa::worlds

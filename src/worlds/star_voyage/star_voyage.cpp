/*
 * Builds a launch-to-cruise flight scene and animates it from the music. The scenery() stage
 * creates the ground, particles, nebulae and streaks, and journey() then moves them, so the stage
 * must have run before the first journey() call. Age drives a lift-off ease that gates warp,
 * ground, sky and brightness. The fields `ease`, `warp`, `surge` and `cabin` carry the state
 * between journey(), travelSpeed() and skyShift().
 */
#include "worlds/star_voyage/star_voyage.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace star_voyage;
using kit::addPart;
using kit::f32;

SpaceFlightWorld::SpaceFlightWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {4, 48},
          .wave = {160, 14, 300, 0.5},
          .pieces = {95, 20, 420, 30},
          .drops = {1.4, 1.4},
          .passerSec = 6,
          .look = {0.7, 0.3, 0.3},
          .bodyTint = 0x101018,
          .own = kit::OwnSkySpec{0x030309, 0.12, 0.0035, 0x404060, 0.6, 0xFFF0D8, 1.6}}) {
  camera->fov = 55;
  camera->farZ = 900;
  camera->updateProjectionMatrix();
}

gfx::ObjectPtr SpaceFlightWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // Multiplying by 7 modulo 16 visits each of 0 to 15 once for sixteen pieces, so neighbours
  // differ in size without a random draw. Piece 1 gives 7 and a radius of 3.56, piece 2 gives 14
  // and 5.52; the range is 1.6 to 5.8.
  const float radius = f32(1.6 + (i * 7 % 16) / 15.0 * 4.2);
  addPart(*g, geo::sphere(radius, 24, 16), m.glow, {});
  // A halo in the voice colour and, on every third planet, a ring.
  auto halo = std::make_shared<gfx::Sprite>(Material::sprite(glowTexture(), {1, 1, 1}, 0.5f));
  halo->scale = {radius * 4.5f, radius * 4.5f, 1};
  g->add(halo);
  if (i % 3 == 0)
    addPart(*g, geo::ring(radius * 1.4f, radius * 2.1f, 40), m.body, {}, {1.2f, 0.3f, 0});
  return g;
}

std::vector<std::function<void()>> SpaceFlightWorld::scenery() {
  return {[this] {
    ground_ = addPart(*scene, geo::circle(600, 48), Material::standard(Color::hex(0x2A2433)),
                      {0, -6, 0}, {-gfx::PI / 2, 0, 0});
    // Needed because journey() fades this material's opacity during lift-off.
    ground_->material->transparent = true;
    stars_ = motes({.count = 1400,
                    .width = 500,
                    .yMin = -200,
                    .yMax = 200,
                    .depth = 420,
                    .colour = 0xFFFFFF,
                    .size = 1.1,
                    .wander = 0,
                    .parallax = 0.5});
    dust_ = motes({.count = 500,
                   .width = 60,
                   .yMin = -20,
                   .yMax = 20,
                   .depth = 120,
                   .colour = 0xC8D0FF,
                   .size = 0.25,
                   .wander = 0.2,
                   .parallax = 1.4});
    // The streaks: a bright head fading to a dark tail, additive.
    std::vector<float> shade(STREAKS * 6);
    // Six floats per streak: three for the head's colour, three for the tail's. This matches the
    // vertex order placeStreak() writes.
    for (int i = 0; i < STREAKS; ++i)
      for (int c = 0; c < 3; ++c) {
        shade[i * 6 + c] = 1;
        shade[i * 6 + 3 + c] = 0.08f;
      }
    auto sg = std::make_shared<gfx::Geometry>();
    sg->setAttribute("position", 3, std::vector<float>(STREAKS * 6, 0.0f));
    sg->setAttribute("color", 3, std::move(shade));
    auto sm = kit::additive(Color::hex(0xCFE0FF), 0);
    sm->vertexColors = true;
    streaks_ = std::make_shared<gfx::Line>(sg, sm, true);
    // The vertices move every frame, so bounds taken from the initial positions would not describe
    // where the streaks are.
    streaks_->frustumCulled = false;
    // placeStreak() writes into the geometry of `streaks_`, so the line must exist first. Heads
    // start spread from 8 back to -312, the same 320-unit span journey() recycles over.
    for (int i = 0; i < STREAKS; ++i) placeStreak(i, 8 - r() * 320);
    scene->add(streaks_);
    nebulae_ = kit::glowSprites(
        *scene, 6, 260, 160,
        [](int) {
          return Color{1, 1, 1};
        },
        0.3);
    for (size_t k = 0; k < nebulae_.size(); ++k) {
      nebulae_[k]->material->map = nebulaTexture(static_cast<int>(k) + 1);
      // Even sprites go left and odd ones right, each farther out, higher and deeper: sprite 0
      // sits at (-90, -40, -380), sprite 1 at (130, -15, -410).
      nebulae_[k]->position = {f32((k % 2 ? 1 : -1) * (90 + 40.0 * k)), f32(-40 + 25.0 * k),
                               f32(-380 - 30.0 * k)};
    }
  }};
}

void SpaceFlightWorld::placeStreak(int i, double headZ) {
  // Around the path, clear of the camera: a ring 4 to 46 units out, flattened a little.
  const double a = r() * 2 * gfx::PI, out = 4 + 42 * std::sqrt(r());
  const float x = f32(out * std::cos(a)), y = f32(2.4 + 0.75 * out * std::sin(a));
  gfx::BufferAttribute& p = *streaks_->geometry->attribute("position");
  p.setVec3(2 * i, {x, y, f32(headZ)});
  p.setVec3(2 * i + 1, {x, y, f32(headZ - 0.25)});
}

double SpaceFlightWorld::travelSpeed(const WorldContext& ctx) const {
  const double lowDrive = 0.6 * ctx.sources.amp("bass") + 0.4 * ctx.sources.low();
  // Warp and surge multiply the whole speed. At full ease in silence the base is 12, and a warp of
  // 1 makes it 48.
  return cruiseSpeed(liftoff(age), ctx.intensity(), lowDrive, warp, surge, ctx.env.beatPump);
}

Color SpaceFlightWorld::skyShift(const WorldContext&, const Color& c) const {
  // The launch sky gives way to space; a snare flashes the cabin.
  return Color::hex(0x8A5A3A).lerp(c, f32(ease)).lerp(Color::hex(0xDFE6FF), f32(0.25 * cabin));
}

void SpaceFlightWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double dt = ctx.dt;
  age += dt;
  ease = liftoff(age);
  // Warp on the drops once in space, at least 0.7 on a confident downbeat, 0.5 x the kick.
  const double drop = std::max(drops.a(), drops.b());
  // The ease is clamped, so it reaches exactly 1 at four seconds and this comparison holds from
  // then on. At two seconds it is 0.5 and drops do not warp.
  warp = ease >= 1 ? drop : 0;
  if (ease >= 1 && env.downbeatFlare > 0.95) warp = std::max(warp, 0.7);
  // Not gated by the ease, so a kick can also warp during lift-off.
  warp = std::max(warp, 0.5 * env.kickHit);
  // Jumps to a stronger kick at once and otherwise decays, falling to about 37% in half a second.
  surge = std::max(surge * std::exp(-dt / 0.5), env.kickHit);
  cabin = std::max(cabin * std::exp(-dt / 0.2), ctx.sources.flash("snare"));
  // Lift-off: shake, look up, the ground falls away and fades.
  const double shake = 0.35 * (1 - ease);
  const double target =
      ctx.sources.active("kick") ? ctx.sources.pan("kick") * 0.25 * env.kickHit : 0;
  // The cap at 1 stops a frame longer than a third of a second from overshooting the target.
  roll_ += (target - roll_) * std::min(1.0, dt * 3);
  camera->position = {f32(shake * std::sin(age * 41)), f32(2.4 + shake * std::sin(age * 53)), 6};
  camera->lookAt({0, f32(2.2 + 30 * (1 - ease)), -40});
  // The roll comes after lookAt(), which sets the orientation afresh.
  camera->rollZ(f32(roll_));
  camera->fov = f32(55 + 16 * warp);
  camera->updateProjectionMatrix();
  ground_->position.y = f32(-6 - 900 * ease * ease);
  ground_->material->opacity = f32(1 - ease);
  ground_->visible = ease < 1;
  stars_->update(dt, move, ctx.t, 0.7 + 0.3 * env.airSparkle);
  stars_->points().material->size = f32(1.1 + 0.8 * env.airSparkle + 0.6 * warp);
  dust_->update(dt, move, ctx.t, 0.35 + 0.5 * cabin);
  for (size_t k = 0; k < nebulae_.size(); ++k) {
    nebulae_[k]->material->color = palColor(ctx.render, k / 6.0 + 0.1);
    // Uses the drop itself, not `warp`, so kicks and downbeats do not add the drop's glow.
    nebulae_[k]->material->opacity = f32((0.22 + 0.2 * env.bassGlow + 0.2 * drop) * ease);
  }
  // Streaks stretch with the speed and the warp, and take the kick's hue on a kick.
  if (ctx.sources.active("kick") && env.kickHit > kickTint_) kickHue_ = ctx.sources.hue("kick");
  // Updated after the hue test above, which needs the older tint: a weaker kick during a stronger
  // one's fade keeps the earlier hue.
  kickTint_ = std::max(kickTint_ * std::exp(-dt / 0.6), env.kickHit);
  streakLen = streakLength(speed, warp, surge);
  gfx::BufferAttribute& sp = *streaks_->geometry->attribute("position");
  for (int i = 0; i < STREAKS; ++i) {
    const double head = sp.data[i * 6 + 2] + move;
    // Subtracting the full span keeps the overshoot, so spacing survives: a head at 9 returns at
    // -311.
    if (head > 8)
      placeStreak(i, head - 320);
    else
      sp.data[i * 6 + 2] = f32(head);
    // Read back from the buffer because placeStreak() may just have replaced the head.
    sp.data[i * 6 + 5] = f32(sp.data[i * 6 + 2] - streakLen);
  }
  sp.needsUpdate();
  streaks_->material->color =
      Color::hex(0xCFE0FF).lerp(Color::hsl(f32(kickHue_), 0.9f, 0.6f), f32(0.8 * kickTint_));
  streaks_->material->opacity =
      f32(std::min(1.0, (0.3 + 0.25 * ctx.intensity() + 0.5 * warp + 0.3 * surge) * ease));
  extraFlash = 0.3 * warp;
}

}  // namespace velqa::worlds

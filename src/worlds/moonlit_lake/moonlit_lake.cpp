/*
 * Builds a moonlit lake on kit::JourneyWorld and drives its water, ripples, sky and floating
 * objects from the music. makePiece shapes the objects, posePiece eases them sideways and rocks
 * them, and scenery returns two build steps that must both have run before journey, which uses
 * their results without null checks. journey stores the time and frame step for posePiece, and
 * posePiece keeps each object's eased position in across_, which journey reads back to place the
 * ripples. The swell is worked out once per frame and shapes both the water and the moon's
 * reflection.
 */
#include "worlds/moonlit_lake/moonlit_lake.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace moonlit_lake;
using kit::addPart;
using kit::f32;

LakeWorld::LakeWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {2.5, 5},
          .wave = {120, 12, 200, 0.5},
          .pieces = {75, 5, 150, 18},
          .drops = {3, 6, std::nullopt, 16},
          .passerSec = 7,
          .look = {0.6, 0.4, 0.3},
          .bodyTint = 0x202838,
          .own = kit::OwnSkySpec{
              0x070B16, 0.3, 0.008, 0x30406A, 0.8, 0xAEBFFF, 0.6, {-30, 34, -240}}}) {}

gfx::ObjectPtr LakeWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 8) {
    case 0:  // lantern raft
      addPart(*g, geo::box(2.4f, 0.3f, 2.4f), m.body, {});
      addPart(*g, geo::box(0.6f, 0.9f, 0.6f), m.glow, {0, 0.7f, 0});
      break;
    case 1:  // swan
      addPart(*g, geo::sphere(0.9f, 12, 8), Material::standard(Color::hex(0xE8E8F0)), {0, 0.3f, 0});
      // An arc of 3 radians is just short of a half ring and makes the neck; the quarter turn
      // lines it up with the swan's length.
      addPart(*g, geo::torus(0.6f, 0.12f, 6, 16, 3), Material::standard(Color::hex(0xE8E8F0)),
              {0, 1, 0.5f}, {0, gfx::PI / 2, 0});
      addPart(*g, geo::sphere(0.18f, 6, 4), m.glow, {0, 1.5f, 0.6f});
      break;
    case 2:  // rowing boat with a lamp
      addPart(*g, geo::box(1.4f, 0.5f, 4), m.body, {0, 0.1f, 0});
      addPart(*g, geo::sphere(0.3f, 8, 6), m.glow, {0, 1.2f, 1.6f});
      break;
    case 3:  // lotus
      for (int k = 0; k < 8; ++k)
        addPart(*g, geo::cone(0.35f, 1.2f, 4), m.glow, {0, 0.4f, 0}, {0.7f, f32(k * 0.785), 0});
      break;
    case 4:  // lily pad with a frog
      // The arc covers 5.8 of about 6.28 radians, and the missing wedge is the leaf's notch.
      addPart(*g, geo::circle(1.4f, 16, 0.3f, 5.8f), Material::standard(Color::hex(0x2A5A2A)),
              {0, 0.05f, 0}, {-gfx::PI / 2, 0, 0});
      addPart(*g, geo::sphere(0.35f, 8, 6), m.glow, {0.3f, 0.35f, 0});
      break;
    case 5:  // paper crane
      addPart(*g, geo::cone(0.6f, 1.4f, 3), m.glow, {0, 0.6f, 0}, {0, 0, gfx::PI / 2});
      addPart(*g, geo::plane(2.4f, 0.6f), m.glow, {0, 0.8f, 0}, {-gfx::PI / 2, 0, 0});
      break;
    case 6:  // cup candle
      addPart(*g, geo::cylinder(0.5f, 0.4f, 0.5f), m.body, {0, 0.2f, 0});
      addPart(*g, geo::sphere(0.22f, 8, 6), m.glow, {0, 0.7f, 0});
      break;
    default:  // pier posts with a lamp
      // The posts reach from -0.7 to 2.3, so their feet are under the water and the lamp rests on
      // the middle one.
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::cylinder(0.2f, 0.2f, 3), m.body, {f32(k - 1.0), 0.8f, 0});
      addPart(*g, geo::sphere(0.35f, 8, 6), m.glow, {0, 2.6f, 0});
  }
  // Four sizes from 1.1 to 1.7. Shapes repeat every eight indices, a multiple of four, so pieces 3
  // and 11 match in size as well as shape.
  const float s = f32(1.1 + (i % 4) * 0.2);
  g->scale = {s, s, s};
  return g;
}

std::vector<std::function<void()>> LakeWorld::scenery() {
  return {
      [this] {
        auto waterMat = Material::standard(Color::hex(0x0A1426), 0.4f, 0.6f);
        water_ = std::make_unique<kit::HeightGrid>(*scene, 240, 240, 56, 56, waterMat, -100);
        // Far shores and hills, dark against the sky.
        auto hills = Material::standard(Color::hex(0x0C1220));
        // The hills are 80 wide at steps of 50, so they overlap into one ridge, and sinking them
        // by 8 hides their lower edge.
        for (int k = 0; k < 7; ++k)
          addPart(*scene, jitterGeometry(geo::sphere(40, 12, 6, 0, 2 * gfx::PI, 0, gfx::PI / 2), 3),
                  hills, {f32(-150 + k * 50), -8, f32(-230 - (k % 2) * 20)});
        // The moon: a crisp disc in a soft halo, both shining through the haze.
        moon_ =
            std::make_shared<gfx::Sprite>(Material::sprite(glowTexture(), Color::hex(0xAEBFFF), 1));
        moon_->scale = {46, 46, 1};
        // One unit behind the disc, so the halo doesn't cover it.
        moon_->position = {-30, 34, -241};
        moon_->material->fog = false;  // the moon and the stars shine through the haze
        scene->add(moon_);
        auto disc = Material::basic(Color::hex(0xF2F4FF));
        disc->fog = false;
        // The constructor's sky settings hold this same point, so the two should be moved
        // together.
        moonDisc_ = addPart(*scene, geo::circle(10, 40), disc, {-30, 34, -240});
        reflection_ = std::make_shared<gfx::Sprite>(
            Material::sprite(glowTexture(), Color::hex(0xAEBFFF), 0.5f));
        reflection_->scale = {8, 26, 1};
        reflection_->position = {-26, 0.5f, -190};
        scene->add(reflection_);
      },
      [this] {
        ripples_ = std::make_unique<kit::Ripples>(*scene, RIPPLES, Color::hex(0xCFE0FF));
        stars_ = std::make_unique<kit::ShootingStars>(*scene, random());
        sky_ = motes({.count = 600,
                      .width = 500,
                      .yMin = 25,
                      .yMax = 160,
                      .depth = 60,
                      .nearZ = -200,
                      .colour = 0xFFFFFF,
                      .size = 0.9,
                      .wander = 0});
        sky_->points().material->fog = false;
        // The negative fall makes the lanterns rise.
        lanterns_ = motes({.count = 60,
                           .width = 80,
                           .yMin = 1,
                           .yMax = 50,
                           .depth = 120,
                           .colour = 0xFFB050,
                           .size = 1.4,
                           .fall = -3,
                           .wander = 0.8});
        heron_ = kit::flyer(*scene, {.wingW = 2.8, .wingH = 0.9, .bodyLen = 1.8, .color = 0x8A90A0},
                            random(), 0.3);
        heron_.group->visible = false;
        camera->fov = 55;
      }};
}

// Snaps to the target beyond z = -140, where a piece is far off, and elsewhere closes about 63% of
// the gap in 8 s. With a gap of 10 and a frame of 1/60 s, that is a step of about 0.02. The time
// and step come from the last journey call, since this method isn't passed a context.
void LakeWorld::posePiece(int i, gfx::Object3D& g, double x, double y, double z) {
  // Pieces ease sideways toward their voice's side instead of jumping there.
  if (z < -140) across_[i] = x;
  across_[i] += (x - across_[i]) * (1 - std::exp(-dt_ / 8));
  kit::JourneyWorld::posePiece(i, g, across_[i], y, z);
  // Set after the base call so that the base can't overwrite it. The tilt stays within 0.05
  // radians, and the index keeps the pieces out of step.
  g.rotation.z = f32(0.05 * std::sin(t_ + i));
}

void LakeWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  t_ = t;
  dt_ = ctx.dt;
  // The camera drifts up to 3 units sideways over about 126 s and stays at z = 18; the pieces and
  // ripples do the travelling.
  camera->position = {f32(3 * std::sin(0.05 * t)), f32(5.5 + 0.4 * std::sin(0.11 * t)), 18};
  camera->lookAt({0, 4, -60});
  // Must come before the water and the reflection, which both use this frame's value.
  amplitude = swell(ctx.intensity(), env.bassGlow + 0.3 * ctx.frame.bass, env.downbeatFlare);
  water_->update([&](double x, double z) { return waterHeight(x, z, t, amplitude); });
  // Every voice onset rings the water at its object.
  for (int i = 0; i < VOICE_PIECES; ++i) {
    if (!ctx.onset(i)) continue;
    // Uses the eased across_ and not the voice's target, so the ring opens where the object really
    // floats.
    ripplesStarted += ripples_->start(across_[i], 0.15, pieceZ(i), rippleLife(ctx.amp(i)));
  }
  if (fired == kit::DropSetPieces::Piece::A) {
    // Four rings start at one spot with lives of 2.5, 3.3, 4.1 and 4.9 s, so they die out one
    // after another. They are left out of ripplesStarted.
    for (int k = 0; k < 4; ++k) ripples_->start(0, 0.15, -70, 2.5 + k * 0.8);
  }
  // Passing the travel step lets the rings drift along with the objects that made them.
  ripples_->update(ctx.dt, move);
  stars_->update(ctx, 10, true);
  sky_->update(ctx.dt, 0, t, 0.6 + 0.3 * env.airSparkle);
  lanterns_->update(ctx.dt, 0, t, drops.b(), 1);
  moon_->material->opacity = f32(0.4 + 0.2 * env.downbeatFlare);
  reflection_->material->opacity = f32(0.25 + 0.15 * amplitude + 0.15 * env.pulse);
  // Replaces the width of 8 set at build time: calm water gives 6, and an amplitude of 0.5 gives
  // 9.
  reflection_->scale.x = f32(6 + 6 * amplitude);
  heron_.group->visible = passer.crossing();
  // The heron crosses from left to right, so its quarter turn is negative.
  if (passer.crossing())
    kit::fly(heron_, kit::along({-45, 9, -40}, {45, 11, -50}, passer.progress()), -gfx::PI / 2, t,
             3);
}

}  // namespace velqa::worlds

/*
 * Keeps a winding road and its surroundings on one curve: bendAt() gives the sideways offset at a
 * depth, and journey() applies it to the road, banks, pines, their lights and the camera.
 * scenery() returns two build steps, and both must have run before journey(), which uses their
 * objects unchecked. Each frame journey() settles the bend first, then places the road and trees,
 * and after them what depends on their places, such as the pine lights and the view.
 */
#include "worlds/snow_pass/snow_pass.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace snow_pass;
using kit::addPart;
using kit::f32;

SnowPassWorld::SnowPassWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {10, 24},
          .wave = {150, 11, 220, 0.5},
          .pieces = {30, 9, 150, 14},
          .drops = {4, 3, std::nullopt, 16},
          .passerSec = 2.6,
          .look = {0.45, 0.55, 0.3},
          .bodyTint = 0x3A3E4A,
          .own = kit::OwnSkySpec{
              0x0B1020, 0.25, 0.009, 0x5A6A9A, 0.9, 0xAEBFFF, 1.0, {-40, 70, -60}, true}}) {}

gfx::ObjectPtr SnowPassWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  auto snow = Material::standard(Color::hex(0xE8EEF8));
  // The shapes repeat after eight pieces, so 3 and 11 are both fences. Each shape needs a part in
  // m.glow to show its voice.
  switch (i % 8) {
    case 0:  // road sign
      addPart(*g, geo::cylinder(0.08f, 0.08f, 3), m.body, {0, 1.5f, 0});
      addPart(*g, geo::box(1.6f, 1.1f, 0.1f), m.glow, {0, 3.2f, 0});
      break;
    case 1:  // cabin with a lit window
      addPart(*g, geo::box(4, 3, 3.5f), m.body, {0, 1.5f, 0});
      // Four sides make the cone a pyramid, and the eighth turn sets its edges along the walls.
      // Its flat sides then reach 3.3 * cos(PI / 4) = 2.33 out, past the walls at 2 and 1.75.
      addPart(*g, geo::cone(3.3f, 2, 4), snow, {0, 4, 0}, {0, gfx::PI / 4, 0});
      addPart(*g, geo::plane(1.2f, 1), m.glow, {0, 1.6f, 1.76f});
      break;
    case 2:  // snowman with a glowing scarf
      addPart(*g, geo::sphere(1, 12, 8), snow, {0, 1, 0});
      addPart(*g, geo::sphere(0.7f, 12, 8), snow, {0, 2.4f, 0});
      addPart(*g, geo::torus(0.45f, 0.12f, 6, 16), m.glow, {0, 3, 0}, {gfx::PI / 2, 0, 0});
      addPart(*g, geo::sphere(0.5f, 12, 8), snow, {0, 3.4f, 0});
      break;
    case 3:  // fence with lanterns
      for (int k = 0; k < 4; ++k) {
        addPart(*g, geo::box(0.15f, 1.4f, 0.15f), m.body, {f32(k * 1.4 - 2), 0.7f, 0});
        addPart(*g, geo::sphere(0.18f, 8, 6), m.glow, {f32(k * 1.4 - 2), 1.55f, 0});
      }
      addPart(*g, geo::box(4.6f, 0.12f, 0.1f), m.body, {0, 1.1f, 0});
      break;
    case 4:  // igloo glowing from inside
      // The sphere is cut at its equator and stands on the ground. At height 0.5 the dome reaches
      // z = 1.73, so the disc at 1.78 is not buried in it.
      addPart(*g, geo::sphere(1.8f, 14, 8, 0, 2 * gfx::PI, 0, gfx::PI / 2), snow, {});
      addPart(*g, geo::circle(0.6f, 12), m.glow, {0, 0.5f, 1.78f});
      break;
    case 5:  // beacon
      addPart(*g, geo::cylinder(0.25f, 0.35f, 4), m.body, {0, 2, 0});
      addPart(*g, geo::sphere(0.5f, 10, 8), m.glow, {0, 4.3f, 0});
      break;
    case 6:  // star on a pedestal
      addPart(*g, geo::box(0.8f, 2, 0.8f), m.body, {0, 1, 0});
      addPart(*g, geo::octahedron(0.8f), m.glow, {0, 2.9f, 0});
      break;
    default:  // sled and ski rack
      addPart(*g, geo::box(1.2f, 0.3f, 2.4f), m.body, {0, 0.4f, 0});
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::box(0.1f, 2.6f, 0.1f), m.glow, {f32(k * 0.4 - 0.4), 1.3f, -1.6f});
  }
  return g;
}

std::vector<std::function<void()>> SnowPassWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0xC8D2E4, 800, 800);
        // The pieces are 8.2 long but journey() sets them 8 apart; the overlap covers the joints
        // when the road bends. Each segment k owns banks 2k and 2k + 1.
        road_ = std::make_shared<gfx::InstancedMesh>(
            geo::box(9, 0.1f, 8.2f), Material::standard(Color::hex(0x1A1C24), 0.8f), SEGMENTS);
        banks_ = std::make_shared<gfx::InstancedMesh>(
            geo::box(1.6f, 1, 8.2f), Material::standard(Color::hex(0xEEF2FA)), SEGMENTS * 2);
        road_->count = SEGMENTS;
        banks_->count = SEGMENTS * 2;
        road_->receiveShadow = banks_->receiveShadow = true;
        scene->add(road_);
        scene->add(banks_);
        // 110 pines; the sixteen that carry a light at the tip in their voice's colour stand
        // nearer the road, where they are seen.
        const std::vector<kit::ScatterPart> pine{
            {geo::cylinder(0.3f, 0.4f, 2), Material::standard(Color::hex(0x3A2A20)), 1},
            {geo::cone(2.6f, 7, 8), Material::standard(Color::hex(0x1C3A2C)), 5},
            {geo::cone(1.6f, 3, 8), Material::standard(Color::hex(0xE8EEF8)), 7.6}};
        pines_ = scatter(pine, {.count = 110 - LIT_PINES,
                                .nearX = 9,
                                .farX = 80,
                                .span = 300,
                                .scaleMin = 0.8,
                                .scaleMax = 1.6});
        litPines_ = scatter(pine, {.count = LIT_PINES,
                                   .nearX = 10,
                                   .farX = 34,
                                   .span = 300,
                                   .scaleMin = 0.9,
                                   .scaleMax = 1.5});
        const auto white = [](int) { return Color{1, 1, 1}; };
        pineTops_ = kit::glowSprites(*scene, LIT_PINES, 1, 1, white, 1);
        pineHalos_ = kit::glowSprites(*scene, LIT_PINES, 1, 1, white, 0.6);
        // A halo glows round its own tree rather than hiding behind it.
        for (auto& halo : pineHalos_) halo->material->depthTest = false;
        auto rock = Material::standard(Color::hex(0x4A5068));
        auto cap = Material::standard(Color::hex(0xF0F4FF));
        // The cap takes the top 40 percent of the height with radius 28 = 0.4 * 70, so it keeps
        // the rock's slope. For k = 1 the rock is 90 + 37 = 127 tall and, sunk by 5, peaks at y =
        // 122.
        for (int k = 0; k < 14; ++k) {
          const float x = f32(-320 + k * 48), z = f32(-420 - (k % 3) * 40),
                      tall = f32(90 + (k * 37 % 60));
          addPart(*scene, geo::cone(70, tall, 7), rock, {x, tall / 2 - 5, z});
          addPart(*scene, geo::cone(28, tall * 0.4f, 7), cap, {x, tall * 0.8f - 5, z});
        }
      },
      [this] {
        tunnel_ = gfx::makeGroup();
        auto wall = Material::standard(Color::hex(0x6A6258), 0.9f);
        wall->side = gfx::Side::Double;
        // Open at both ends, laid along z and shifted by half its length, so the group's origin is
        // one end and the tube runs to -90. The lamps rely on this: six pairs from z = -4 to -79.
        addPart(*tunnel_, geo::cylinder(9, 9, TUNNEL_LEN, 20, 1, true), wall,
                {0, 0, f32(-TUNNEL_LEN / 2)}, {gfx::PI / 2, 0, 0});
        tunnelLamps_ = kit::glowSprites(
            *tunnel_, 12, 1.6, 1.6, [](int) { return Color::hex(0xFFC070); }, 0.9);
        for (size_t k = 0; k < tunnelLamps_.size(); ++k)
          tunnelLamps_[k]->position = {f32(k % 2 ? 7.5 : -7.5), 5.5f, f32(-4 - (k / 2) * 15.0)};
        scene->add(tunnel_);
        snow_ = motes({.count = 900,
                       .width = 70,
                       .yMin = 0,
                       .yMax = 24,
                       .depth = 90,
                       .colour = 0xFFFFFF,
                       .size = 0.2,
                       .fall = 3,
                       .wander = 1});
        aurora_ = kit::glowSprites(
            *scene, 5, 160, 40, [](int k) { return Color::hex(k % 2 ? 0x58FFA8 : 0x70C0FF); }, 0);
        for (size_t k = 0; k < aurora_.size(); ++k)
          aurora_[k]->position = {f32(-160 + k * 80.0), f32(110 + k % 2 * 15), -380};
        avalanche_ =
            std::make_unique<BurstPool>(*scene, glowTexture(), 2, 300,
                                        BurstConfig{.life = 4, .gravity = 10, .size = 3}, random());
        hare_ = kit::quadruped(*scene, Material::standard(Color::hex(0xD8D0C4)), 0.5, 0);
      }};
}

void SnowPassWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  age_ += ctx.dt;
  // The road bends toward a new target every 10-19 s, and runs straight near a tunnel.
  const double tunnel = toTunnel(dist);
  if (age_ >= nextBendSec) {
    bendTarget = (r() * 2 - 1) * 15;
    nextBendSec = age_ + 10 + r() * 9;
  }
  // Only the target becomes 0 here; bendTarget keeps its value for when the road may curve again.
  const double target = tunnel < 260 ? 0 : bendTarget;
  // The exponential keeps the easing independent of the frame rate: 63 percent of the gap to a
  // steady target closes in 2.5 s. It comes before the first bendAt() call, so everything placed
  // below shares one curve.
  bend += (target - bend) * (1 - std::exp(-ctx.dt / 2.5));
  const double segLen = 8;
  // Only the remainder within one segment moves the road: at dist 20 the scroll is 4 and segment 0
  // lies at z = 14. When the scroll wraps, each piece takes its neighbour's place, so the jump
  // isn't seen.
  const double scroll = std::fmod(dist, segLen);
  for (int k = 0; k < SEGMENTS; ++k) {
    const double z = 10 + scroll - k * segLen;
    const double x = bendAt(z);
    // The slope is taken over one unit farther away; the minus sign turns the piece toward +x when
    // the road leads there.
    const float yaw = f32(-std::atan2(bendAt(z - 1) - x, 1.0));
    road_->setTransformAt(k, {f32(x), 0.05f, f32(z)}, {0, yaw, 0}, {1, 1, 1});
    banks_->setTransformAt(k * 2, {f32(x - 5.6), 0.3f, f32(z)}, {0, yaw, 0}, {1, 1, 1});
    banks_->setTransformAt(k * 2 + 1, {f32(x + 5.6), 0.3f, f32(z)}, {0, yaw, 0}, {1, 1, 1});
  }
  pines_->update(move, [this](double z) { return bendAt(z); });
  // The lights below read the trees' places after this update, so they sit on this frame's trees.
  litPines_->update(move, [this](double z) { return bendAt(z); });
  for (int i = 0; i < LIT_PINES; ++i) {
    const bool shown = i < litPines_->count();  // a low detail budget plants fewer
    pineTops_[i]->visible = pineHalos_[i]->visible = shown;
    if (!shown) continue;
    const kit::Scatter& lit = *litPines_;
    const kit::VoiceDrive v = kit::driveVoice(ctx, i, wave.at(lit.z(i)), 0.3 * drops.b());
    const double size = pineLightSize(v.amp, v.flash), s = lit.scale(i);
    // The voice's colour at full strength, so that dark palette colours still shine.
    Color c = pieceColour(ctx, i);
    // Divides by the strongest channel: (0.2, 0.1, 0.4) becomes (0.5, 0.25, 1). The floor of 0.05
    // avoids a division by zero for black and limits the gain to 20.
    c = c * f32(1 / std::max({c.r, c.g, c.b, 0.05f}));
    // The centre is raised by 0.45 of the size, a little less than half, so the sprite's lower
    // edge stays just under the tip. An amplitude of 0.5 without flash gives size 1.8 and a lift
    // of 0.81.
    const gfx::Vec3 at{f32(lit.x(i) + bendAt(lit.z(i))), f32(PINE_TOP * s + 0.45 * size),
                       f32(lit.z(i))};
    auto& top = *pineTops_[i];
    top.position = at;
    top.scale = {f32(size), f32(size), 1};
    top.material->color = c.lerp(Color{1, 1, 1}, 0.35f) * f32(0.9 + 0.6 * v.flash);
    // A wide soft halo round it, so the light reads from far down the road.
    auto& halo = *pineHalos_[i];
    halo.position = at;
    halo.scale = {f32(size * 3.5), f32(size * 3.5), 1};
    halo.material->color = c * f32(0.45 + 0.5 * v.flash);
  }
  // The tunnel: its mouth comes toward the camera, and inside the fog thickens.
  const double mouth = -tunnel;
  tunnel_->visible = mouth > -300 && mouth < TUNNEL_LEN + 20;
  tunnel_->position = {f32(bendAt(mouth)), 0, f32(mouth)};
  const bool inside = mouth > 0 && mouth < TUNNEL_LEN;
  fogDensity = inside ? 0.018 : 0.009;
  for (auto& lamp : tunnelLamps_)
    lamp->material->opacity = f32(0.6 + 0.4 * env.pulse + 0.3 * wave.at(-20));
  // The camera takes half the offset at its own depth but looks at the full offset at -40, so it
  // turns into the curve: a bend of 15 puts the aim 2.07 to the side.
  camera->position = {f32(bendAt(6) * 0.5), f32(2.6 + 0.1 * env.beatPump), 6};
  camera->lookAt({f32(bendAt(-40)), 2, -40});
  snow_->update(ctx.dt, move, ctx.t, 0.8, -3 * env.kickHit);
  // Adding k to the phase makes the bands shimmer in turn. Without tension the opacity swings from
  // 0.15 to 0.55 when drops.b() is 1, and rests at a faint 0.05 when it is 0.
  for (size_t k = 0; k < aurora_.size(); ++k) {
    aurora_[k]->material->opacity =
        f32(0.05 + 0.5 * drops.b() * (0.6 + 0.4 * std::sin(ctx.t * 1.3 + k)) + 0.05 * env.tension);
    aurora_[k]->material->color =
        Color::hex(k % 2 ? 0x58FFA8 : 0x70C0FF).lerp(palColor(ctx.render, 0.3), 0.3f);
  }
  if (fired == kit::DropSetPieces::Piece::A)
    avalanche_->burst(0, -120, 60, -330,
                      {.color = Color::hex(0xF0F4FF), .lateral = 14, .up = 4, .driftZ = 6});
  avalanche_->update(ctx.dt);
  hare_->visible = passer.crossing();
  if (passer.crossing()) {
    const double p = passer.progress();
    hare_->position = kit::along({-14, 0, -18}, {14, 0, -20}, p);
    // Set after along(), whose result replaces the whole position. The absolute sine gives six
    // hops, the first peaking at 1.2 when p is 1/12.
    hare_->position.y = f32(std::abs(std::sin(p * gfx::PI * 6)) * 1.2);
    hare_->rotation.y = gfx::PI;
  }
  extraFlash = 0.3 * drops.b();
}

}  // namespace velqa::worlds

/*
 * Flies the camera down a pulsing tube by moving the contents past it while it hovers near z 6.
 * scenery creates the wall, rings, cells, specks and pill, and must have run in full before
 * journey, which poses them each frame. journey also stores the adrenaline level and the wall
 * scale; travelSpeed and skyShift read the first, and posePiece reads the second to keep the voice
 * pieces on the moving wall.
 */
#include "worlds/inner_voyage/inner_voyage.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace inner_voyage;
using kit::addPart;
using kit::f32;

InnerBodyWorld::InnerBodyWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {8, 18},
          .wave = {160, 11, 240, 0.5},
          .pieces = {1, 0, 180, 14},
          .drops = {3, IMMUNE_SEC},
          .passerSec = 9,
          .look = {0.6, 0.4, 0.15},
          .bodyTint = 0x3A0A12,
          .own =
              kit::OwnSkySpec{0x0E0206, 0.15, 0.022, 0x8A2A3A, 1.2, 0xFFB0B8, 0.6, {0, 10, 40}}}) {
  look_.flareGate = FlareGate::Beat;
}

// Repeats the 8 and 18 given as the travel range in the constructor, so change both together. At
// intensity 0.5 the base is 17, and full adrenaline makes it 32.3; the beat and kick are added
// afterwards and are not multiplied by the rush.
double InnerBodyWorld::travelSpeed(const WorldContext& ctx) const {
  return (8 + 18 * ctx.intensity()) * (1 + 0.9 * adrenaline) + 3 * ctx.env.beatPump +
         2 * ctx.env.kickHit;
}

// The second blend works on the result of the first. With both at full, the incoming colour keeps
// 0.5 * 0.75 = 0.375 of its weight.
Color InnerBodyWorld::skyShift(const WorldContext& ctx, const Color& c) const {
  return c.lerp(Color::hex(0x4A0A14), f32(0.5 * adrenaline))
      .lerp(Color::hex(0x5A1220), f32(0.25 * ctx.env.downbeatFlare));
}

gfx::ObjectPtr InnerBodyWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 4) {
    case 0:  // neuron: a body with branching dendrites
      addPart(*g, geo::sphere(0.9f, 12, 8), m.glow, {});
      // Six spokes one radian apart. The extra quarter turn lays each upright cylinder along its
      // spoke, and a centre at 1.3 with length 2.6 makes it run from the middle of the body
      // outwards.
      for (int k = 0; k < 6; ++k)
        addPart(*g, geo::cylinder(0.05f, 0.14f, 2.6f, 5), m.glow,
                {f32(std::cos(k) * 1.3), f32(std::sin(k) * 1.3), 0}, {0, 0, f32(k + gfx::PI / 2)});
      break;
    case 1:  // a cell with its nucleus
      addPart(*g, geo::sphere(1.3f, 14, 10), m.body, {})->material->opacity = 0.8f;
      addPart(*g, geo::sphere(0.55f, 10, 8), m.glow, {0, 0, 0.7f});
      break;
    case 2:  // a cluster of vesicles
      // Steps of 2.5 radians put the five spheres roughly 70 degrees apart on a unit circle, close
      // together without touching.
      for (int k = 0; k < 5; ++k)
        addPart(*g, geo::sphere(0.45f, 8, 6), m.glow,
                {f32(std::sin(k * 2.5)), f32(std::cos(k * 2.5)), 0});
      break;
    default:  // a receptor stalk with a glowing head
      // Lifted by half its length so that its foot is at the origin, the point posePiece sets near
      // the wall.
      addPart(*g, geo::cylinder(0.15f, 0.3f, 1.8f, 6), m.body, {0, 0.9f, 0});
      addPart(*g, geo::torus(0.5f, 0.16f, 6, 12), m.glow, {0, 2, 0});
  }
  return g;
}

// Here x is an angle around the tube, as pieceAcross returns it, and not a distance. The piece
// sits at 8.4 from the axis at rest and moves in with the wall, at 7.56 for a scale of 0.9.
void InnerBodyWorld::posePiece(int, gfx::Object3D& g, double x, double, double z) {
  g.position = kit::onTubeWall(x, (RADIUS - 1.6) * wallScale, z);
  g.rotation.z = f32(x);  // standing up from the wall
}

std::vector<std::function<void()>> InnerBodyWorld::scenery() {
  return {
      [this] {
        auto flesh = Material::standard(Color::hex(0x8A1A26), 0.55f);
        // The camera is inside the tube, so the inner faces have to be the ones drawn.
        flesh->side = gfx::Side::Back;
        flesh->bumpMap = ownTexture(bumpTexture());
        flesh->bumpMap->repeat = {6, 40};
        flesh->emissive = Color::hex(0x3A0408);
        wall_ = addPart(
            *scene, jitterGeometry(geo::cylinder(f32(RADIUS), f32(RADIUS), 400, 24, 40, true), 0.5),
            flesh, {0, 0, -180}, {gfx::PI / 2, 0, 0});
        for (int k = 0; k < RINGS; ++k) {
          // A material per ring, because journey lights each one on its own; a shared one would
          // give them all the last ring's glow.
          auto m = Material::standard(Color::hex(0x6A1018), 0.5f);
          m->emissive = Color::hex(0xFF5A6A);
          rings_.push_back(addPart(*scene, geo::torus(f32(RADIUS - 0.6), 1.1f, 10, 36), m,
                                   {0, 0, f32(-k * RING_EVERY)}));
        }
      },
      [this] {
        // Red cells: flattened discs tumbling down the vessel.
        cells_ = std::make_shared<gfx::InstancedMesh>(
            geo::torus(0.6f, 0.35f, 8, 14), Material::standard(Color::hex(0xC01A2A), 0.5f), CELLS);
        cells_->count = CELLS;
        scene->add(cells_);
        for (int k = 0; k < CELLS; ++k) cellZ_.push_back(10 - r() * 200);
        whites_ = std::make_shared<gfx::InstancedMesh>(
            jitterGeometry(geo::sphere(1.1f, 10, 8), 0.2), kit::lit(0xF0F0FF, 0.6), WHITE_CELLS);
        // Zero instances keeps the white cells hidden until an immune response starts.
        whites_->count = 0;
        scene->add(whites_);
        plasma_ = motes({.count = 160,
                         .width = 14,
                         .yMin = -7,
                         .yMax = 7,
                         .depth = 100,
                         .colour = 0xFFC8A0,
                         .size = 0.16,
                         .wander = 0.6});
        pill_ = gfx::makeGroup();
        addPart(*pill_, geo::capsule(0.8f, 1.4f), kit::lit(0xF0F0F0, 0.3), {0, 0.7f, 0});
        addPart(*pill_, geo::capsule(0.8f, 1.4f), kit::lit(0x3A8AFF, 0.6), {0, -0.7f, 0});
        pill_->visible = false;
        scene->add(pill_);
      }};
}

void InnerBodyWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  adrenaline = drops.a();
  // With all four inputs at 1 the scale is 0.87, which brings the wall from 10 to 8.7.
  wallScale = squeeze(env.pulse, env.lowHit, env.kickHit, env.downbeatFlare);
  // The cylinder's own y axis is its length, laid along z by the quarter turn, so only x and z
  // shrink.
  wall_->scale = {f32(wallScale), 1, f32(wallScale)};
  wall_->material->emissiveIntensity = f32(0.5 + 0.8 * adrenaline + 0.4 * env.pulse);
  camera->position = {f32(0.8 * std::sin(t * 0.3)), f32(0.6 * std::cos(t * 0.23)), 6};
  camera->lookAt({0, 0, -40});
  const double span = RINGS * RING_EVERY;
  for (int k = 0; k < RINGS; ++k) {
    // Wraps the rings over 360 units, from 10 just behind the camera back to -350. The large
    // multiple of span keeps the value positive, as fmod would otherwise return a negative
    // remainder once dist passes the ring's offset. At dist 50, ring 2 is at 10 - (80 - 50) = -20.
    const double z = 10 - std::fmod(k * RING_EVERY - dist + 1e6 * span, span);
    const double lit = wave.at(z);
    auto& m = *rings_[k]->material;
    m.emissive = Color::hex(0xFF5A6A).lerp(Color::hex(0xFFD0D8), f32(0.5 * lit));
    m.emissiveIntensity = f32(0.08 + 1.8 * lit + 0.4 * env.pulse + 0.6 * adrenaline);
    const float s = f32(wallScale * (1 - 0.06 * lit));
    rings_[k]->scale = {s, s, 1};
    rings_[k]->position.z = f32(z);
  }
  for (int k = 0; k < CELLS; ++k) {
    cellZ_[k] += move * 0.6;
    // Subtracting the full length, instead of resetting to a fixed z, keeps the cells' spacing.
    if (cellZ_[k] > 10) cellZ_[k] -= 200;
    const double a = k * 2.4, rad = 3 + (k % 5) * 1.2;
    cells_->setTransformAt(
        k, {f32(std::cos(a + t * 0.2) * rad), f32(std::sin(a + t * 0.2) * rad), f32(cellZ_[k])},
        {f32(t * (0.5 + k % 3)), f32(k), 0}, {1, 1, 1});
  }
  plasma_->update(ctx.dt, move, t, 0.6 + 0.3 * env.airSparkle);
  // The immune response: white cells spiral in toward the camera.
  const double immune = drops.b();
  whites_->count = immune > 0.02 ? WHITE_CELLS : 0;
  for (int k = 0; k < whites_->count; ++k) {
    // p rises as the response fades, so the cells close in from radius 6 to 2.4 while turning 8
    // radians. The first ends at z 4, just ahead of the camera at 6, and each later one trails by
    // 3.
    const double p = 1 - immune, a = k * 0.9 + p * 8;
    const double rad = 6 * (1 - 0.6 * p);
    whites_->setTransformAt(
        k, {f32(std::cos(a) * rad), f32(std::sin(a) * rad), f32(-90 + 94 * p - k * 3)}, {0, 0, 0},
        {1, 1, 1});
  }
  pill_->visible = passer.crossing();
  if (passer.crossing()) {
    // The path ends at z 10, behind the camera, so the pill passes by before it is hidden.
    pill_->position = kit::along({3, 2, -120}, {-2, -1, 10}, passer.progress());
    pill_->rotation = {f32(t * 1.5), 0, f32(t)};
  }
  extraFlash = 0.4 * adrenaline;
}

}  // namespace velqa::worlds

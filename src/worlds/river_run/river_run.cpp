/*
 * Animates a river ride by recomputing the water surface each frame and taking the height of
 * whatever floats from the same wave. scenery() hands back two build steps whose objects journey()
 * uses unguarded, so both must have run before its first call. journey() first stores the time,
 * churn and drop, which pieceBob() also reads for the rocks, and then moves the water, the camera
 * and the life around them.
 */
#include "worlds/river_run/river_run.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace river_run;
using kit::addPart;
using kit::f32;

RiverWorld::RiverWorld()
    : kit::JourneyWorld(
          kit::Travel{8, 20}, kit::WaveSpec{150, 12, 240, 0.5}, kit::PieceSpec{10, 5, 150},
          kit::DropSpec{1.8, 7.0 / 3}, 10, kit::LookSpec{0.45, 0.6, 0.4},
          kit::SkySpec{0x101C2C, 0x3A5070, 1.1, 0x9AB0D0, 0.8, 0.003, 220, 0.5, true}, 0x3A3C40) {
  // A bright noon over water: a lower exposure and a firm grade keep the haze from washing
  // the valley out.
  look_.exposure = 1.05f;
  look_.grade = true;
  look_.gradeSettings = {1.16f, 1.22f, 0.5f, 0, {0.97f, 1.0f, 1.02f}};
}

gfx::ObjectPtr RiverWorld::makePiece(int i, const kit::PieceMaterials& m) {
  // A boulder in the stream, moss glowing along its waterline.
  auto g = gfx::makeGroup();
  // The size cycles through 0.8, 1.1, 1.4 and 1.7, so rock 5 gets 1.1. The ring shares the factor
  // and so keeps to its rock's edge.
  const float s = f32(0.8 + (i % 4) * 0.3);
  auto rock =
      addPart(*g, jitterGeometry(geo::dodecahedron(1.4f * s, 1), 0.35), m.body, {0, 0.2f, 0});
  rock->scale.y = 0.7f;
  addPart(*g, geo::torus(1.35f * s, 0.16f, 6, 18), m.glow, {0, 0.05f, 0}, {gfx::PI / 2, 0, 0});
  return g;
}

std::vector<std::function<void()>> RiverWorld::scenery() {
  return {[this] {
            auto water = Material::standard(Color::hex(0x1A5270), 0.18f, 0.35f);
            water->flatShading = true;
            water_ = addPart(*scene, geo::plane(f32(WIDTH), f32(LENGTH), COLS - 1, ROWS - 1), water,
                             {0, 0, f32(10 - LENGTH / 2)}, {-gfx::PI / 2, 0, 0});
            for (int side = -1; side <= 1; side += 2) {
              addPart(*scene, geo::box(30, 4, 700), Material::standard(Color::hex(0x4A5A38)),
                      {f32(side * 28), 1, -300});
            }
            pines_ = scatter(
                {{geo::cylinder(0.35f, 0.5f, 3, 6), Material::standard(Color::hex(0x3A2A1E)), 1.5},
                 {geo::cone(2.6f, 9, 8), Material::standard(Color::hex(0x1E4A2E)), 7}},
                {PINES, 15, 60, 300, 15, 0.7, 1.5, 3});
          },
          [this] {
            spray_ = std::make_unique<BurstPool>(
                *scene, glowTexture(), VOICE_PIECES, 24,
                BurstConfig{.life = 1.1, .gravity = 11, .size = 0.6}, random());
            mists_ = kit::mistBank(*scene, 8, 0xDCE8F0, 0.1);
            salmon_ = std::make_shared<gfx::InstancedMesh>(geo::capsule(0.22f, 0.8f),
                                                           kit::lit(0xFF7A5A, 0.5, 0.5f), SALMON);
            salmon_->count = 0;
            scene->add(salmon_);
            deer_ =
                kit::quadruped(*scene, Material::standard(Color::hex(0x8A5A36)), 1, 1);  // drinking
          }};
}

void RiverWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  time_ = t;
  churn = churnOf(ctx.render.density, ctx.intensity(), sky.storm, ctx.frame.bass,
                  ctx.env.downbeatFlare);
  // The waterfall plunge: everything on the water drops away and the camera pitches down.
  drop_ = std::max(0.0, fall() - 0.6) * 14;
  gfx::BufferAttribute& pos = *water_->geometry->attribute("position");
  for (int v = 0; v < pos.count(); ++v) {
    gfx::Vec3 p = pos.vec3(v);
    // The plane lies in x/y before its turn: y runs away from the camera.
    const double z = water_->position.z - p.y;
    // The turn makes local z the height, so the wave goes there. A vertex at local y = 120 lies at
    // z = -110 - 120 = -230, the far end; y = -120 gives z = 10, behind the camera.
    p.z = f32(waterHeight(p.x, z, dist, t, churn));
    pos.setVec3(v, p);
  }
  pos.needsUpdate();
  water_->geometry->computeVertexNormals();
  // The vertices hold only the waves. The plunge lowers the mesh as a whole, while camera, spray
  // and salmon subtract drop_ themselves.
  water_->position.y = f32(-drop_);
  water_->material->color = Color::hex(0x2A6A8A).lerp(palColor(ctx.render, 0.5), 0.25f);
  // The ride height is sampled four units ahead of the camera. The view tips down as soon as
  // fall() rises, but the drop starts only above 0.6: a fall of 1 drops us 5.6 and aims at 1.2 -
  // 5.6 - 14 = -18.4.
  const double bob = waterHeight(0, 2, dist, t, churn);
  camera->position = {0, f32(1.8 + bob - drop_), 6};
  camera->lookAt({0, f32(1.2 - drop_ - fall() * 14), -40});
  camera->rollZ(f32(0.05 * churn * std::sin(t * 1.7)));
  pines_->update(move);
  // Spray from each rock on its voice's onset, drifting downstream with us.
  for (int i = 0; i < VOICE_PIECES; ++i) {
    // A voice whose last burst is still running is skipped, so the counter below holds bursts
    // thrown, not onsets.
    if (ctx.onset(i) && ctx.amp(i) > 0.05 && spray_->idle(i)) {
      spray_->burst(i, pieceX(i), 0.6 - drop_, pieceZ(i),
                    {.color = Color{0.9f, 0.95f, 1},
                     .lateral = 1.6,
                     .up = 3.5 + 5 * ctx.amp(i),
                     .driftZ = 2});
      ++sprays;
    }
  }
  spray_->update(dt, move);
  for (size_t k = 0; k < mists_.size(); ++k) {
    scrollZ(mists_[k]->position.z, move * 0.6, 10, 200);
    mists_[k]->material->opacity = f32(0.12 + 0.15 * churn + 0.3 * fall());
  }
  // The salmon leap upstream in arcs.
  const double run = drops.b();
  salmon_->count = run > 0.05 ? SALMON : 0;
  // Each fish repeats its leap every 1.1 s with its own phase. At t = 0 fish 4 has ph = 0.48, near
  // the top of its arc, at x = 1.5 * 3.2 = 4.8 and z = -12 - 28 - 2.9 = -42.9.
  for (int k = 0; k < salmon_->count; ++k) {
    const double ph = std::fmod(t * 0.9 + k * 0.37, 1.0);
    const double x = (k % 6 - 2.5) * 3.2, z = -12 - (k * 7 % 60) - ph * 6;
    salmon_->setTransformAt(k, {f32(x), f32(std::sin(ph * gfx::PI) * 2.5 * run - drop_), f32(z)},
                            {f32(ph * 2 - 1), 0, 0}, {1, 1, 1});
  }
  extraFlash = 0.3 * fall();
  // A deer drinks at the bank while we pass.
  if (passerStarted) deerZ_ = -150;
  deer_->visible = passer.crossing();
  // The deer moves with the travel even while hidden; the reset above brings it back for each new
  // passing.
  deerZ_ += move;
  deer_->position = {14, 3, f32(deerZ_)};
  deer_->rotation.y = f32(0.1 * std::sin(t * 0.5));
}

}  // namespace velqa::worlds

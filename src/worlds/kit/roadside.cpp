/*
 * Lays out the edges and sky of a curving road and moves them with the camera's travel.
 * CurvingRoad derives one turn value from the distance, and the road and the posts both read their
 * sideways shift from it, so they stay lined up. The light wave is stepped between the two, and
 * the posts take their marker brightness from it.
 */
#include "worlds/kit/roadside.h"

#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds::kit {

namespace {
float f(double v) {
  return static_cast<float>(v);
}
}  // namespace

Reflectors::Reflectors(gfx::Scene& scene, const ReflectorConfig& config) : cfg_(config) {
  const int n = cfg_.perSide * 2;
  posts_ = std::make_shared<gfx::InstancedMesh>(
      gfx::geometry::box(0.18f, 1.1f, 0.18f),
      gfx::Material::standard(gfx::Color::hex(cfg_.post), 0.6f), n);
  markers_ = std::make_shared<gfx::InstancedMesh>(gfx::geometry::box(0.22f, 0.3f, 0.22f),
                                                  additive(gfx::Color::hex(cfg_.marker), 1), n);
  scene.add(posts_);
  scene.add(markers_);
  // The integer division puts posts in pairs: i = 0 and 1 stand at z 10, 2 and 3 one spacing
  // further ahead.
  for (int i = 0; i < n; ++i) z_.push_back(10 - (i / 2) * cfg_.spacing);
}

void Reflectors::update(double move, const BendFn& bend, const LightWave& wave, double base) {
  // Moving a pair back by this span puts it one spacing behind the last: with 24 pairs 20 apart,
  // the last starts at -450 and 10 - 480 is -470.
  const double span = cfg_.perSide * cfg_.spacing;
  const gfx::Color marker = gfx::Color::hex(cfg_.marker);
  for (int i = 0; i < count(); ++i) {
    scrollZ(z_[i], move, 10, span);
    // The bend is added to the drawn x only; z_ holds just the depth, so the shift cannot build up
    // over frames.
    const double x = (i % 2 ? 1 : -1) * cfg_.x + bend(z_[i]);
    posts_->setTransformAt(i, {f(x), 0.55f, f(z_[i])}, {}, {1, 1, 1});
    markers_->setTransformAt(i, {f(x), 1.0f, f(z_[i])}, {}, {1, 1, 1});
    // At the front itself a base of 0.6 would give 1.8, which the cap holds at 1.5.
    markers_->setColorAt(i, marker * f(std::min(1.5, base + 1.2 * wave.at(z_[i]))));
  }
}

ShootingStars::ShootingStars(gfx::Object3D& parent, WorldRandom& random)
    : rnd_(random), pool_(parent, StreakConfig{.count = 4, .life = 1.1, .trail = 0.18}) {}

void ShootingStars::update(const WorldContext& ctx, int firstVoice, bool open) {
  // A closed sky stops launches only; the pool is still updated below, so streaks already in
  // flight run on.
  for (int i = firstVoice; open && i < VOICE_PIECES; ++i) {
    if (!ctx.onset(i)) continue;
    const double side = spreadPan(ctx.pan(i), i);
    // Only a launch the pool accepts is counted.
    if (pool_.fire(side * 120, 70 + rnd_() * 40, -200 - rnd_() * 60, -side * 60 - 20, -25))
      ++launched;
  }
  pool_.update(ctx.dt);
}

CurvingRoad::CurvingRoad(gfx::Scene& scene, const RoadCurve& curve, uint32_t asphalt,
                         uint32_t ground, const ReflectorConfig& posts, WorldRandom& random)
    : stars(scene, random),
      curve_(curve),
      road_(scene, StreetRoadConfig{.halfWidth = 5,
                                    .colour = asphalt,
                                    .roughness = 0.6f,
                                    .metalness = 0.15f,
                                    .groundColour = ground}),
      posts_(scene, posts) {}

void CurvingRoad::update(const WorldContext& ctx, double dist, double move, double glow,
                         bool starsOpen) {
  // Must come first: bend() and heading() read turn_, and the functions passed below capture this
  // object, so they see the new turn.
  turn_ = curve_.turnAt(dist);
  const BendFn along = bendFn();
  road_.update(move, along, [this](double z) { return heading(z); });
  wave.step(ctx.env, ctx.dt);
  posts_.update(move, along, wave, glow);
  stars.update(ctx, 11, starsOpen);
}

}  // namespace velqa::worlds::kit

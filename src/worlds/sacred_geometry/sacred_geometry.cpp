/*
 * Builds one wireframe tube per entry of SIDES round a closed spline and carries the camera
 * through them, showing one tube except while two cross-fade. build() must run before tick(),
 * which uses the path, tubes and lights without checks. tick() advances two places on the loop by
 * elapsed time, one for the camera and one for the lights, and then sets brightness and colour
 * from the sound.
 */
#include "worlds/sacred_geometry/sacred_geometry.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"
#include "worlds/kit/scenery.h"
#include "worlds/pools.h"
#include "worlds/textures.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace sacred_geometry;
using kit::f32;

namespace sacred_geometry {

const std::vector<gfx::Vec3>& loopTable() {
  static const std::vector<gfx::Vec3> table = [] {
    const float xzy[][3] = {
        {389, 246, 0},   {410, 255, 20},  {413, 268, 7},   {431, 261, 12}, {418, 244, 30},
        {416, 217, 25},  {420, 205, 8},   {427, 227, -20}, {432, 236, 5},  {444, 228, 12},
        {451, 232, 41},  {446, 246, 72},  {443, 264, 96},  {446, 278, 65}, {463, 267, 20},
        {460, 258, -10}, {464, 243, -20}, {459, 233, 0},   {475, 225, 22}, {484, 225, 29},
        {490, 214, 51},  {476, 202, 55},  {462, 202, 55},  {446, 205, 42}, {440, 192, 42},
        {430, 183, 72},  {413, 184, 58},  {406, 191, 32},  {406, 207, 0},  {402, 220, 0},
        {390, 222, 20},  {385, 228, 10},  {389, 246, 0}};
    std::vector<gfx::Vec3> v;
    // Swaps the columns into x, y, z order: {410, 255, 20} becomes (410, 20, 255).
    for (const auto& p : xzy) v.push_back({p[0], p[2], p[1]});
    return v;
  }();
  return table;
}

// Each point is compared with the last one kept, then the tail with the first. The loop table's 33
// points become 32. Empty input stays empty and a single point survives, because the size is
// tested before the ends are compared.
std::vector<gfx::Vec3> dedupePath(const std::vector<gfx::Vec3>& points) {
  std::vector<gfx::Vec3> out;
  for (const gfx::Vec3& p : points) {
    if (out.empty() || gfx::length(p - out.back()) > 1e-6f) out.push_back(p);
  }
  while (out.size() > 1 && gfx::length(out.back() - out.front()) <= 1e-6f) out.pop_back();
  return out;
}

}  // namespace sacred_geometry

CoasterWorld::CoasterWorld() {
  look_.bloomStrength = 0.5;
  look_.bloomThreshold = 0.5;
  look_.envIntensity = 0;
  look_.flareGate = FlareGate::Beat;
  look_.beatLift = 0.45;
  camera->fov = 60;
  camera->farZ = 3000;
  camera->updateProjectionMatrix();
}

void CoasterWorld::build() {
  scene->background = Color{0, 0, 0};
  path_ = std::make_unique<geo::ClosedSpline>(dedupePath(loopTable()));
  for (size_t s = 0; s < SIDES.size(); ++s) {
    // Without an index no vertex is shared, so six in a row form one face and can carry its
    // colour: vertex 2166 belongs to face 361, hue 359.
    auto g = geo::tube(*path_, SEGMENTS, f32(RADIUS), SIDES[s])->toNonIndexed();
    // Each face (two triangles of a quad) gets its own hue.
    const int verts = g->vertexCount();
    std::vector<float> colour(static_cast<size_t>(verts) * 3);
    for (int v = 0; v < verts; ++v) {
      const Color c = Color::hsl(f32(faceHue(v / 6) / 360.0), 1, 0.5f);
      colour[v * 3] = c.r;
      colour[v * 3 + 1] = c.g;
      colour[v * 3 + 2] = c.b;
    }
    g->setAttribute("color", 3, std::move(colour));
    auto m = Material::lambert(Color{1, 1, 1});
    m->vertexColors = true;
    m->wireframe = true;
    // The camera rides inside, so the back faces are the ones to draw.
    m->side = gfx::Side::Back;
    m->transparent = true;
    auto mesh = std::make_shared<gfx::Mesh>(g, m);
    mesh->frustumCulled = false;
    mesh->visible = s == 0;
    scene->add(mesh);
    tubes_[s] = mesh;
  }
  std::vector<float> pos;
  for (int k = 0; k < 3000; ++k) {
    // The arcsine makes the height uniform, which spreads the stars evenly over the sphere; a
    // uniform angle would crowd them at the poles.
    const double a = r() * 2 * gfx::PI, b = std::asin(r() * 2 - 1);
    pos.insert(pos.end(), {f32(440 + std::cos(a) * std::cos(b) * 1400), f32(std::sin(b) * 1400),
                           f32(230 + std::sin(a) * std::cos(b) * 1400)});
  }
  auto stars = std::make_shared<gfx::Geometry>();
  stars->setAttribute("position", 3, std::move(pos));
  addGlowPoints(*scene, stars, glowTexture(), Color{1, 1, 1}, 4);
  ambient_ = gfx::makeAmbient(Color::hex(0x555F6E), 1.7f);
  scene->add(ambient_);
  headlight_ = std::make_shared<gfx::PointLight>(Color{1, 1, 1}, 1.0f, 50.0f);
  scene->add(headlight_);
  for (auto& l : lights_) {
    l = std::make_shared<gfx::PointLight>(Color{1, 1, 1}, 1.0f, 20.0f);
    scene->add(l);
  }
}

void CoasterWorld::tick(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double bass = std::max(ctx.frame.bass, sources().amp("bass"));
  const double low = sources().low();
  // Summing small steps lets the bass change the speed without a jump in place. A lap takes about
  // 111 s at bass 0 and 65 s at bass 1.
  u = std::fmod(u + RIDE * (1 + 0.7 * bass) * ctx.dt, 1.0);
  chase = std::fmod(chase + CHASE * ctx.dt, 1.0);
  const gfx::Vec3 at = path_->pointAt(f32(u));
  const gfx::Vec3 ahead = path_->pointAt(f32(std::fmod(u + 0.01, 1.0)));
  camera->position = at;
  camera->lookAt(ahead);
  // The cross-section steps on every section change, or after 30 s without one.
  sinceStep_ += ctx.dt;
  // A section change also restarts the 30 s count. A step during a fade drops the older tube at
  // once, since only one old index is kept.
  if (ctx.section.change || sinceStep_ >= STEP_SEC) {
    oldIndex_ = sidesIndex;
    sidesIndex = (sidesIndex + 1) % static_cast<int>(SIDES.size());
    sinceStep_ = 0;
    fade = 0;
    ++steps;
  }
  fade = std::min(1.0, fade + ctx.dt / FADE_SEC);
  const Color glow =
      palColor(ctx.render, chase) * f32(0.32 + 0.5 * env.downbeatFlare + 0.5 * env.pulse);
  for (size_t s = 0; s < tubes_.size(); ++s) {
    const bool isNew = static_cast<int>(s) == sidesIndex, isOld = static_cast<int>(s) == oldIndex_;
    tubes_[s]->visible = isNew || (isOld && fade < 1);
    // The new tube is tested first: at the start both indexes are 0, and that tube must stay at
    // full opacity.
    tubes_[s]->material->opacity = f32(isNew ? fade : 1 - fade);
    tubes_[s]->material->emissive = glow;
  }
  ambient_->intensity = f32((1.7 + 1.3 * bass) * (1 + 0.6 * env.pulse));
  headlight_->position = ahead;
  headlight_->intensity = f32(1 + 4 * sources().flash("snare") + 2 * env.downbeatFlare);
  const double sparkle = env.airSparkle;
  for (int i = 0; i < LIGHTS; ++i) {
    double amp = 0, flash = 0;
    // Light i follows the strongest of voices 3i to 3i + 2, so light 4 reads 12 to 14.
    for (int v = 3 * i; v < 3 * i + 3; ++v) {
      amp = std::max(amp, ctx.amp(v));
      flash = std::max(flash, env.vFlash[v]);
    }
    auto& l = *lights_[i];
    l.position = path_->pointAt(f32(std::fmod(chase + 0.2 * i, 1.0)));
    l.intensity = f32(0.5 + 5 * amp + 7 * flash + 6 * low + 3 * sparkle + 5 * env.downbeatFlare);
    l.distance = f32(20 + 26 * amp + 18 * flash + 24 * low + 14 * env.downbeatFlare);
    const Color lowHue = Color::hsl(f32(sources().hue("bass")), 1, 0.5f);
    // A flash of 0.5 without sparkle mixes in 0.65 * 0.5 = 0.325 of white. The clamp holds white
    // to a half, so the palette colour is never washed out by it.
    l.color = palColor(ctx.render, i / 5.0)
                  .lerp(Color{1, 1, 1}, f32(std::min(1.0, 0.4 + 0.5 * flash + 0.4 * sparkle) * 0.5))
                  .lerp(lowHue, f32(0.5 * low));
  }
}

}  // namespace velqa::worlds

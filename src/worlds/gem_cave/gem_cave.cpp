/*
 * Builds a crystal cave with sixteen gems and lights each one from its voice or from an instrument
 * matched to it. Once a frame, journey() assigns sources to gems in gemSource, then turns the
 * choice into extra flash for the base. The overrides pieceAcross() and pieceColour() read the
 * same assignment, so a gem's place and colour follow its instrument. The drop levels add a
 * general flash and send a swarm of bats toward the viewer.
 */
#include "worlds/gem_cave/gem_cave.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace gem_cave;
using kit::addPart;
using kit::f32;

namespace gem_cave {

// Several kinds may share a gem, such as kick and drums on gem 2; journey() settles which one
// wins. The -1 for an unlisted kind must be checked before it is used as an index.
int gemForKind(const std::string& kind) {
  static const std::pair<const char*, int> TABLE[] = {
      {"kick", 2},   {"drums", 2}, {"bass", 0},  {"snare", 7}, {"harmony", 4}, {"vocals", 4},
      {"guitar", 3}, {"piano", 1}, {"other", 6}, {"hats", 15}, {"air", 12},
  };
  for (const auto& [k, gem] : TABLE)
    if (kind == k) return gem;
  return -1;
}

// Covers three cases: a gem with its own source, a gem without one while sources exist, and a
// frame without sources, where the voice alone drives it.
GemDrive gemDrive(bool mapped, bool sourcesPresent, double voiceAmp, double sourceFlash,
                  double sourceAmp, double caveFlare) {
  // The louder of voice and source wins, so a source can only raise a gem's level. A source flash
  // of 1 with a flare of 0.5 gives 1.1 + 0.4 = 1.5, exactly the cap.
  if (mapped)
    return {std::min(1.5, 1.1 * sourceFlash + 0.8 * caveFlare), std::max(voiceAmp, sourceAmp),
            true};
  // Only the downbeat flare reaches these gems, and more weakly: a flare of 1 adds 0.5.
  if (sourcesPresent) return {std::min(1.4, 0.5 * caveFlare), voiceAmp, false};
  return {0, voiceAmp, false};
}

}  // namespace gem_cave

GemCaveWorld::GemCaveWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {5, 15},
          .wave = {130, 10, 220, 0.5},
          .pieces = {7.5, 4.5, 170, 14},
          .drops = {2.6, BAT_SEC},
          .passerSec = 5,
          .look = {0.65, 0.35, 0.4},
          .bodyTint = 0x1A1620,
          .flashCap = 1.5,
          .own =
              kit::OwnSkySpec{0x0A0810, 0.1, 0.013, 0x4A4060, 1.2, 0xB0C0FF, 0.5, {10, 60, -30}}}) {
  look_.flareTau = 0.4;
  look_.flareBloom = 0.4;
}

// Uses the source's pan in place of the voice's while a source holds the gem. The lane's 7.5 and
// 4.5 repeat the first two piece values in the constructor.
double GemCaveWorld::pieceAcross(int i, double pan, double draw) const {
  // A gem lit by a source stands on that source's side.
  double p = pan;
  if (!gemSource[i].empty()) p = sources().pan(gemSource[i]);
  return kit::VoiceLane{7.5, 4.5}.place(p, i, draw);
}

// The stored hue is read only while the gem has a source, because journey() sets the two together
// and does not clear the hue afterwards.
Color GemCaveWorld::pieceColour(const WorldContext& ctx, int i) const {
  if (!gemSource[i].empty()) return Color::hsl(f32(hue_[i]), 0.85f, 0.6f);
  return palColor(ctx.render, i / 16.0);
}

// The numbered shapes match indices from gemForKind(), so renumbering a gem there means moving its
// case here; the rest become crystal clusters.
gfx::ObjectPtr GemCaveWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  auto rock = Material::standard(Color::hex(0x2A2430), 0.9f);
  m.glow->metalness = 0.3f;
  m.glow->roughness = 0.15f;
  // The rock plinth is 6 high and centred at -3, so its top is at y = 0, the level the shapes are
  // built up from.
  addPart(*g, geo::cylinder(1.2f, 1.6f, 6, 8), rock, {0, -3, 0});
  switch (i) {
    case 0:  // geode: a split stone lined with crystal
      addPart(*g, geo::sphere(1.6f, 12, 8, 0, gfx::PI), rock, {0, 1.4f, 0});
      addPart(*g, geo::circle(1.4f, 12), m.glow, {0, 1.4f, 0.01f});
      break;
    case 1:  // crystal organ: a row of rising pipes
      // Each pipe is half a unit taller than the last and its centre rises by a quarter, which
      // keeps the feet level at 0.
      for (int k = 0; k < 6; ++k)
        addPart(*g, geo::cylinder(0.2f, 0.25f, 1.5f + k * 0.5f, 6), m.glow,
                {f32(k * 0.5 - 1.25), f32(0.75 + k * 0.25), 0});
      break;
    case 2:  // amethyst throne
      addPart(*g, geo::box(2, 0.6f, 1.8f), m.glow, {0, 0.3f, 0});
      addPart(*g, geo::box(2, 2.6f, 0.5f), m.glow, {0, 1.6f, -0.7f});
      break;
    case 4:  // crystal pool
      addPart(*g, geo::circle(1.8f, 20), m.glow, {0, 0.05f, 0}, {-gfx::PI / 2, 0, 0});
      break;
    case 12:  // stalagmite candles
      for (int k = 0; k < 4; ++k) {
        addPart(*g, geo::cone(0.3f, 1.4f + k * 0.4f, 6), rock,
                {f32(k * 0.7 - 1), f32(0.7 + k * 0.2), 0});
        addPart(*g, geo::sphere(0.18f, 6, 4), m.glow, {f32(k * 0.7 - 1), f32(1.5 + k * 0.6), 0});
      }
      break;
    case 15:  // singing shard
      // Stretched to 2.16 units above and below its centre at 2.2, the shard ends just over the
      // plinth.
      addPart(*g, geo::octahedron(0.9f), m.glow, {0, 2.2f, 0})->scale = {0.5f, 2.4f, 0.5f};
      break;
    default:  // clusters of crystals
      // Gives 3 to 6 crystals depending on the index: gem 5 has 4 and gem 7 has 6. The sines only
      // scatter them, so a gem looks the same on every build.
      for (int k = 0; k < 3 + i % 4; ++k)
        addPart(*g, geo::cone(0.35f, 1.8f + (k % 3) * 0.7f, 6), m.glow,
                {f32(std::sin(k * 2.1) * 0.6), 0.9f, f32(std::cos(k * 2.1) * 0.5)},
                {f32(std::sin(k * 1.7) * 0.4), 0, f32(std::cos(k * 1.3) * 0.4)});
  }
  return g;
}

std::vector<std::function<void()>> GemCaveWorld::scenery() {
  return {
      [this] {
        auto wall = Material::standard(Color::hex(0x3A3042), 0.85f);
        // The viewer is inside the tube, so its inward faces are the ones to draw.
        wall->side = gfx::Side::Back;
        auto cave = jitterGeometry(geo::cylinder(RADIUS, RADIUS, 600, 18, 40, true), 1.2);
        // Turned to lie along z, the open tube spans z = 20 to -580, with the camera inside it at
        // z = 6.
        addPart(*scene, cave, wall, {0, 6, -280}, {gfx::PI / 2, 0, 0});
        // The slab is 1 thick and centred half a unit low, which puts its surface exactly at
        // FLOOR_Y.
        addPart(*scene, geo::box(40, 1, 600), Material::standard(Color::hex(0x241E28)),
                {0, f32(FLOOR_Y - 0.5), -280});
        auto down = geo::cone(0.7f, 5, 6);
        // Turns the geometry itself upside down, so the scattered copies hang with the tip
        // downward.
        down->rotateX(gfx::PI);
        stalactites_ = scatter({{down, wall, 0}}, {.count = 45,
                                                   .nearX = 1,
                                                   .farX = 11,
                                                   .span = 300,
                                                   .scaleMin = 0.6,
                                                   .scaleMax = 1.8,
                                                   .y = 14});
        stalagmites_ = scatter({{geo::cone(0.8f, 4, 6), wall, 2}}, {.count = 45,
                                                                    .nearX = 4,
                                                                    .farX = 11,
                                                                    .span = 300,
                                                                    .scaleMin = 0.5,
                                                                    .scaleMax = 1.6,
                                                                    .y = FLOOR_Y});
        auto water = Material::standard(Color::hex(0x10283A), 0.1f, 0.8f);
        stream_ = std::make_unique<kit::HeightGrid>(*scene, 4, 300, 4, 80, water, -140);
        stream_->mesh().position = {0, f32(FLOOR_Y + 0.05), 0};
      },
      [this] {
        bulbs_ = kit::glowSprites(
            *scene, 12, 1.4, 1.4, [](int) { return Color::hex(0xFFC070); }, 0.9);
        beams_ = kit::glowSprites(
            *scene, 6, 4, 40, [](int k) { return Color::hex(k % 2 ? 0xB8C8FF : 0xC070FF); }, 0.15);
        for (size_t k = 0; k < beams_.size(); ++k)
          beams_[k]->position = {f32((k % 2 ? 5 : -5) + k * 0.3), 4, f32(-30 - 40.0 * k)};
        drops_ = std::make_unique<StreakPool>(
            *scene, StreakConfig{.count = 12, .life = 0.8, .trail = 0.06, .color = 0xCFE8FF});
        for (int k = 0; k < BATS; ++k) {
          bats_.push_back(
              kit::flyer(*scene, {.wingW = 0.7, .wingH = 0.35, .color = 0x14101A}, random(), 0.05));
          // Bats stay hidden until journey() sees a swarm.
          bats_.back().group->visible = false;
        }
      }};
}

// The gem assignment must come before the loop that fills pieceExtra, which reads it.
void GemCaveWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  camera->position = {f32(0.6 * std::sin(t * 0.2)), f32(0.4 * std::sin(t * 0.15)), 6};
  camera->lookAt({0, -0.5, -40});
  stalactites_->update(move);
  stalagmites_->update(move);
  stream_->update([&](double x, double z) {
    return 0.08 * std::sin(z * 0.6 + t * 3 + x) * (1 + env.bassGlow);
  });
  stream_->mesh().position.z = f32(std::fmod(dist, 10.0));
  for (size_t k = 0; k < bulbs_.size(); ++k) {
    // Bulbs form a loop: each comes nearer as dist grows, reaches z = 10 and returns to the far
    // end. fmod would give a negative result for a negative input, so the large multiple of the
    // spacing keeps its argument positive as dist grows.
    double z =
        -std::fmod(k * BULB_EVERY - dist + 1e6 * BULB_EVERY, bulbs_.size() * BULB_EVERY) + 10;
    bulbs_[k]->position = {f32(k % 2 ? 6 : -6), f32(8 - 0.3 * std::sin(k)), f32(z)};
    bulbs_[k]->material->opacity = f32(0.7 + 0.3 * env.pulse);
  }
  // Adding k to the phase stops the beams from brightening together.
  for (size_t k = 0; k < beams_.size(); ++k)
    beams_[k]->material->opacity = f32(0.08 + 0.1 * env.bassGlow + 0.06 * std::sin(t * 0.7 + k));
  // Instrument sources light their gems.
  std::array<double, VOICE_PIECES> best{};
  // Cleared each frame, so a gem goes back to its voice as soon as its source is gone.
  gemSource.fill("");
  if (ctx.frame.sources) {
    for (const auto& s : *ctx.frame.sources) {
      // A source without a kind is looked up by its id instead.
      const int gem = gemForKind(s.kind.empty() ? s.id : s.kind);
      if (gem < 0) continue;
      const double score = sources().flash(s.id) + sources().amp(s.id);
      // The first source claims a gem even with a score of 0; a later one must score strictly
      // higher, so ties keep the first. With kick at 0.9 and drums at 1.2, gem 2 goes to the
      // drums.
      if (gemSource[gem].empty() || score > best[gem]) {
        best[gem] = score;
        gemSource[gem] = s.id;
        hue_[gem] = s.hue;
      }
    }
  }
  const bool present = env.sources;
  for (int i = 0; i < VOICE_PIECES; ++i) {
    const std::string& id = gemSource[i];
    const GemDrive d =
        gemDrive(!id.empty(), present, ctx.amp(i), id.empty() ? 0 : sources().flash(id),
                 id.empty() ? 0 : sources().amp(id), env.downbeatFlare);
    // Only the amount by which the source exceeds the voice is added: a voice at 0.3 and a source
    // at 0.8 give 0.5 on top of the flash.
    pieceExtra[i] = d.extraFlash + (d.amp - ctx.amp(i));
  }
  // Water drips from the ceiling on strong onsets.
  for (int i = 0; i < VOICE_PIECES; ++i) {
    // Dividing this frame's move by dt gives a speed, so the drop travels forward with the cave
    // while it falls. The floor of 1e-3 avoids dividing by zero on an empty frame.
    if (ctx.onset(i) && ctx.amp(i) > 0.3 && r() < 0.5)
      drips += drops_->fire(pieceX(i) * 0.8, 14, pieceZ(i), 0, -24, move / std::max(ctx.dt, 1e-3));
  }
  drops_->update(ctx.dt);
  extraFlash = 0.7 * drops.a();
  const double swarm = drops.b();
  for (int k = 0; k < BATS; ++k) {
    Flapper& b = bats_[k];
    // Visibility is set again each frame, and hidden bats skip the flight work below.
    b.group->visible = swarm > 0.02;
    if (!b.group->visible) continue;
    // As the swarm level falls from 1 to 0, p rises and carries the bats from z = -60 to about the
    // camera, while their sideways spread widens from 2 to 8 units. Subtracting k strings them out
    // in a line.
    const double p = 1 - swarm;
    kit::fly(b,
             {f32(std::sin(k * 2.3) * (2 + 6 * p)), f32(2 + std::cos(k * 1.7) * (1 + 4 * p)),
              f32(-60 + 66 * p - k)},
             0, t + k, 16);
  }
}

}  // namespace velqa::worlds

/*
 * Runs a walk through falling glyphs: the scenery is built once, then journey() moves and lights
 * it every frame from the music. journey() first turns source flashes and downbeats into decaying
 * levels (flicker, accent, surge), then feeds those levels to the rain, hills, grid, camera,
 * pieces and rabbit, so the levels have to be updated before anything that reads them. Rain, hills
 * and grid all advance by the same `move`, which keeps them in step. Both scenery stages must have
 * run before journey(), because it uses their objects without null checks.
 */
#include "worlds/digital_rain/digital_rain.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace digital_rain;
using kit::addPart;
using kit::f32;

CodeRainWorld::CodeRainWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {2.4, 5},
          .wave = {120, 12, 240, 0.5},
          .pieces = {22, 4.5, 170, 14},
          .drops = {1.4, 1.6},
          .passerSec = RABBIT_SEC,
          .look = {0.5, 0.5, 0.2},
          .bodyTint = 0x021006,
          .own =
              kit::OwnSkySpec{0x010604, 0.12, 0.007, 0x1A4A2A, 0.8, 0xA0FFC0, 0.6, {0, 40, 30}}}) {}

Color CodeRainWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0).lerp(Color::hex(kit::CODE_GREEN), 0.55f);
}

Color CodeRainWorld::skyShift(const WorldContext&, const Color& c) const {
  return c.lerp(Color::hex(0xC8FFD8), f32(0.35 * drops.b()));
}

gfx::ObjectPtr CodeRainWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // journey() scrolls this map by voice i alone; a map shared between pieces would show only the
  // offset written last.
  m.glow->map = ownTexture(kit::glyphSkin(0.75));
  m.glow->emissiveMap = m.glow->map;  // the glyphs glow, the ground between them stays dark
  if (m.glow->map) m.glow->map->repeat = {2, 2};
  switch (i % 5) {
    case 0:
      addPart(*g, geo::box(2.4f, 2.4f, 2.4f), m.glow, {0, 1.5f, 0});
      break;
    case 1:
      addPart(*g, geo::sphere(1.6f, 16, 12), m.glow, {0, 1.8f, 0});
      break;
    case 2:
      addPart(*g, geo::torus(1.4f, 0.5f, 10, 24), m.glow, {0, 2, 0});
      break;
    case 3:
      addPart(*g, geo::cylinder(0.8f, 0.8f, 5, 12), m.glow, {0, 2.5f, 0});
      break;
    default:
      addPart(*g, geo::octahedron(1.8f), m.glow, {0, 2, 0});
  }
  return g;
}

std::vector<std::function<void()>> CodeRainWorld::scenery() {
  return {
      [this] {
        rain_ = std::make_unique<kit::CodeRain>(
            *scene, kit::CodeRainConfig{.columns = COLUMNS, .nearX = 3.5, .farX = 26, .span = 160},
            random());
        const double densities[] = {0.35, 0.55, 0.75, 0.9};
        for (int k = 0; k < 4; ++k) {
          // One material serves all the hills of a band and is also kept in skins_, so a single
          // write in journey() lights and scrolls the whole band.
          auto skin = Material::standard(Color{0.5f, 1, 0.6f}, 0.8f);
          skin->map = ownTexture(kit::glyphSkin(densities[k]));
          if (skin->map) skin->map->repeat = {4, 2};
          skin->emissive = Color::hex(kit::CODE_GREEN);
          skin->emissiveMap = skin->map;
          skin->emissiveIntensity = 0.5f;
          skins_.push_back(skin);
          // The bands overlap but reach further out with k: 30 to 70 for the first, 66 to 130 for
          // the last.
          hills_[k] = scatter({{geo::sphere(14, 20, 10, 0, 2 * gfx::PI, 0, gfx::PI / 2), skin, -2}},
                              {.count = 4,
                               .nearX = 30 + k * 12.0,
                               .farX = 70 + k * 20.0,
                               .span = 400,
                               .scaleMin = 0.7,
                               .scaleMax = 1.5});
        }
        // The grid floor: lines across and along the path.
        std::vector<float> pos;
        for (int k = 0; k <= GRID_LINES; ++k) {
          // Lines along the path, and across it only near by: far off they would crowd into
          // one glaring band at the horizon.
          const float x = f32(-100 + k * 5.0), z = f32(10 - k * 5.0);
          // Vertices go in as pairs, one pair per line. x runs from -100 at k = 0 to 100 at k =
          // 40.
          pos.insert(pos.end(), {x, 0, 10, x, 0, -120});
          if (k < 18) pos.insert(pos.end(), {-100, 0, z, 100, 0, z});
        }
        auto g = std::make_shared<gfx::Geometry>();
        g->setAttribute("position", 3, std::move(pos));
        auto lineMat = kit::additive(Color::hex(kit::CODE_GREEN), 0.35);
        grid_ = std::make_shared<gfx::Line>(g, lineMat, true);
        grid_->frustumCulled = false;
        scene->add(grid_);
      },
      [this] { rabbit_ = kit::quadruped(*scene, kit::lit(0xFFFFFF, 0.8), 0.45, 0.2); }};
}

void CodeRainWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  const double wake = drops.a(), glitch = drops.b();
  const double dt = ctx.dt;
  // Sources: kick tints the wave, hats flicker their side, snare accents the pieces.
  if (env.sources) {
    if (sources().flash("kick") > 0.5 || sources().flash("drums") > 0.5)
      kickTint = Color::hsl(f32(sources().hue("kick")), 0.8f, 0.6f).lerp(Color{1, 1, 1}, 0.4f);
    const double hats = std::max(sources().flash("hats"), sources().flash("air"));
    // Taking the larger of the decayed level and the new flash gives an instant rise and a smooth
    // fall: 0.09 s after a hit about 37% of it is left, and a weaker hit never cuts a stronger one
    // short.
    flicker = std::max(flicker * std::exp(-dt / 0.09), hats);
    flickerSide_ = sources().pan("hats");
    accent = std::max(accent * std::exp(-dt / 0.16), sources().flash("snare"));
  } else {
    flicker *= std::exp(-dt / 0.09);
    accent *= std::exp(-dt / 0.16);
  }
  if (sources().onDownbeat() && sources().beatConfidence() > 0.4 && ctx.frame.energy > 0.05)
    surge = 1;
  surge *= std::exp(-dt / 0.5);
  rate = kit::rainRate(wake, env.tension) * (1 + 0.8 * sources().amp("bass"));
  rain_->setTint(Color::hex(kit::CODE_GREEN).lerp(kickTint, 0.5f));
  rain_->update(dt, rate, move, [&](int, double x, double z) {
    // A column flickers only when it stands on the side the hats are panned to; a centred pan of 0
    // counts as the right side.
    const double side = (x < 0) == (flickerSide_ < 0) ? flicker : 0;
    return 1.3 + 1.4 * wave.at(z) + 0.5 * surge + 0.6 * side * (0.5 + 0.5 * std::sin(t * 60)) +
           0.6 * glitch;
  });
  for (auto& hill : hills_) hill->update(move * 0.4);
  for (auto& s : skins_) {
    s->emissiveIntensity = f32(0.35 + 0.6 * surge + 0.3 * env.pulse);
    if (s->map) s->map->offset.y = f32(std::fmod(t * 0.05 * rate, 1.0));
  }
  // Wrapping at 5, the spacing of the cross lines, puts each line where its neighbour stood, so
  // the jump is invisible: 4.2 plus a move of 1.0 becomes 0.2. Change the spacing and this number
  // together.
  gridScroll_ = std::fmod(gridScroll_ + move, 5.0);
  grid_->position.z = f32(gridScroll_);
  grid_->material->opacity = f32(0.25 + 0.3 * env.pulse + 0.3 * surge);
  // Glitch: the camera shakes and the pieces jitter.
  const double shake = 0.25 * glitch;
  // The shake is written as an absolute position, not added up, so the camera returns exactly to
  // (0, 2.2, 6) when the glitch fades.
  camera->position = {f32(shake * std::sin(t * 53)), f32(2.2 + shake * std::sin(t * 71)), 6};
  camera->lookAt({0, 2.4, -40});
  for (int i = 0; i < VOICE_PIECES; ++i) {
    piece(i).rotation.z = f32(glitch * 0.3 * std::sin(t * 40 + i));
    // The first child is cast to a mesh unchecked, so makePiece() has to add its textured part
    // first.
    if (auto& map = piece(i).children().front(); map) {
      auto* mesh = static_cast<gfx::Mesh*>(map.get());
      if (mesh->material->map)
        mesh->material->map->offset.y = f32(std::fmod(t * (0.1 + 1.5 * ctx.amp(i)), 1.0));
    }
  }
  extraFlash = 0.6 * accent + 0.5 * surge + 0.4 * glitch;
  rabbit_->visible = passer.crossing();
  if (passer.crossing()) {
    const double p = passer.progress(), hop = hopAt(p);
    // The step across ends 40% into each hop while the arc lasts the whole hop, so the rabbit
    // leaps forward and then drops nearly straight down. At p = 0.525 it is 0.4 into its ninth
    // hop: x is already 1.25 and the height is 0.76, close to the top.
    rabbit_->position = {f32(-10 + 20 * hop),
                         f32(std::sin(std::fmod(p * HOPS, 1.0) * gfx::PI) * 0.8), -14};
    rabbit_->rotation.y = gfx::PI;
  }
}

}  // namespace velqa::worlds

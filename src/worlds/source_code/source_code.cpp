/*
 * Runs the arcade: on every tick each piece is matched with the loudest instrument source on its
 * own list, and a scan front travels away down the hall. journey picks the sources, steps the
 * sweep and then feeds rain, motes, bays, wall and signs, all of which scenery must have built
 * before. The picks stay in pieceSource and hue_, where pieceAcross and pieceColour read them to
 * choose a side and a colour. The scan front is a single distance, turned into local brightness by
 * sweepAt.
 */
#include "worlds/source_code/source_code.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace source_code;
using kit::addPart;
using kit::f32;

namespace source_code {

// Rows follow the same piece numbers as the switch in makePiece, so the two must change together.
// The table is static, which keeps the returned reference valid after the call. An index outside
// the table reads its first or last row.
const std::vector<std::string>& candidates(int piece) {
  static const std::vector<std::string> TABLE[VOICE_PIECES] = {
      {"kick", "drums"},                         // standing figure
      {},                                        // walker
      {},                                        // oncoming walker
      {"harmony", "guitar", "piano", "vocals"},  // window-shopper
      {"vocals", "harmony", "piano"},            // phone-checker
      {"air", "hats"},                           // child with a balloon
      {"snare", "drums"},                        // directory kiosk
      {},                                        // planter
      {"snare", "drums"},                        // A-frame sign
      {"bass", "kick"},                          // cash machine
      {"air", "hats"},                           // hanging banner
      {"bass", "kick", "drums"},                 // bollard
      {},                                        // mannequin
      {"harmony", "piano", "other"},             // clock pillar
      {"hats", "air"},                           // receipts
      {"hats", "air"},                           // falling cursor
  };
  return TABLE[std::clamp(piece, 0, VOICE_PIECES - 1)];
}

// The comparison is strict, so on a tie the earlier candidate wins and the order of a table row
// matters: kick and drums both at 0.3 give kick. A piece with no candidates, or with none above
// the threshold, gets the empty string.
std::string pickSource(int piece, const std::function<double(const std::string&)>& score) {
  std::string best;
  double top = 0.02;
  for (const std::string& id : candidates(piece)) {
    const double s = score(id);
    if (s > top) {
      top = s;
      best = id;
    }
  }
  return best;
}

}  // namespace source_code

SourceCodeWorld::SourceCodeWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {2.2, 4.6},
          .wave = {150, 14, 240, 0.5},
          .pieces = {9, 3.5, 180, 14},
          .drops = {1.4, 1.6},
          .passerSec = 3,
          .look = {0.7, 0.35, 0.1},
          .bodyTint = 0x03140A,
          .flashCap = 1.6,
          .own =
              kit::OwnSkySpec{0x010604, 0.12, 0.014, 0x2A6A3A, 0.9, 0xB0FFC8, 0.5, {0, 40, 20}}}) {
  look_.ao = true;
  look_.grade = true;
  look_.gradeSettings = {1.24f, 1.12f, 1.0f, 0.006f, {0.94f, 1.07f, 0.98f}};
}

// The picked source's pan can carry a piece across the aisle: a spread pan of 0.3 with a source
// panned to -0.5 gives 0.3 - 0.4 = -0.1, so it stands on the left. A sum of exactly zero goes
// right. Only the sign is used; the distance comes from draw, from 3.5 at 0 to 9 at 1, short of
// the walls at 11.
double SourceCodeWorld::pieceAcross(int i, double pan, double draw) const {
  const double nudge = pieceSource[i].empty() ? 0 : sources().pan(pieceSource[i]) * 0.8;
  const double side = spreadPan(pan, i) + nudge < 0 ? -1 : 1;
  return side * (3.5 + 5.5 * draw);
}

// hue_ is written only while a source is picked, so it is read only under that same condition. A
// mapped piece keeps more of its own hue, 40% green against 55% for a voice-only piece.
Color SourceCodeWorld::pieceColour(const WorldContext& ctx, int i) const {
  const Color green = Color::hex(kit::CODE_GREEN);
  if (!pieceSource[i].empty()) return Color::hsl(f32(hue_[i]), 0.8f, 0.55f).lerp(green, 0.4f);
  return palColor(ctx.render, i / 16.0).lerp(green, 0.55f);
}

Color SourceCodeWorld::skyShift(const WorldContext&, const Color& c) const {
  return c.lerp(Color::hex(0xC8FFD8), f32(0.25 * drops.b()));
}

gfx::ObjectPtr SourceCodeWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // One glyph texture serves as colour map and emissive map, so the light comes from the glyphs
  // and not from the whole surface.
  m.glow->map = ownTexture(kit::glyphSkin(0.9));
  m.glow->emissiveMap = m.glow->map;
  // Body, head and two legs. A positive lean tips the body towards +z, and the head is shifted the
  // same way to stay on the shoulders, while the legs remain upright.
  const auto figure = [&](float lean) {
    addPart(*g, geo::capsule(0.35f, 1.1f), m.glow, {0, 1.05f, 0}, {lean, 0, 0});
    addPart(*g, geo::sphere(0.26f, 10, 8), m.glow, {0, 2.05f, lean * 0.6f});
    addPart(*g, geo::capsule(0.13f, 0.8f), m.glow, {-0.22f, 0.4f, 0});
    addPart(*g, geo::capsule(0.13f, 0.8f), m.glow, {0.22f, 0.4f, 0});
  };
  switch (i) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 12:
      figure(i == 1 ? 0.15f : 0);
      break;
    case 4:  // phone-checker with a screen
      figure(0.2f);
      addPart(*g, geo::box(0.2f, 0.3f, 0.02f), kit::lit(0xFFFFFF, 2), {0, 1.5f, 0.4f});
      break;
    case 5:  // child with a balloon
      addPart(*g, geo::capsule(0.25f, 0.6f), m.glow, {0, 0.6f, 0});
      addPart(*g, geo::sphere(0.2f, 8, 6), m.glow, {0, 1.25f, 0});
      addPart(*g, geo::sphere(0.35f, 10, 8), m.glow, {0.3f, 2.6f, 0});
      break;
    case 6:
      addPart(*g, geo::box(0.8f, 2, 0.5f), m.glow, {0, 1, 0});
      break;  // kiosk
    case 7:
      addPart(*g, geo::cylinder(0.6f, 0.45f, 0.9f, 10), m.glow, {0, 0.45f, 0});
      break;  // planter
    case 8:
      addPart(*g, geo::cone(0.6f, 1.3f, 4), m.glow, {0, 0.65f, 0});
      break;  // A-frame
    case 9:
      addPart(*g, geo::box(1, 1.8f, 0.6f), m.glow, {0, 0.9f, 0});
      break;  // cash machine
    case 10:
      // A plane has no back, so it is drawn double-sided. Centred at 5.5 and 2.4 tall, it hangs
      // from 6.7 down to 4.3, clear of the figures.
      addPart(*g, geo::plane(1.2f, 2.4f), m.glow, {0, 5.5f, 0})->material->side = gfx::Side::Double;
      break;
    case 11:
      addPart(*g, geo::cylinder(0.2f, 0.2f, 1, 8), m.glow, {0, 0.5f, 0});
      break;  // bollard
    case 13:
      addPart(*g, geo::cylinder(0.2f, 0.25f, 3.4f, 8), m.body, {0, 1.7f, 0});
      // A cylinder's axis runs along y, so the quarter turn about x makes the round clock face
      // look along the aisle.
      addPart(*g, geo::cylinder(0.6f, 0.6f, 0.2f, 16), m.glow, {0, 3.5f, 0}, {gfx::PI / 2, 0, 0});
      break;
    case 14:  // receipts curling down
      for (int k = 0; k < 4; ++k)
        addPart(*g, geo::plane(0.3f, 0.8f), m.glow, {f32(k * 0.3), f32(0.4 + k * 0.6), 0},
                {0, 0, f32(k * 0.3)});
      break;
    // Takes the last piece, 15, and any index without a case of its own. The half turn points the
    // cone's tip downwards.
    default:
      addPart(*g, geo::cone(0.3f, 0.9f, 3), m.glow, {0, 4, 0}, {gfx::PI, 0, 0});  // falling cursor
  }
  return g;
}

// Two build stages. journey uses the wall, signs and bays from the first and the rain and motes
// from the second without checking them, so both have to run before the first tick.
std::vector<std::function<void()>> SourceCodeWorld::scenery() {
  return {[this] {
            wallMat_ = Material::standard(Color{0.6f, 1, 0.7f}, 0.7f);
            wallMat_->map = ownTexture(kit::glyphSkin(0.55));
            // The wall is 320 by 9 units, so 40 by 3 repeats make one tile 8 units long and 3
            // high. journey divides dist by that same 8; change the two together.
            if (wallMat_->map) wallMat_->map->repeat = {40, 3};
            wallMat_->emissive = Color::hex(kit::CODE_GREEN);
            wallMat_->emissiveMap = wallMat_->map;
            wallMat_->side = gfx::Side::Double;
            // Centred on z = -140 and 320 long, the walls, ceiling and floor reach from z = 20,
            // behind the camera, to z = -300.
            addPart(*scene, geo::plane(320, CEILING), wallMat_,
                    {f32(-WALL_X), f32(CEILING / 2), -140}, {0, gfx::PI / 2, 0});
            addPart(*scene, geo::plane(320, CEILING), wallMat_,
                    {f32(WALL_X), f32(CEILING / 2), -140}, {0, -gfx::PI / 2, 0});
            addPart(*scene, geo::plane(2 * WALL_X, 320),
                    Material::standard(Color::hex(0x04140A), 0.6f), {0, f32(CEILING), -140},
                    {gfx::PI / 2, 0, 0});
            addPart(*scene, geo::plane(2 * WALL_X, 320),
                    Material::standard(Color::hex(0x06180C), 0.3f, 0.4f), {0, 0, -140},
                    {-gfx::PI / 2, 0, 0});
            bays_ = gfx::makeGroup();
            signMat_ = kit::lit(kit::CODE_GREEN, 1.4);
            signMat_->map = ownTexture(kit::glyphSkin(0.9));
            auto glass = kit::additive(Color::hex(0x80FFB0), 0.08);
            // Signs stand 0.2 inside the wall and the glass another 0.1 further in, so they do not
            // share a plane with it. Each pane is centred 8 units past its sign, halfway to the
            // next one. The signs share one material, so they brighten together.
            for (int k = 0; k < BAYS; ++k) {
              for (double side : {-1.0, 1.0}) {
                const float x = f32(side * (WALL_X - 0.2));
                addPart(*bays_, geo::plane(6, 1.2f), signMat_, {x, 6.8f, f32(-k * BAY_EVERY)},
                        {0, f32(-side * gfx::PI / 2), 0});
                addPart(*bays_, geo::plane(8, 4.5f), glass,
                        {f32(x - side * 0.1), 2.6f, f32(-k * BAY_EVERY - 8)},
                        {0, f32(-side * gfx::PI / 2), 0});
              }
            }
            scene->add(bays_);
          },
          [this] {
            rain_ = std::make_unique<kit::CodeRain>(*scene,
                                                    kit::CodeRainConfig{.columns = RAIN,
                                                                        .nearX = 9.5,
                                                                        .farX = 10.5,
                                                                        .span = 180,
                                                                        .height = CEILING,
                                                                        .width = 1.2},
                                                    random());
            motes_ = motes({.count = MOTES,
                            .width = 20,
                            .yMin = 0.3,
                            .yMax = 8.5,
                            .depth = 90,
                            .colour = kit::CODE_GREEN,
                            .size = 0.12,
                            .wander = 0.3});
          }};
}

// A bell curve around the front at z = -sweep, 1 at the front itself and about 0.61 at 9 units to
// either side. With sweep at 100, z = -100 gives 1 and z = -109 gives exp(-0.5). A negative sweep
// means no scan is running.
double SourceCodeWorld::sweepAt(double z) const {
  if (sweep < 0) return 0;
  return std::exp(-(z + sweep) * (z + sweep) / (2 * SWEEP_SIGMA * SWEEP_SIGMA));
}

void SourceCodeWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  const double wake = drops.a(), glitch = drops.b();
  // Pieces that answer to the instrument sources take the strongest of theirs.
  for (int i = 0; i < VOICE_PIECES; ++i) {
    // Chosen again on every tick, so a piece may change source as the music shifts. Without
    // sources the name is cleared and the piece falls back to its voice.
    pieceSource[i] =
        env.sources
            ? pickSource(
                  i, [&](const std::string& id) { return sources().flash(id) + sources().amp(id); })
            : "";
    pieceExtra[i] = 0;
    if (pieceSource[i].empty()) continue;
    const std::string& id = pieceSource[i];
    hue_[i] = sources().hue(id);
    // Only the surplus over the piece's own voice is stored. With voice flash 0.5, source flash
    // 0.6 and solidity 1, the mapped flash is 0.5 + 0.6 x 1.7 = 1.52, a surplus of 1.02; a source
    // level 0.3 above the voice's makes it 1.32. A quieter source takes nothing away, because the
    // level part stops at zero.
    const double flash = mappedFlash(env.vFlash[i], sources().flash(id), sources().solidity(id));
    pieceExtra[i] = flash - env.vFlash[i] + std::max(0.0, sources().amp(id) - ctx.amp(i));
  }
  // The scan sweep.
  const bool downbeat = env.sources && sources().onDownbeat() && sources().beatConfidence() > 0.4;
  // A section change restarts the sweep even in mid-run, whereas a downbeat starts one only when
  // none is running.
  if (ctx.section.change || (downbeat && sweep < 0)) {
    sweep = 0;
    ++sweeps;
  }
  if (sweep >= 0) sweep += SWEEP_SPEED * ctx.dt;
  // At 200 units a second the front passes 260 after about 1.3 seconds and is then parked at -1,
  // which lets the next downbeat start a new one.
  if (sweep > 260) sweep = -1;
  const double rate = kit::rainRate(wake, env.tension) * (1 + 0.6 * sources().high());
  rain_->setTint(Color::hex(kit::CODE_GREEN));
  rain_->update(ctx.dt, rate, move, [&](int, double, double z) {
    return 0.4 + 1.2 * wave.at(z) + 1.5 * sweepAt(z) + 0.4 * glitch;
  });
  motes_->update(ctx.dt, move, t, 0.5 + 0.4 * env.airSparkle);
  // Shifting the group by a whole bay puts each sign where its neighbour stood, so wrapping at
  // BAY_EVERY makes a finite row look endless.
  baysZ_ = std::fmod(baysZ_ + move, BAY_EVERY);
  bays_->position.z = f32(baysZ_);
  if (wallMat_->map) wallMat_->map->offset = {f32(-dist / 8), f32(std::fmod(t * 0.03 * rate, 1.0))};
  // A wall has a single emissive strength, so the scan is sampled at one fixed depth: the whole
  // wall peaks as the front crosses z = -20, about a tenth of a second after the start. The signs
  // are sampled at -30 and peak slightly later.
  wallMat_->emissiveIntensity = f32(0.3 + 0.5 * env.pulse + 1.2 * sweepAt(-20) + 0.4 * glitch);
  signMat_->emissiveIntensity =
      f32(1 + 1.5 * sources().mid() + 1.2 * env.downbeatFlare + 2 * sweepAt(-30));
  const double shake = 0.2 * glitch;
  // The position is rebuilt from fixed values on every tick, so the shake cannot build up and
  // vanishes with the glitch. lookAt comes afterwards because it aims from the current position.
  camera->position = {f32(shake * std::sin(t * 47)), f32(1.8 + shake * std::sin(t * 61)), 6};
  camera->lookAt({0, 2.2, -40});
  extraFlash = 0.4 * glitch + 0.3 * wake;
}

}  // namespace velqa::worlds

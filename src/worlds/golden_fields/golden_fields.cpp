/*
 * Builds a wheat-field world out of simple shapes and moves it past a camera that stays near z 6.
 * The constructor sets the base world's numbers and sky colours, makePiece turns one row of the
 * parts table into a voice's object, and scenery returns the steps that create everything else.
 * Each frame journey works out the wind, then scrolls, leans or drives those objects by the
 * distance travelled, the light wave, the drops and the passer. It uses most of them without a
 * null check, so both scenery steps must have run before it is called.
 */
#include "worlds/golden_fields/golden_fields.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace golden_fields;
using kit::addPart;
using kit::f32;

namespace {
// One part of a farm piece: which shape, glowing or not, where.
struct Part {
  enum Kind { Box, Cyl, Cone, Ball } kind;
  bool glow;
  float a, b, c;  // box: w h d; cylinder: r h; cone: r h; ball: r
  gfx::Vec3 at;
};
// The meaning of a, b and c depends on the kind, and unused ones stay 0 in the table. A cylinder
// gets the same radius at both ends, and Ball is handled by the default case.
gfx::GeometryPtr shapeOf(const Part& p) {
  switch (p.kind) {
    case Part::Box:
      return geo::box(p.a, p.b, p.c);
    case Part::Cyl:
      return geo::cylinder(p.a, p.a, p.b, 10);
    case Part::Cone:
      return geo::cone(p.a, p.b, 8);
    default:
      return geo::sphere(p.a, 12, 8);
  }
}
// The farm pieces and the craft, one list of parts each.
const std::vector<std::vector<Part>> FARM = {
    {{Part::Box, false, 4, 16, 4, {0, 8, 0}},
     {Part::Box, true, 2, 2, 0.2f, {0, 14, 2.1f}}},  // elevator
    {{Part::Box, false, 7, 5, 9, {0, 2.5f, 0}},
     {Part::Box, true, 2, 2.4f, 0.2f, {0, 1.2f, 4.6f}}},  // barn
    {{Part::Cone, false, 2.2f, 9, 0, {0, 4.5f, 0}},
     {Part::Ball, true, 0.5f, 0, 0, {0, 9, 0.6f}}},  // windmill
    {{Part::Cyl, false, 2.4f, 3, 0, {0, 9, 0}},
     {Part::Cyl, true, 0.2f, 7.5f, 0, {0, 3.7f, 0}}},  // water tower
    {{Part::Box, false, 6, 4, 5, {0, 2, 0}},
     {Part::Box, true, 4.4f, 1, 0.2f, {0, 2.4f, 2.6f}}},  // farmhouse
    {{Part::Cyl, false, 1.6f, 10, 0, {-1.8f, 5, 0}},
     {Part::Ball, true, 1.6f, 0, 0, {1.8f, 10, 0}}},  // silos
    {{Part::Cyl, false, 0.2f, 8, 0, {0, 4, 0}},
     {Part::Ball, true, 0.8f, 0, 0, {0, 8.4f, 0}}},  // wind pump
    {{Part::Box, false, 4, 3, 3, {0, 1.5f, 0}},
     {Part::Box, true, 0.8f, 0.1f, 0.4f, {3, 1, 0}}},  // shed
    {{Part::Cyl, false, 0.1f, 3, 0, {0, 1.5f, 0}},
     {Part::Ball, true, 0.4f, 0, 0, {0, 3.1f, 0}}},  // scarecrow
    {{Part::Cyl, false, 1.2f, 1, 0, {0, 0.5f, 0}},
     {Part::Cone, true, 1.5f, 1, 0, {0, 2.6f, 0}}},  // well
    {{Part::Ball, true, 3.2f, 0, 0, {0, 4, 0}},
     {Part::Box, false, 1.2f, 1, 1.2f, {0, 0, 0}}},  // balloon
    {{Part::Ball, true, 2.4f, 0, 0, {0, 0, 0}},
     {Part::Box, false, 1.5f, 0.8f, 1.5f, {0, -3, 0}}},  // blimp
    {{Part::Box, true, 2.4f, 2.4f, 0.05f, {0, 0, 0}},
     {Part::Cyl, false, 0.02f, 14, 0, {0, -8, 0}}},  // kite
    {{Part::Box, false, 1, 1, 4.5f, {0, 0, 0}},
     {Part::Box, true, 7, 0.15f, 1.3f, {0, 0.2f, -0.4f}}},  // plane
    {{Part::Ball, true, 2.8f, 0, 0, {0, 3.6f, 0}},
     {Part::Box, false, 1, 0.9f, 1, {0, 0, 0}}},  // balloon
    {{Part::Ball, true, 3.6f, 0, 0, {0, 4.4f, 0}},
     {Part::Box, false, 1.3f, 1.1f, 1.3f, {0, 0, 0}}},  // balloon
};
// A tuft of wheat: seven slender stalks fanning out from one root, each bowing a little under
// its ear. Stalks and ears are two geometries so each takes its own colour.
constexpr int STALKS = 7;
// Computed from k alone, so stalks and ears, which are built separately, agree on every tip.
// Turning by 2.4 radians per stalk keeps neighbours apart, while the remainders vary lean and
// height: k = 5 leans 0.18 + 2 * 0.08 = 0.34 and stands 1.35 + 0.12 = 1.47 high.
gfx::Vec3 stalkTip(int k) {
  const double a = k * 2.4, lean = 0.18 + (k % 3) * 0.08;
  return {f32(std::cos(a) * lean), f32(1.35 + (k % 4) * 0.12), f32(std::sin(a) * lean)};
}
gfx::GeometryPtr wheatStalks() {
  std::vector<gfx::GeometryPtr> parts;
  for (int k = 0; k < STALKS; ++k) {
    const gfx::Vec3 tip = stalkTip(k);
    // The middle point has 60% of the tip's height but only 20% of its sideways offset, so the
    // stalk rises steeply first and bends outward near the top.
    parts.push_back(
        kit::limb({0, 0, 0}, {tip.x * 0.2f, tip.y * 0.6f, tip.z * 0.2f}, tip, 0.035, 0.02, 2, 3));
  }
  return geo::merge(parts);
}
gfx::GeometryPtr wheatEars() {
  std::vector<gfx::GeometryPtr> parts;
  for (int k = 0; k < STALKS; ++k) {
    const gfx::Vec3 tip = stalkTip(k);
    // Stretch and tilt come before the move because both act about the origin; after it they would
    // drag the ear off its stalk. The stretched ear reaches 0.07 * 3.4 = 0.238 from its centre,
    // which sits 0.2 above the tip, so the two overlap slightly and show no gap.
    auto ear = geo::sphere(0.07f, 4, 3);
    ear->scale(1, 3.4f, 1);
    ear->rotateX(tip.z * 0.9f);
    ear->translate(tip.x * 1.12f, tip.y + 0.2f, tip.z * 1.12f);
    parts.push_back(ear);
  }
  return geo::merge(parts);
}
}  // namespace

FieldsWorld::FieldsWorld()
    : kit::JourneyWorld(
          kit::Travel{6, 14}, kit::WaveSpec{150, 14, 240, 0.5}, kit::PieceSpec{44, 14, 180},
          kit::DropSpec{7, 2.5}, 9, kit::LookSpec{0.45, 0.85, 0.4},
          kit::SkySpec{0x141228, 0x54507A, 1.0, 0xFFC890, 0.9, 0.0032, 240, 0.7, true}, 0x6A3A28) {
  // Golden hour: the evening and sunset skies (and the haze, which takes the sky's colour)
  // glow amber instead of pink.
  rigConfig.stops.evening = gfx::Color::hex(0xD8A860);
  rigConfig.stops.sunset = gfx::Color::hex(0xD0783A);
  rigConfig.dirPos = {-60, 14, -100};  // a low sun
  // JourneyRig creates its lightning cycle only when this is set, and its bolt pool only when
  // bolts is on as well.
  rigConfig.lightning = JourneyConfig::Lightning{.bolts = true};
}

// Flying voices get their place from spreadPan, stretched to 90, and ignore the random draw.
// Ground voices keep the base class's placement.
double FieldsWorld::pieceAcross(int i, double pan, double draw) const {
  if (i >= GROUND_VOICES) return spreadPan(pan, i) * 90;
  return kit::JourneyWorld::pieceAcross(i, pan, draw);
}

// The index goes straight into FARM without a check, so it must be 0 to 15. The row order is
// therefore the voice order: the first ten rows stand on the ground and the last six fly, matching
// GROUND_VOICES.
gfx::ObjectPtr FieldsWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  for (const Part& p : FARM[i]) addPart(*g, shapeOf(p), p.glow ? m.glow : m.body, p.at);
  // This index is tied to the windmill's row in FARM and must change if the rows are reordered.
  if (i == 2) {  // the windmill's blades turn
    blades_ = gfx::makeGroup();
    for (int k = 0; k < 4; ++k)
      addPart(*blades_, geo::box(0.5f, 4, 0.1f), m.body, {0, 2, 0}, {0, 0, f32(k * gfx::PI / 2)});
    // The blades have their own group so that journey can turn them without turning the tower.
    // Height 9 is that of the glowing ball in the windmill's row.
    blades_->position = {0, 9, 0.8f};
    g->add(blades_);
  }
  return g;
}

std::vector<std::function<void()>> FieldsWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0xA07E34);
        // The plane is created upright and needs the quarter turn to lie flat. Centred at z -300
        // and 700 long, it runs from z 50 behind the camera to -650 ahead.
        addPart(*scene, geo::plane(5, 700), Material::standard(Color::hex(0x5A4A38)),
                {0, 0.02f, -300}, {-gfx::PI / 2, 0, 0});
        wheat_ = scatter({{wheatStalks(), Material::standard(Color::hex(0xC89A40), 0.8f), 0},
                          {wheatEars(), Material::standard(Color::hex(0xE8C060), 0.7f), 0}},
                         {WHEAT, 3, 40, 200, 15, 1.2, 1.9});
        corn_ = scatter(
            {{geo::cylinder(0.3f, 0.4f, 3.2f, 5), Material::standard(Color::hex(0x5A7A2A)), 1.6}},
            {160, 42, 70, 260});
        bales_ = scatter(
            {{geo::cylinder(1.1f, 1.1f, 1.6f, 12), Material::standard(Color::hex(0xC89A48)), 1.1}},
            {24, 8, 50, 260});
        cows_ =
            scatter({{geo::box(1.1f, 1.1f, 2.4f), Material::standard(Color::hex(0xE8E2DA)), 1.3},
                     {geo::box(0.6f, 0.6f, 0.8f), Material::standard(Color::hex(0x2A2420)), 1.2}},
                    {12, 12, 40, 260});
      },
      [this] {
        fireflies_ = motes({160, 60, 0.5, 4, 100});
        std::vector<float> pos(STARLINGS * 3, 0.0f);
        auto g = std::make_shared<gfx::Geometry>();
        g->setAttribute("position", 3, std::move(pos));
        flock_ =
            std::make_shared<gfx::Points>(g, Material::points(Color::hex(0x18141A), 0.5f, true));
        // The points start at the origin and are rewritten as the flock wheels, so bounds taken
        // from the old positions could hide it while it is in view.
        flock_->frustumCulled = false;
        flock_->userData.setFlag("velqaDetailApplied");
        scene->add(flock_);
        // Six burst slots here and twelve in the mist pool match the slot numbers journey passes,
        // 0 to 5 and 0 to 11. Change them together.
        chaff_ = std::make_unique<BurstPool>(*scene, glowTexture(), 6, 60,
                                             BurstConfig{.life = 3, .gravity = 2, .size = 0.5},
                                             random());
        mist_ = std::make_unique<BurstPool>(*scene, glowTexture(), 12, 16,
                                            BurstConfig{.life = 2.5, .gravity = 1, .size = 2.4},
                                            random());
        tractor_ = gfx::makeGroup();
        addPart(*tractor_, geo::box(2, 2, 3), Material::standard(Color::hex(0xC0302A), 0.6f),
                {0, 1.6f, 0});
        addPart(*tractor_, geo::cylinder(1.1f, 1.1f, 0.6f, 12),
                Material::standard(Color::hex(0x1A1A1A)), {1.2f, 1.1f, 1}, {0, 0, gfx::PI / 2});
        lamp_ = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xFFE0A0), 1), 3, 3);
        // The tractor drives towards negative z, so this places the lamp just beyond its front
        // face at -1.5. As a child of the tractor it follows without further work.
        lamp_->position = {0, 2.6f, -1.8f};
        tractor_->add(lamp_);
        scene->add(tractor_);
        duster_ = gfx::makeGroup();
        addPart(*duster_, geo::box(1, 1, 5), Material::standard(Color::hex(0xE8C030), 0.5f),
                {0, 0, 0});
        addPart(*duster_, geo::box(9, 0.15f, 1.4f), Material::standard(Color::hex(0xE8C030), 0.5f),
                {0, 0.3f, 0});
        scene->add(duster_);
        duster_->visible = false;
      }};
}

void FieldsWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  // A full beat pump lifts the camera by only 0.05, from 2.2 to 2.25.
  camera->position = {0, f32(2.2 + ctx.env.beatPump * 0.05), 6};
  camera->lookAt({0, 4, -40});
  // The wheat leans in travelling waves, and the light wave rolls through it as a gust.
  wind =
      sky.wind * 0.85 * (1 + 0.6 * sky.storm) * (1 + 0.7 * ctx.env.tension) + 0.5 * ctx.frame.bass;
  // The wind must be set before this call, since the lean reads it. With wind 1 and a full light
  // wave at z, a tuft leans between 0.34 - 0.16 = 0.18 and 0.50; the index only shifts the phase,
  // so close tufts do not sway in exact step.
  wheat_->update(move, nullptr, [&](int i, double x, double z) {
    return kit::Lean{0, wheatLean(x, z, dist, t, i * 0.37, wind, wave.at(z))};
  });
  corn_->update(move);
  bales_->update(move);
  cows_->update(move);
  if (blades_) blades_->rotation.z = f32(t * (0.8 + wind));
  fireflies_->update(dt, move * 0.3, t, sky.darkness);
  // The tractor works the field beside the lane, its lamp lit at dusk.
  scrollZ(tractorZ_, move - 3 * dt, 10, 220);
  // Its z takes the travel of the frame less 3 units per second, so the tractor seems to drive
  // ahead but is still overtaken whenever travel is faster than that.
  tractor_->position = {-16, 0, f32(tractorZ_)};
  lamp_->material->opacity = f32(0.3 + 0.7 * sky.darkness);
  // A murmuration of starlings wheels over the field.
  const double murmur = drops.a();
  // Below this level the flock is hidden and the loop skips its position writes.
  flock_->visible = murmur > 0.03;
  gfx::BufferAttribute& pos = *flock_->geometry->attribute("position");
  for (int k = 0; flock_->visible && k < STARLINGS; ++k) {
    // The 2.399 step scatters the birds around a ring whose radius breathes between 4 and 16, with
    // its centre swaying 12 to either side. Heights stay within 5 * murmur + 3 of 22, so the flock
    // flattens as the drop fades.
    const double a = k * 2.399 + t * 0.6, b = k * 0.731 + t * 0.9;
    const double r1 = 10 + 6 * std::sin(t * 0.7 + k * 0.05);
    pos.setVec3(k, {f32(std::cos(a) * r1 + 12 * std::sin(t * 0.3)),
                    f32(22 + std::sin(b) * 5 * murmur + std::cos(a * 0.5) * 3),
                    f32(-70 + std::sin(a) * r1 * 0.6)});
  }
  // Tells the renderer that the positions have changed; without it the birds would stay where they
  // were last uploaded.
  pos.needsUpdate();
  // Golden chaff bursts over the wheat.
  if (fired == kit::DropSetPieces::Piece::B) {
    // The bursts form a diagonal row going away from the camera, from x -22.5, z -20 for e = 0 to
    // x 22.5, z -60 for e = 5.
    for (int e = 0; e < 6; ++e)
      chaff_->burst(e, (e - 2.5) * 9, 1, -20 - e * 8,
                    {.color = Color::hex(0xE8C468), .lateral = 5, .up = 6});
  }
  chaff_->update(dt, move);
  extraFlash = 0.3 * drops.b();
  // The crop-duster crosses low, trailing mist.
  duster_->visible = passer.crossing();
  if (passer.crossing()) {
    duster_->position = kit::along({-80, 9, -40}, {80, 11, -55}, passer.progress());
    // The fuselage is modelled along z, so this quarter turn points its far end along positive x,
    // the direction of the crossing.
    duster_->rotation.y = -gfx::PI / 2;
    mistClock_ += dt;
    // One puff at most every 0.2 seconds, however high the frame rate. The clock advances only
    // while the plane crosses.
    if (mistClock_ > 0.2) {
      mistClock_ = 0;
      // Progress picks the slot, so 0.5 gives slot 6. The remainder turns the 12 that progress 1
      // would give into 0, which keeps the index in range.
      const int e = static_cast<int>(passer.progress() * 12) % 12;
      mist_->burst(
          e, duster_->position.x, duster_->position.y - 0.5, duster_->position.z,
          {.color = {0.85f, 0.9f, 0.85f}, .lateral = 0.8, .up = 0.2, .glow = {0.4f, 0.4f, 0.4f}});
    }
  }
  // Updated outside the crossing test so that mist already released goes on drifting and fading
  // after the plane has gone.
  mist_->update(dt, move * 0.2);
}

}  // namespace velqa::worlds

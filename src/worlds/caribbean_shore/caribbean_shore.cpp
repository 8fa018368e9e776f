/*
 * Builds and animates a walk along a beach at sunset on top of the shared journey world.
 * makePiece() models the voice pieces, and the two steps of scenery() create the sea, plants,
 * fire, boats and dolphins that journey() then moves, so both must have run before the first
 * frame. Things on land scroll by the base's move, while foam and swell run on time, and the drop
 * levels feed the fire and the lanterns. Several objects are tied by position: sparks and embers
 * follow the flame, and the foam and boats are placed from SHORE_X.
 */
#include "worlds/caribbean_shore/caribbean_shore.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace caribbean_shore;
using kit::addPart;
using kit::f32;

BeachWorld::BeachWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {6, 16},
          .wave = {140, 10, 200, 0.5},
          .pieces = {7, 7, 140, 14},
          .drops = {3, 6, std::nullopt, 16},
          .passerSec = 7,
          .look = {0.5, 0.85, 0.3},
          .bodyTint = 0x3A2418,
          .own = kit::OwnSkySpec{
              0x251530, 0.25, 0.0075, 0x8A5A7A, 0.8, 0xFFB070, 1.6, {-30, 20, -200}}}) {}

// Picks one of seven models by i % 7, so indices 0, 7 and 14 are lighthouses. Each model has at
// least one part in m.glow, the material through which a piece shows its voice; the wood and
// thatch are made here and stay unlit by it.
gfx::ObjectPtr BeachWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  auto wood = Material::standard(Color::hex(0x6A4424));
  auto thatch = Material::standard(Color::hex(0xB08A4A));
  switch (i % 7) {
    case 0:  // lighthouse with a turning beam
      addPart(*g, geo::cylinder(0.9f, 1.4f, 10, 12), Material::standard(Color::hex(0xE8E0D8)),
              {0, 5, 0});
      addPart(*g, geo::cylinder(1, 1, 1.4f, 12), m.glow, {0, 10.7f, 0});
      {
        // The group is the pivot: it sits at the lamp, and the 14-long plane inside it is shifted
        // by 7 so that one end stays on the axis while the other sweeps round.
        auto beam = gfx::makeGroup();  // turned each frame about the lamp
        beam->position = {0, 10.7f, 0};
        auto glow = kit::additive({1, 0.95f, 0.8f}, 0.35);
        addPart(*beam, geo::plane(14, 0.9f), glow, {7, 0, 0});
        // The beam must stay the last child of the lighthouse, because journey() finds it with
        // children().back(). A part added after it would be turned instead.
        g->add(beam);
      }
      break;
    case 1:  // stilt hut with a lit window
      // Integer arithmetic on k gives the four corners: k % 2 picks the side in x and k / 2 the
      // side in z, so k = 1 stands at (1.2, -1.2).
      for (int k = 0; k < 4; ++k)
        addPart(*g, geo::cylinder(0.12f, 0.12f, 2.4f), wood,
                {f32(k % 2 * 2.4 - 1.2), 1.2f, f32(k / 2 * 2.4 - 1.2)});
      addPart(*g, geo::box(3, 2, 3), wood, {0, 3.4f, 0});
      // A four-sided cone has its corners on the axes; an eighth of a turn lines its edges up with
      // the walls.
      addPart(*g, geo::cone(2.6f, 1.8f, 4), thatch, {0, 5.3f, 0}, {0, gfx::PI / 4, 0});
      // The wall's face is at x = -1.5. The window stands 0.01 outside it so the two surfaces
      // don't flicker through each other, and it is turned to face -x.
      addPart(*g, geo::plane(0.9f, 0.8f), m.glow, {-1.51f, 3.4f, 0}, {0, -gfx::PI / 2, 0});
      break;
    case 2:  // thatch umbrella
      addPart(*g, geo::cylinder(0.08f, 0.08f, 3), wood, {0, 1.5f, 0});
      addPart(*g, geo::cone(1.8f, 0.9f, 10), thatch, {0, 3.2f, 0});
      addPart(*g, geo::torus(1.7f, 0.06f, 4, 20), m.glow, {0, 2.8f, 0}, {gfx::PI / 2, 0, 0});
      break;
    case 3:  // tiki totem with glowing eyes
      addPart(*g, geo::cylinder(0.6f, 0.7f, 4, 8), wood, {0, 2, 0});
      for (float y : {1.6f, 3.2f}) {
        addPart(*g, geo::sphere(0.16f, 6, 4), m.glow, {-0.25f, y, -0.62f});
        addPart(*g, geo::sphere(0.16f, 6, 4), m.glow, {0.25f, y, -0.62f});
      }
      break;
    case 4:  // swing between posts
      addPart(*g, geo::box(0.2f, 4, 0.2f), wood, {-1.2f, 2, 0});
      addPart(*g, geo::box(0.2f, 4, 0.2f), wood, {1.2f, 2, 0});
      addPart(*g, geo::box(2.6f, 0.2f, 0.2f), wood, {0, 4, 0});
      addPart(*g, geo::box(0.9f, 0.1f, 0.4f), m.glow, {0, 1, 0});
      break;
    case 5:  // outrigger canoe
      addPart(*g, geo::capsule(0.35f, 3.6f), wood, {0, 0.35f, 0}, {gfx::PI / 2, 0, 0});
      addPart(*g, geo::capsule(0.15f, 2.6f), m.glow, {1.3f, 0.2f, 0}, {gfx::PI / 2, 0, 0});
      break;
    default:  // torches
      for (int k = 0; k < 3; ++k) {
        addPart(*g, geo::cylinder(0.06f, 0.08f, 2.2f), wood, {f32(k - 1.0), 1.1f, 0});
        addPart(*g, geo::cone(0.2f, 0.6f, 6), m.glow, {f32(k - 1.0), 2.5f, 0});
      }
  }
  return g;
}

// Both steps capture this and draw on shared members, so they must run while the world is alive.
// The boats are built in the second, from random draws whose order affects where they lie.
std::vector<std::function<void()>> BeachWorld::scenery() {
  return {
      [this] {
        // Shifting the 300-wide sand by half its width puts its left edge on SHORE_X; the 600-wide
        // sea is shifted the other way and meets it there.
        kit::addGround(*scene, 0xC8A070, 300, 700)->position.x = f32(SHORE_X + 150);
        auto sea = kit::addGround(*scene, 0x1A3A5A, 600, 700);
        // Raised by 0.03 to keep it clear of the sand's plane, with the foam above it at 0.05. The
        // depth set by addGround is kept.
        sea->position = {f32(SHORE_X - 300), 0.03f, sea->position.z};
        sea->material = Material::standard(Color::hex(0x2A5A8A), 0.25f, 0.1f);
        sun_ =
            std::make_shared<gfx::Sprite>(Material::sprite(glowTexture(), Color::hex(0xFFB070), 1));
        sun_->scale = {90, 90, 1};
        sun_->position = {-60, 14, -320};
        scene->add(sun_);
        glitter_ = std::make_shared<gfx::Sprite>(
            Material::sprite(glowTexture(), Color::hex(0xFFC890), 0.5f));
        glitter_->scale = {18, 4, 1};
        glitter_->position = {-45, 0.5f, -160};
        scene->add(glitter_);
        // Each line gets its own material, since journey() fades them separately. The phases start
        // evenly spread at k / 7; without the cast to double the division would give 0 for all of
        // them.
        for (int k = 0; k < FOAM; ++k) {
          foam_.push_back(addPart(*scene, geo::plane(3, 300),
                                  kit::additive(Color::hex(0xE8F4FF), 0.4), {0, 0.05f, -140},
                                  {-gfx::PI / 2, 0, 0}));
          foamPhase_.push_back(k / double(FOAM));
        }
      },
      [this] {
        auto trunk = Material::standard(Color::hex(0x5A3A24));
        auto frond = Material::standard(Color::hex(0x1E4A26));
        // The crown is an open cone seen from below, so its inner faces must be drawn too.
        frond->side = gfx::Side::Double;
        // A crown of drooping fronds: a wide, low, ragged cone.
        palms_ = scatter({{geo::cylinder(0.25f, 0.4f, 9, 6), trunk, 4.5},
                          {jitterGeometry(geo::cone(4.2f, 1.6f, 9, 1, true), 0.4), frond, 8.6}},
                         {.count = PALMS,
                          .nearX = 4,
                          .farX = 40,
                          .span = 300,
                          .scaleMin = 0.8,
                          .scaleMax = 1.3,
                          .bothSides = false});
        huts_ = scatter({{geo::box(4, 3, 4), Material::standard(Color::hex(0x6A4A2A)), 1.5},
                         {geo::cone(3.6f, 2.4f, 4), Material::standard(Color::hex(0xB08A4A)), 4.2},
                         {geo::plane(1, 1), kit::lit(0xFFC070, 2), 1.6}},
                        {.count = 8, .nearX = 22, .farX = 55, .span = 400, .bothSides = false});
        flame_ =
            std::make_shared<gfx::Sprite>(Material::sprite(glowTexture(), Color::hex(0xFF8A30), 1));
        flame_->position = BONFIRE;
        scene->add(flame_);
        // The sparks are built around the bonfire's starting depth: nearZ is -36.5 and the depth
        // 3, which centres them on -38. journey() therefore moves the points by the flame's offset
        // from BONFIRE.z, not by its full z.
        sparks_ = motes({.count = 40,
                         .width = 3,
                         .yMin = 2,
                         .yMax = 12,
                         .depth = 3,
                         .nearZ = BONFIRE.z + 1.5,
                         .colour = 0xFFA040,
                         .size = 0.35,
                         .fall = -2.5,
                         .wander = 0.6,
                         .parallax = 0});
        sparks_->points().position.x = BONFIRE.x;
        lanterns_ = motes({.count = 50,
                           .width = 90,
                           .yMin = 2,
                           .yMax = 60,
                           .depth = 150,
                           .colour = 0xFFB050,
                           .size = 1.5,
                           .fall = -3,
                           .wander = 0.7});
        embers_ = std::make_unique<BurstPool>(*scene, glowTexture(), 2, 120,
                                              BurstConfig{.life = 2, .gravity = 4, .size = 0.5},
                                              random());
        buildBoats();
        auto skin = Material::standard(Color::hex(0x6A7A90), 0.4f);
        for (int k = 0; k < DOLPHINS; ++k) {
          auto d = gfx::makeGroup();
          addPart(*d, geo::capsule(0.5f, 2.2f), skin, {}, {0, 0, gfx::PI / 2});
          addPart(*d, geo::cone(0.3f, 0.7f, 4), skin, {0, 0.6f, 0});
          // Hidden until a crossing starts; journey() sets the visibility from then on.
          d->visible = false;
          scene->add(d);
          dolphins_.push_back(d);
        }
      }};
}

// Boats at anchor off the shore: sailboats with a cream sail catching the sunset and fishing
// boats with a wheelhouse, each with a lantern at the masthead.
void BeachWorld::buildBoats() {
  // The hull's cross-section, 1 wide at the keel and 2.2 at the deck, is extruded along z and
  // moved back by half its length so the boat turns about its middle. The shapes made before the
  // loop are shared by the boats.
  auto hullShape = gfx::geometry::Shape::polygon({{-1.1f, 1}, {-0.5f, 0}, {0.5f, 0}, {1.1f, 1}});
  auto hullGeo = geo::extrude(hullShape, 5.6f);
  hullGeo->translate(0, 0, -2.8f);
  auto bowGeo = geo::cone(1.1f, 1.8f, 4);
  // The order matters: the cone is first laid down to point along -z, then rolled an eighth of a
  // turn about that axis to square its sides with the hull. Placed at z = -3.7, its base meets the
  // hull's front end at -2.8.
  bowGeo->rotateX(-gfx::PI / 2);
  bowGeo->rotateZ(gfx::PI / 4);
  auto sailGeo = geo::shape(gfx::geometry::Shape::polygon({{0, 0}, {3, 0}, {0, 6}}));
  auto jibGeo = geo::shape(gfx::geometry::Shape::polygon({{0, 0}, {-1.8f, 0}, {0, 4.6f}}));
  auto sail = Material::standard(Color::hex(0xF2E4CC), 0.8f);
  // A constant warm glow keeps the sails bright whatever light falls on them.
  sail->emissive = Color::hex(0xFFB070);
  sail->emissiveIntensity = 0.25f;
  sail->side = gfx::Side::Double;
  auto white = Material::standard(Color::hex(0xE8E4DC), 0.6f);
  auto mast = Material::standard(Color::hex(0x4A3424));
  auto lamp = kit::lit(0xFFC070, 2.5);
  const uint32_t hulls[] = {0x8A2E22, 0x1E4A7A, 0xE8E4DC, 0x2A6A4A};
  // Type and hull colour both follow k: even boats are sailboats and take the first or third
  // colour, odd ones are fishing boats with the second or fourth.
  for (int k = 0; k < BOATS; ++k) {
    auto b = gfx::makeGroup();
    auto hull = Material::standard(Color::hex(hulls[k % 4]), 0.6f);
    addPart(*b, hullGeo, hull, {0, -0.3f, 0});
    addPart(*b, bowGeo, hull, {0, 0.7f, -3.7f});
    if (k % 2 == 0) {  // sailboat
      addPart(*b, geo::cylinder(0.08f, 0.1f, 7.5f, 6), mast, {0, 4.4f, 0});
      addPart(*b, sailGeo, sail, {0, 1.1f, 0.2f}, {0, gfx::PI / 2, 0});
      addPart(*b, jibGeo, sail, {0, 1.1f, -0.2f}, {0, gfx::PI / 2, 0});
      addPart(*b, geo::sphere(0.22f, 8, 6), lamp, {0, 8.2f, 0});
    } else {  // fishing boat with a wheelhouse and a lit window
      addPart(*b, geo::box(1.6f, 1.4f, 1.8f), white, {0, 1.4f, 0.8f});
      // The wheelhouse's front face is at z = -0.1, so the window sits 0.01 before it, turned half
      // round to face the bow.
      addPart(*b, geo::plane(1.2f, 0.5f), lamp, {0, 1.6f, -0.11f}, {0, gfx::PI, 0});
      addPart(*b, geo::cylinder(0.07f, 0.08f, 4, 6), mast, {0, 2.6f, -1.2f});
      addPart(*b, geo::sphere(0.2f, 8, 6), lamp, {0, 4.7f, -1.2f});
    }
    // Headings of -0.5, 0.1 or 0.7 radians. journey() writes just the x and z rotations, so the
    // heading lasts.
    b->rotation.y = f32(0.6 * (k % 3) - 0.5);
    scene->add(b);
    boats_.push_back(b);
    // Four lanes, 16, 30, 44 and 58 out from the shore. The random part is at most 6 against a
    // lane spacing of 14, so lanes don't mix.
    boatX_.push_back(SHORE_X - 16 - 14 * (k % 4) - 6 * r());
    // Spaces the boats about 46 apart over BOAT_SPAN, with up to 10 of scatter.
    boatZ_.push_back(-30 - k * BOAT_SPAN / BOATS - 10 * r());
  }
}

// Runs the frame's animation from the base's move, dist, drops and passer. The flame is placed
// before the sparks and embers, which take their depth from it.
void BeachWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  camera->position = {0, f32(2.2 + 0.06 * std::sin(t * 4)), 6};
  camera->lookAt({-6, 2.4, -40});
  // Sway grows from 0.05 to 0.15 with intensity and pulse both at 1. It stays below the steady
  // lean of 0.25, so the palms keep leaning to sea; adding i to the phase stops them from moving
  // as one.
  const double sway = 0.05 + 0.05 * ctx.intensity() + 0.05 * env.pulse;
  palms_->update(move, nullptr, [&](int i, double, double) {
    return kit::Lean{0.25 + sway * std::sin(t * 1.3 + i), 0};  // seaward, swaying
  });
  huts_->update(move);
  for (int k = 0; k < FOAM; ++k) {
    // Dividing by the 14 units a line travels turns the speed into phase. With no bass a line
    // takes about 15.6 seconds to come in, with a bass of 1 about 4.2. The lines advance equally,
    // so their spacing holds.
    foamPhase_[k] = std::fmod(foamPhase_[k] + ctx.dt * foamSpeed(ctx.frame.cal.bass) / 14, 1.0);
    foam_[k]->position.x = f32(SHORE_X - 14 + 14 * foamPhase_[k]);
    // The opacity is 0 at both ends of the run and 0.35 halfway, which hides the jump from the
    // shore back out to sea.
    foam_[k]->material->opacity = f32(0.35 * std::sin(foamPhase_[k] * gfx::PI));
  }
  fire = drops.a();
  flame_->scale = {f32(3 + 2 * env.pulse + 4 * fire), f32(4 + 3 * env.pulse + 6 * fire), 1};
  // The fire comes round every 240 units of travel: at dist 50 it would stand at 12, past the
  // camera, and is put at -228 instead. Both lines are needed for the position to run on smoothly
  // when fmod returns to 0.
  flame_->position.z = f32(BONFIRE.z + std::fmod(dist, 240.0));
  if (flame_->position.z > 10) flame_->position.z -= 240;
  sparks_->points().position.z = flame_->position.z - BONFIRE.z;
  sparks_->update(ctx.dt, 0, t, 0.7, 3 * fire);
  // Bursts on the frame that fires the first drop piece, at the flame's depth as just wrapped
  // above.
  if (fired == kit::DropSetPieces::Piece::A)
    embers_->burst(0, BONFIRE.x, 3, flame_->position.z,
                   {.color = Color::hex(0xFF9030), .lateral = 4, .up = 9});
  embers_->update(ctx.dt, move);
  // Lanterns scroll at a fifth of the walk's pace, which makes them look far off.
  lanterns_->update(ctx.dt, move * 0.2, t, drops.b(), 1);
  // Stays between 0.15 and 0.8 as the sparkle goes from 0 to 1.
  glitter_->material->opacity = f32(0.35 + 0.25 * env.airSparkle + 0.2 * std::sin(t * 3));
  sun_->material->opacity = f32(0.85 + 0.15 * env.downbeatFlare);
  for (int k = 0; k < DOLPHINS; ++k) {
    dolphins_[k]->visible = passer.crossing();
    if (!passer.crossing()) continue;
    const double p = passer.progress();
    // Five leaps per crossing, with each dolphin a quarter of a leap ahead of the one before. At p
    // = 0.5 the first is at 2.5, halfway through its third leap.
    const double leap = std::fmod(p * 5 + k * 0.25, 1.0);
    // The arc runs from -0.5 up to 2.5, so a dolphin is centred under the water where one leap
    // ends and the next begins, which covers the snap in its tilt.
    dolphins_[k]->position = {f32(-70 + 55 * p + k * 3), f32(std::sin(leap * gfx::PI) * 3 - 0.5),
                              f32(-60 - k * 4)};
    // Tilts from 0.8 radians nose up at take-off, through level at the top, to 0.8 nose down.
    dolphins_[k]->rotation.z = f32(-(leap - 0.5) * 1.6);
  }
  // The boats ride the swell at anchor and drift by as the walk goes on.
  for (int k = 0; k < BOATS; ++k) {
    boatZ_[k] += move * 0.9;
    // A boat that has passed goes back by the whole span, so one at 21 returns to -299. It draws a
    // new x within its own lane, which keeps the lanes apart.
    if (boatZ_[k] > 20) {
      boatZ_[k] -= BOAT_SPAN;
      boatX_[k] = SHORE_X - 16 - 14 * (k % 4) - 6 * r();
    }
    gfx::Object3D& b = *boats_[k];
    // Heave, roll and pitch run at different rates and with phases set by k, so the boats don't
    // rock in unison.
    b.position = {f32(boatX_[k]), f32(0.15 * std::sin(t * 1.1 + k * 1.7)), f32(boatZ_[k])};
    b.rotation.z = f32(0.07 * std::sin(t * 0.9 + k));
    b.rotation.x = f32(0.04 * std::sin(t * 1.3 + k * 2.1));
  }
  // The lighthouses' beams turn.
  for (int i = 0; i < VOICE_PIECES; i += 7) piece(i).children().back()->rotation.y = f32(t * 1.2);
  // Adds to the flash of the pieces during drops, twice as strongly for the bonfire surge as for
  // the lanterns.
  extraFlash = 0.4 * fire + 0.2 * drops.b();
}

}  // namespace velqa::worlds

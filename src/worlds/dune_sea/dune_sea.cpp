/*
 * Flies a camera over moving dunes and builds the monuments, oasis, plants and animals it passes.
 * The sand, the oasis, the camera, the caravan and pieceBob() take their ground level from one
 * formula, height(), so a change to it moves them all together. scenery() returns build steps that
 * fill the members, and journey() uses those members without checking them, so the steps must have
 * run first. journey() also advances age, which eases both the camera's descent and travelSpeed()
 * through the landing, and turns the two drop envelopes into storm and mirage.
 */
#include "worlds/dune_sea/dune_sea.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace dune_sea;
using kit::addPart;
using kit::f32;

// The pair 6 and 18 appears again in travelSpeed(), and 0.0045 and 2.2 appear again in journey()
// as the resting fog density and sun intensity. journey() writes its own values on each call, so
// tune both places together.
DesertWorld::DesertWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {6, 18},
          .wave = {160, 16, 320, 0.5},
          .pieces = {85, 12, 300, 20},
          .drops = {3.4, 2.6},
          .passerSec = 6,
          .look = {0.25, 0.92, 0.3},
          .bodyTint = 0xB08050,
          .own = kit::OwnSkySpec{
              0xC98A4E, 0.18, 0.0045, 0x8A6A5A, 0.25, 0xFFD2A0, 2.2, {-160, 40, -60}, true}}) {
  // The projection matrix is rebuilt so that the new far plane counts. 700 leaves room for the
  // oasis, which reappears as far off as z = -530.
  camera->farZ = 700;
  camera->updateProjectionMatrix();
}

// Builds monument i around its own origin with the ground at y = 0, using m.body for stone and
// m.glow for the inlays. The parts are then flagged for shadows, merged and scaled as one group,
// so the sizes in each case are before scaling.
gfx::ObjectPtr DesertWorld::makePiece(int i, const kit::PieceMaterials& m) {
  // Sixteen monuments, each its own shape, in sandstone with glowing inlays.
  auto g = gfx::makeGroup();
  switch (i) {
    case 0:  // obelisk with a glowing tip
      // Four segments make the shaft square, and the eighth of a turn lines its flat sides up with
      // the plinth. The tip gets the same turn so that its edges meet the shaft's.
      addPart(*g, geo::cylinder(0.6f, 0.9f, 12, 4), m.body, {0, 6, 0}, {0, gfx::PI / 4, 0});
      addPart(*g, geo::cone(0.62f, 1.4f, 4), m.glow, {0, 12.7f, 0}, {0, gfx::PI / 4, 0});
      addPart(*g, geo::box(2.4f, 0.8f, 2.4f), m.body, {0, 0.4f, 0});
      break;
    case 1:  // a crouching beast with glowing eyes, its forepaws stretched toward the path
      addPart(*g, geo::box(3, 2.4f, 6), m.body, {0, 1.2f, -1});
      for (float x : {-1, 1}) addPart(*g, geo::box(0.8f, 0.7f, 3), m.body, {x, 0.35f, 3.4f});
      addPart(*g, geo::box(2, 2.6f, 2), m.body, {0, 3.4f, 2});
      addPart(*g, geo::cone(1.9f, 2.8f, 4), m.body, {0, 3.2f, 1.6f}, {0, gfx::PI / 4, 0});
      for (float x : {-0.45f, 0.45f}) addPart(*g, geo::sphere(0.25f, 8, 6), m.glow, {x, 3.8f, 3});
      break;
    case 2:  // a colossal head, half sunk, with brows, nose and glowing eyes
      addPart(*g, geo::sphere(3.2f, 14, 10), m.body, {0, 1.6f, 0}, {0, 0, 0});
      addPart(*g, geo::box(3.6f, 0.5f, 0.8f), m.body, {0, 3.1f, 2.8f});
      addPart(*g, geo::cone(0.6f, 1.6f, 4), m.body, {0, 2.2f, 3.2f}, {gfx::PI / 2.4f, 0, 0});
      for (float x : {-1.1f, 1.1f}) addPart(*g, geo::sphere(0.35f, 8, 6), m.glow, {x, 2.6f, 2.9f});
      break;
    case 3:  // a colossal hand rising from the sand, a glowing orb in its palm
      addPart(*g, geo::box(2.6f, 4, 1.2f), m.body, {0, 2, 0});
      // Four fingers, the middle two longest: the lengths come out as 1.95, 2.25, 2.25 and 1.95,
      // because |k - 1.5| is 1.5, 0.5, 0.5 and 1.5.
      for (int k = 0; k < 4; ++k)
        addPart(*g, geo::capsule(0.3f, 2.4f - 0.3f * std::abs(k - 1.5f)), m.body,
                {f32(-0.95 + k * 0.63), 5.4f, 0});
      addPart(*g, geo::capsule(0.32f, 1.6f), m.body, {1.7f, 3.2f, 0.3f}, {0, 0, -0.7f});
      addPart(*g, geo::sphere(0.7f, 12, 8), m.glow, {0, 3.4f, 1.1f});
      break;
    case 4:  // stepped pyramid with glowing seams
      for (int k = 0; k < 4; ++k) {
        // Sides shrink 9, 7, 5, 3 while each step is 1.8 high, so step k is centred at 0.9 + 1.8k
        // and its seam sits at its top edge. The seam is 0.1 wider than the step, which makes it
        // stand out 0.05 on each side instead of vanishing inside the stone.
        const float side = f32(9 - k * 2);
        addPart(*g, geo::box(side, 1.8f, side), m.body, {0, f32(0.9 + k * 1.8), 0});
        addPart(*g, geo::box(side + 0.1f, 0.15f, side + 0.1f), m.glow, {0, f32(1.8 + k * 1.8), 0});
      }
      break;
    case 5:  // a ring of standing stones with lintels
      for (int k = 0; k < 8; ++k) {
        // Stones stand 45 degrees apart. Turning each by -a points its local x axis away from the
        // centre and its z axis along the ring.
        const double a = k * 2 * gfx::PI / 8;
        addPart(*g, geo::box(0.9f, 4.5f, 0.6f), m.body,
                {f32(3.5 * std::cos(a)), 2.2f, f32(3.5 * std::sin(a))}, {0, f32(-a), 0});
        // Even stones carry a lintel to the next one, giving four in all. 0.39 is close to pi / 8,
        // half the step between stones, so the lintel is centred over the gap; its length of 3
        // covers the 2.68 between neighbours.
        if (k % 2 == 0)
          addPart(*g, geo::box(0.7f, 0.6f, 3), m.body,
                  {f32(3.5 * std::cos(a + 0.39)), 4.7f, f32(3.5 * std::sin(a + 0.39))},
                  {0, f32(-a - 0.39), 0});
      }
      addPart(*g, geo::ring(1, 1.6f, 24), m.glow, {0, 0.3f, 0}, {-gfx::PI / 2, 0, 0});
      break;
    case 6:  // glyph slabs
      for (int k = 0; k < 3; ++k) {
        addPart(*g, geo::box(2.4f, 5 - k, 0.5f), m.body, {f32(k * 3 - 3), f32(2.5 - k * 0.5), 0});
        // Slabs of height 5, 4 and 3 get 3, 2 and 1 rows of glyphs. The planes lie at z = 0.26,
        // just in front of the slab face at 0.25, so the two surfaces don't flicker against each
        // other.
        for (int row = 0; row < 3 - k; ++row)
          addPart(*g, geo::plane(1.4f, 0.4f), m.glow,
                  {f32(k * 3 - 3), f32(3.6 - k - row * 0.9), 0.26f});
      }
      break;
    case 7:  // sundial: a round dais, a leaning gnomon and glowing hour marks
      addPart(*g, geo::cylinder(3.4f, 3.6f, 0.6f, 24), m.body, {0, 0.3f, 0});
      addPart(*g, geo::box(0.3f, 4.4f, 2.2f), m.body, {0, 2.2f, -0.6f}, {0.6f, 0, 0});
      for (int k = 0; k < 12; ++k) {
        // Position uses (sin a, cos a) and the turn is a, so each mark's long z side points at the
        // centre. At y = 0.65 a mark 0.1 thick rests exactly on the dais top at 0.6.
        const double a = k * gfx::PI / 6;
        addPart(*g, geo::box(0.2f, 0.1f, 0.7f), m.glow,
                {f32(2.8 * std::sin(a)), 0.65f, f32(2.8 * std::cos(a))}, {0, f32(a), 0});
      }
      break;
    case 8:  // a cluster of crystals on a plinth
      addPart(*g, geo::box(3, 1, 3), m.body, {0, 0.5f, 0});
      // addPart returns the part it added, which lets the stretch be set here. The tall crystal
      // reaches 1.6 * 1.8 = 2.88 below its centre, to y = 0.32, so its lower point is buried in
      // the plinth.
      addPart(*g, geo::octahedron(1.6f), m.glow, {0, 3.2f, 0}, {0, 0, 0})->scale = {0.8f, 1.8f,
                                                                                    0.8f};
      addPart(*g, geo::octahedron(0.9f), m.glow, {0.9f, 2, 0.4f}, {0, 0, -0.5f})->scale = {
          0.8f, 1.6f, 0.8f};
      addPart(*g, geo::octahedron(0.7f), m.glow, {-0.8f, 1.8f, -0.3f}, {0.3f, 0, 0.5f})->scale = {
          0.8f, 1.6f, 0.8f};
      break;
    case 9:  // a robed figure holding a staff with a glowing orb
      addPart(*g, geo::cone(1.6f, 6, 10), m.body, {0, 3, 0});
      addPart(*g, geo::sphere(0.8f, 10, 8), m.body, {0, 6.3f, 0});
      addPart(*g, geo::cone(1, 1.4f, 10), m.body, {0, 6.9f, -0.2f}, {-0.3f, 0, 0});
      addPart(*g, geo::cylinder(0.1f, 0.1f, 7.5f, 6), m.body, {1.5f, 3.75f, 0.4f});
      addPart(*g, geo::sphere(0.45f, 10, 8), m.glow, {1.5f, 7.7f, 0.4f});
      break;
    case 10:  // a bell hung in a stone frame, its clapper glowing
      for (float x : {-2.2f, 2.2f}) addPart(*g, geo::box(0.8f, 7, 0.8f), m.body, {x, 3.5f, 0});
      addPart(*g, geo::box(5.6f, 0.8f, 1), m.body, {0, 7.2f, 0});
      addPart(*g, geo::cylinder(0.7f, 1.6f, 2.4f, 14, 1, true), m.body, {0, 5.4f, 0});
      // The bell's rim is at 5.4 - 1.2 = 4.2, the same height as this sphere's centre, so the
      // lower half of the clapper shows below it.
      addPart(*g, geo::sphere(0.4f, 8, 6), m.glow, {0, 4.2f, 0});
      break;
    case 11:  // glyph arch
      addPart(*g, geo::box(1.2f, 7, 1.2f), m.body, {-3, 3.5f, 0});
      addPart(*g, geo::box(1.2f, 7, 1.2f), m.body, {3, 3.5f, 0});
      addPart(*g, geo::box(8, 1.2f, 1.4f), m.body, {0, 7.4f, 0});
      addPart(*g, geo::box(5, 0.3f, 1.5f), m.glow, {0, 6.6f, 0});
      break;
    case 12:  // urns, one tipped over, spilling light
      for (int k = 0; k < 3; ++k) {
        const float x = f32(k * 2.2 - 2.2);
        auto urn = addPart(
            *g,
            geo::lathe(
                {{0.01f, 0}, {0.9f, 0.3f}, {1.1f, 1.2f}, {0.7f, 2.1f}, {0.45f, 2.5f}, {0.6f, 2.8f}},
                12),
            m.body, {x, 0, 0});
        if (k == 2) urn->rotation = {0, 0, 1.3f};
        addPart(*g, geo::circle(0.45f, 12), m.glow, {x, 2.82f, 0}, {-gfx::PI / 2, 0, 0});
      }
      break;
    case 13:  // shards: broken slabs jutting at angles, light in the cracks
      for (int k = 0; k < 5; ++k) {
        // Steps of 1.3 radians spread the five slabs round nearly a full circle. Their heights run
        // 3, 4.5, 6, 3, 4.5 about a fixed centre at 1.4, so even the shortest starts below the
        // ground.
        const double a = k * 1.3;
        addPart(*g, geo::box(1.4f, f32(3 + k % 3 * 1.5), 0.5f), m.body,
                {f32(1.8 * std::cos(a)), 1.4f, f32(1.8 * std::sin(a))},
                {f32(0.3 * std::sin(a * 2)), f32(a), f32(0.45 * std::cos(a))});
      }
      addPart(*g, geo::octahedron(0.9f), m.glow, {0, 0.6f, 0});
      break;
    case 14:  // a boulder with a scarab crawling over it
      addPart(*g, jitterGeometry(geo::icosahedron(3, 1), 0.35), m.body, {0, 2, 0});
      addPart(*g, geo::sphere(1, 12, 8), m.body, {0.6f, 4.6f, 1.2f})->scale = {1, 0.5f, 1.4f};
      addPart(*g, geo::box(0.08f, 0.3f, 2.6f), m.glow, {0.6f, 5.05f, 1.2f});
      addPart(*g, geo::sphere(0.45f, 8, 6), m.glow, {0.6f, 4.7f, 2.6f});
      break;
    // Takes number 15 and also any number outside 0 to 14, so the group is never left empty.
    default:  // banner pole with a glowing pennant and a finial
      addPart(*g, geo::cylinder(0.14f, 0.2f, 11, 8), m.body, {0, 5.5f, 0});
      addPart(*g, geo::box(1.6f, 0.8f, 1.6f), m.body, {0, 0.4f, 0});
      addPart(*g, geo::plane(2.6f, 4.4f), m.glow, {1.4f, 7.8f, 0});
      addPart(*g, geo::cone(0.35f, 0.9f, 6), m.glow, {0, 11.4f, 0});
  }
  g->traverse([](gfx::Object3D& o) { o.castShadow = true; });
  kit::mergeParts(*g);
  // Scales cycle through 1.8, 2.2 and 2.6 with i, so neighbouring numbers differ in size as well
  // as shape.
  const float s = f32(1.8 + (i % 3) * 0.4);
  g->scale = {s, s, s};
  return g;
}

// Each entry is a build step that captures this, so the world must outlive the list. The steps
// create what journey() later moves, and the first one also builds the oasis.
std::vector<std::function<void()>> DesertWorld::scenery() {
  return {
      [this] {
        auto sand = Material::standard(Color::hex(0xD9A86C), 0.95f);
        sand->bumpMap = ownTexture(bumpTexture());
        // The grid is 294.4 by 506 units, so 26 by 40 repeats give patches of about 11.3 by 12.7,
        // close to square. The same SAND_REPEAT_Z drives the offset in journey().
        sand->bumpMap->repeat = {26, f32(SAND_REPEAT_Z)};
        sand_ =
            std::make_unique<kit::HeightGrid>(*scene, GRID_COLS * TILE, GRID_ROWS * TILE, GRID_COLS,
                                              GRID_ROWS, sand, 20 - GRID_ROWS / 2 * TILE);
        sandBump_ = sand->bumpMap;
        buildOasis();
      },
      [this] {
        // The heights 3 and 6.6 stack the two parts: the block is 6 tall and centred at 3, and the
        // slab, 1.2 thick, rests on its top at 6.
        ruins_ = scatter({{geo::box(3, 6, 3), Material::standard(Color::hex(0xB98A5A)), 3},
                          {geo::box(9, 1.2f, 3), Material::standard(Color::hex(0xA97A4A)), 6.6}},
                         {.count = 10, .nearX = 40, .farX = 140, .span = 700, .y = -2});
        scrub_ = scatter({{jitterGeometry(geo::icosahedron(0.9f, 1), 0.3),
                           Material::standard(Color::hex(0x7A7A3A)), 0.4}},
                         {.count = 60, .nearX = 6, .farX = 90, .span = 300, .y = 0});
        grains_ = motes({.count = 700,
                         .width = 80,
                         .yMin = 0,
                         .yMax = 14,
                         .depth = 90,
                         .colour = 0xF4D8A8,
                         .size = 0.18,
                         .wander = 0.4});
        // A camel caravan on the horizon: humped bodies on thin legs.
        caravan_ = gfx::makeGroup();
        auto hide = Material::standard(Color::hex(0x5A3A24));
        for (int k = 0; k < 6; ++k) {
          auto camel = gfx::makeGroup();
          addPart(*camel, geo::box(3, 1.4f, 1.2f), hide, {0, 3, 0});
          addPart(*camel, geo::sphere(0.8f, 8, 6), hide, {0, 3.9f, 0});
          addPart(*camel, geo::box(0.5f, 1.8f, 0.5f), hide, {1.8f, 4, 0});
          for (float x : {-1.1f, 1.1f})
            addPart(*camel, geo::box(0.3f, 2.4f, 0.3f), hide, {x, 1.2f, 0});
          // Camels trail 7 apart along x inside the group, so the caravan reaches 35 units past
          // the position journey() gives it.
          camel->position = {f32(k * 7.0), 0, 0};
          caravan_->add(camel);
        }
        scene->add(caravan_);
        falcon_ = kit::flyer(
            *scene, {.wingW = 2.4, .wingH = 0.9, .bodyLen = 1.4, .color = 0x4A3220}, random(), 0.2);
        falcon_.group->visible = false;
      }};
}

// The oasis: a pool of clear water in a hollow of the dunes, reeds at its rim, date palms
// leaning over it and a striped tent in their shade.
void DesertWorld::buildOasis() {
  oasis_ = gfx::makeGroup();
  auto water = Material::standard(Color::hex(0x3A9AB8), 0.08f, 0.3f);
  water->emissive = Color::hex(0x2A7A9A);
  water->emissiveIntensity = 0.5f;
  // The disc is turned flat to face up. It lies 0.05 above the rim, whose inner edge runs 0.2
  // under the water, so no gap or flicker shows where they meet.
  addPart(*oasis_, geo::circle(OASIS_RADIUS, 28), water, {0, 0.25f, 0}, {-gfx::PI / 2, 0, 0});
  addPart(*oasis_, geo::ring(OASIS_RADIUS - 0.2f, OASIS_RADIUS + 2.4f, 28),
          Material::standard(Color::hex(0x8A7A48), 0.95f), {0, 0.2f, 0}, {-gfx::PI / 2, 0, 0});
  auto trunk = Material::standard(Color::hex(0x6A4A2A), 0.9f);
  auto frond = Material::standard(Color::hex(0x3E6A22), 0.8f);
  frond->side = gfx::Side::Double;
  auto reed = Material::standard(Color::hex(0x6A8A3A), 0.8f);
  // Fronds and reeds are merged into one mesh each.
  std::vector<gfx::GeometryPtr> fronds, reeds;
  for (int k = 0; k < 6; ++k) {
    const double a = k * 2 * gfx::PI / 6 + 0.4, r = OASIS_RADIUS + 1.5;
    const float tall = f32(9 + 3 * (k % 3));
    const gfx::Vec3 foot{f32(r * std::cos(a)), 0, f32(r * std::sin(a))};
    const gfx::Vec3 lean{f32(-1.8 * std::cos(a)), 0, f32(-1.8 * std::sin(a))};
    const gfx::Vec3 top = foot + lean + gfx::Vec3{0, tall, 0};
    // The middle point is straight above the foot and the top is 1.8 nearer the pool's centre, so
    // the trunk rises upright and then bends inward. From a foot at radius 10.5 the crown ends at
    // 8.7, just over the water.
    addPart(*oasis_, kit::limb(foot, foot + gfx::Vec3{0, tall * 0.5f, 0}, top, 0.45, 0.28, 6, 6),
            trunk, {});
    for (int f = 0; f < 7; ++f) {
      auto leaf = geo::box(0.9f, 0.08f, 5);  // drooping outward from the crown
      // The order matters: the leaf is tilted, pushed out so that its inner end is near the
      // origin, fanned round the y axis, and only then carried to the crown. Moving it first would
      // swing it round the oasis centre. Adding k turns each palm's fan differently.
      leaf->rotateX(0.45f);
      leaf->translate(0, -0.7f, 2.3f);
      leaf->rotateY(f32(f * 2 * gfx::PI / 7 + k));
      leaf->translate(top.x, top.y, top.z);
      fronds.push_back(leaf);
    }
  }
  for (int k = 0; k < 16; ++k) {
    const double a = k * 2 * gfx::PI / 16, r = OASIS_RADIUS - 0.3;
    auto blade = geo::cone(0.35f, 2.2f, 5);
    blade->translate(f32(r * std::cos(a)), 1, f32(r * std::sin(a)));
    reeds.push_back(blade);
  }
  // The leaves and blades are already in oasis coordinates, so the merged meshes need no placement
  // of their own.
  addPart(*oasis_, geo::merge(fronds), frond, {});
  addPart(*oasis_, geo::merge(reeds), reed, {});
  auto cloth = Material::standard(Color::hex(0xC8503A), 0.9f);
  addPart(*oasis_, geo::cone(3.6f, 3.4f, 6), cloth, {OASIS_RADIUS + 7, 1.7f, -3});
  addPart(*oasis_, geo::cylinder(3.62f, 3.62f, 0.5f, 6), kit::lit(0xF0D890, 0.4),
          {OASIS_RADIUS + 7, 0.6f, -3});
  kit::mergeParts(*oasis_);
  // Only the palms throw shadows on the sand.
  oasis_->traverse([&](gfx::Object3D& o) {
    // Groups are visited too, and for them the cast gives null and the flag becomes false. The
    // test compares material pointers after the merge, so it depends on the merged meshes still
    // holding trunk and frond.
    auto* m = dynamic_cast<gfx::Mesh*>(&o);
    o.castShadow = m && (m->material == trunk || m->material == frond);
  });
  scene->add(oasis_);
}

// Smoothstep over LANDING_SEC lifts the factor from half to full speed. At intensity 0 the speed
// is 3 at age 0, 4.5 at age 5 and 6 from age 10 on.
double DesertWorld::travelSpeed(const WorldContext& ctx) const {
  const double x = std::clamp(age / LANDING_SEC, 0.0, 1.0);
  const double e = x * x * (3 - 2 * x);
  return (6 + 18 * ctx.intensity()) * (0.5 + 0.5 * e);
}

Color DesertWorld::skyShift(const WorldContext&, const Color& c) const {
  // The storm browns the air; the mirage bleaches it.
  return c.lerp(Color::hex(0x8A5A30), f32(0.5 * drops.a()))
      .lerp(Color::hex(0xFFE8C0), f32(0.3 * drops.b()));
}

void DesertWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  age += ctx.dt;
  const double storm = drops.a(), mirage = drops.b();
  // The dunes roll toward the camera; the bump pattern travels with them.
  sand_->roll([](double x, double z) { return height(x, z, 0); }, dist);
  // The offset moves only in whole grid rows, each worth 40 / 110 of a repeat. At dist 10 two rows
  // have passed and the offset is 0.727; at 14 it is three rows, 1.091, which wraps to 0.091.
  // Wrapping keeps the float small on long flights.
  sandBump_->offset.y = f32(std::fmod(std::floor(dist / TILE) * SAND_REPEAT_Z / GRID_ROWS, 1.0));
  {
    // Starts at z = -300, passes the camera's z of 6 at dist 306, and jumps from 30 back to -530
    // at dist 330, when it is already behind the camera.
    const double z = oasisZ(dist);
    const double y = height(OASIS_X, z, dist);
    // The oasis lies in the slope of the dune it sits on.
    const double dx = height(OASIS_X + 1, z, dist) - y, dz = height(OASIS_X, z + 1, dist) - y;
    oasis_->position = {f32(OASIS_X), f32(y - 0.4), f32(z)};
    oasis_->rotation = {f32(std::atan(dz)), 0, f32(-std::atan(dx))};
  }
  const double weave = 6 * std::sin(dist * 0.01);
  // Sampled at the camera's own x and z, so altitude() is measured from the sand directly below.
  const double ground = height(weave, 6, dist);
  camera->position = {f32(weave), f32(ground + altitude(age) + 0.3 * env.beatPump), 6};
  // Aiming at 0.6 of the altitude makes the view level out by itself: it looks down about 40
  // degrees from 144 and about 3 degrees from 14.
  camera->lookAt({f32(weave * 0.6), f32(ground + altitude(age) * 0.6 + 2), -60});
  ruins_->update(move);
  scrub_->update(move);
  // A speed in units per second, which is why it is multiplied by dt below before being added to
  // the travel step.
  wind = 2 + 6 * ctx.intensity() + 8 * env.pulse + 6 * env.tension + 18 * storm + 10 * env.kickHit +
         6 * env.bassGlow;
  grains_->update(ctx.dt, move + wind * ctx.dt, ctx.t, 0.35 + 0.6 * storm);
  fogDensity = 0.0045 + 0.01 * storm;
  sunLight->intensity = f32(2.2 + 0.8 * mirage + 0.3 * env.downbeatFlare);
  // The caravan walks the horizon and comes round again.
  caravan_->position = {f32(std::fmod(ctx.t * 2.2, 260.0) - 130), f32(height(0, -118, dist) - 1),
                        -118};
  extraFlash = 0.6 * mirage;
  falcon_.group->visible = passer.crossing();
  if (passer.crossing())
    kit::fly(falcon_, kit::along({-50, 22, -40}, {50, 16, -30}, passer.progress()), -gfx::PI / 2,
             ctx.t, 5);
}

}  // namespace velqa::worlds

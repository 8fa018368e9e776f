/*
 * Builds a looping flight through a ship and animates it from the music. The scenery steps fill
 * one ship group, two passes long, with corridor, doors, hangar and hall, and keep the materials
 * and objects that must change later. Each frame journey() scrolls that group past a nearly still
 * camera, wraps it after one pass, and writes light, colour and position into what was kept. The
 * stars and planet hang on the scene instead, so they don't scroll. The steps must run in their
 * listed order: the second adds to the group and reuses materials made by the first.
 */
#include "worlds/starship/starship.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace starship;
using kit::addPart;
using kit::f32;

namespace {
const Color RED = Color::hex(0xFF2818);

// The hull panels: dark plates on a grid, about 30 % of the small panel lights lit.
gfx::TexturePtr hullTexture() {
  constexpr int N = 256;
  std::vector<uint8_t> px(N * N * 4, 255);
  // The fixed seed lights the same lamps on every call, so the corridor's texture and the hangar's
  // separately made ones match.
  SeededRandom rnd(7);
  std::vector<bool> lit(64);
  for (auto&& l : lit) l = rnd() < 0.3;
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      uint8_t* p = &px[(y * N + x) * 4];
      const bool seam = x % 64 < 3 || y % 64 < 3;
      // There is one lamp to each 32-pixel cell and eight cells to a row, so the index runs 0..63
      // and fits `lit`. Pixel (85, 40) is in cell 1 * 8 + 2 = 10, at offset (21, 8), which is
      // inside the lamp.
      const int cell = (y / 32) * 8 + x / 32;
      const bool lamp = x % 32 >= 20 && x % 32 < 26 && y % 32 >= 6 && y % 32 < 10;
      // Plates are 64 pixels square and alternate between 34 and 40 like a chessboard, while seams
      // drop to 10. Blue gets 8 more in both cases, for a cold tint.
      const uint8_t v = seam ? 10 : static_cast<uint8_t>(34 + (x / 64 + y / 64) % 2 * 6);
      p[0] = p[1] = v;
      p[2] = static_cast<uint8_t>(v + 8);
      if (lamp) {
        p[0] = lit[cell] ? 154 : 48;
        p[1] = lit[cell] ? 216 : 52;
        p[2] = lit[cell] ? 255 : 60;
      }
    }
  }
  auto tex = gfx::Texture::fromPixels(N, N, std::move(px));
  tex->wrapS = tex->wrapT = gfx::Wrap::Repeat;
  tex->colorSpace = gfx::ColorSpace::Srgb;
  tex->repeat = {6, 44};
  return tex;
}
}  // namespace

StarshipWorld::StarshipWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {8, 22},
          .wave = {160, 9, 180, 0.5},
          .pieces = {6.45, 6.45, 120, 14},
          .drops = {2.6, 2.8},
          .passerSec = 6,
          .look = {0.7, 0.35, 0.3},
          .bodyTint = 0x1C2028,
          .own =
              kit::OwnSkySpec{0x04060C, 0.1, 0.012, 0x6A7890, 1.1, 0xCFE0FF, 0.8, {0, 50, 20}}}) {
  look_.flareGate = FlareGate::Beat;
  camera->fov = 70;
  // The projection is derived from the field of view, so the new angle must be followed by this
  // call.
  camera->updateProjectionMatrix();
}

gfx::ObjectPtr StarshipWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // The shape follows the index, so of sixteen consoles the first four shapes appear three times
  // and the last two twice. Parts meant to light up take m.glow, the rest m.body.
  switch (i % 6) {
    case 0:  // screen desk
      addPart(*g, geo::box(0.8f, 1.2f, 2.4f), m.body, {0, 0, 0});
      addPart(*g, geo::plane(2.2f, 1.2f), m.glow, {0, 1.3f, 0}, {0, gfx::PI / 2, 0});
      break;
    case 1:  // glowing tube
      addPart(*g, geo::cylinder(0.4f, 0.4f, 3, 12, 1, true), m.glow, {0, 0.5f, 0});
      addPart(*g, geo::cylinder(0.5f, 0.5f, 0.3f), m.body, {0, 2.1f, 0});
      break;
    case 2:  // radar dish with a sweep
      addPart(*g, geo::circle(1.2f, 24), m.body, {}, {0, gfx::PI / 2, 0});
      addPart(*g, geo::box(0.05f, 0.1f, 1.1f), m.glow, {0.05f, 0, 0.5f});
      break;
    case 3:  // robot arm
      addPart(*g, geo::box(0.5f, 2, 0.5f), m.body, {0, 0, 0}, {0, 0, 0.4f});
      addPart(*g, geo::box(0.4f, 1.6f, 0.4f), m.body, {-0.6f, 1.4f, 0}, {0, 0, -0.8f});
      addPart(*g, geo::sphere(0.3f, 8, 6), m.glow, {-1.2f, 1.9f, 0});
      break;
    case 4:  // hatch wheel
      addPart(*g, geo::torus(0.8f, 0.1f, 6, 20), m.glow, {}, {0, gfx::PI / 2, 0});
      addPart(*g, geo::box(0.1f, 1.6f, 0.1f), m.body, {});
      break;
    default:  // valve block
      addPart(*g, geo::box(0.7f, 1.6f, 1.6f), m.body, {});
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::sphere(0.16f, 8, 6), m.glow, {-0.4f, f32(0.5 - k * 0.5), 0.4f});
  }
  return g;
}

std::vector<std::function<void()>> StarshipWorld::scenery() {
  return {
      [this] {
        ship_ = gfx::makeGroup();
        scene->add(ship_);
        const auto hullTex = hullTexture();
        // The corridor is the ship, twice over so it wraps without a seam; it is open where
        // the hangar and the observation hall are.
        const double segments[][2] = {{0, HANGAR_FROM}, {HANGAR_TO, HALL_FROM}, {HALL_TO, -SHIP}};
        // The second half repeats the first one SHIP further in. When the scroll nears 540 the
        // camera is already looking into the second half, so stepping back by 540 shows the same
        // corridor.
        for (int half = 0; half < 2; ++half) {
          for (const auto& seg : segments) {
            // Depths are negative, so start minus end gives a positive length: the stretch from
            // -190 to -330 is 140 long, centred on -260, or on -800 in the second half.
            const double len = seg[0] - seg[1], mid = (seg[0] + seg[1]) / 2 - half * SHIP;
            auto hull = Material::standard(Color{1, 1, 1}, 0.6f, 0.4f);
            hull->map = ownTexture(hullTex);
            // The repeat along the ship scales with the stretch's length, which keeps the panels
            // the same size on the 100-unit and 140-unit pieces.
            hull->map->repeat = {6, f32(44 * len / SHIP)};
            // The camera flies inside the tube, so its inner faces are the ones to draw.
            hull->side = gfx::Side::Back;
            addPart(*ship_, geo::cylinder(RADIUS, RADIUS, f32(len), 24, 1, true), hull,
                    {0, 0, f32(mid)}, {gfx::PI / 2, 0, 0});
          }
        }
        ribMat_ = kit::lit(0x8090A8, 0.3, 0.5f);
        stripMat_ = kit::lit(0x9AD8FF, 1.6);
        for (int k = 0; k < RIBS * 2; ++k) {
          // Ribs stand 15 apart. sectionAt() takes a scroll and computes 6 - shipZ, so passing 6 -
          // local makes it test the rib's own depth. Rib 8 at -120 lies in the hangar and is
          // skipped; rib 44 at -660 wraps to -120 and is skipped too.
          const double z = -k * SHIP / RIBS, local = std::fmod(z, SHIP);
          if (sectionAt(6 - local) == Section::Hangar ||
              sectionAt(6 - local) == Section::Observation)
            continue;
          addPart(*ship_, geo::torus(RADIUS - 0.2f, 0.25f, 6, 32), ribMat_, {0, 0, f32(z)});
          addPart(*ship_, geo::box(0.3f, 0.08f, 8), stripMat_, {-2.6f, -RADIUS + 0.9f, f32(z - 7)});
          addPart(*ship_, geo::box(0.3f, 0.08f, 8), stripMat_, {2.6f, -RADIUS + 0.9f, f32(z - 7)});
        }
        // Unlike the hull, the floor runs unbroken through both halves, so it becomes the catwalk
        // in the hangar and hall.
        addPart(*ship_, geo::box(9, 0.3f, SHIP * 2),
                Material::standard(Color::hex(0x2A2E36), 0.5f, 0.5f),
                {0, -RADIUS + 0.6f, f32(-SHIP)});
        // The engine, plume and hangar light materials must exist before the rooms are built,
        // because buildHangar() and shuttle() hand them to their parts. There is one engine and
        // plume pair for each side, so journey() can drive left and right apart.
        for (int side = 0; side < 2; ++side) {
          engineMat_[side] = kit::lit(0x7AD8FF, 1);
          plumeMat_[side] = Material::sprite(glowTexture(), Color::hex(0x7AD0FF), 0.5f);
          plumeMat_[side]->blending = gfx::Blending::Additive;
        }
        hangarLightMat_ = kit::lit(0xF4F0E0, 0.6);
        for (int half = 0; half < 2; ++half) {
          buildHangar(-half * SHIP);
          buildHall(-half * SHIP);
        }
        buildOutside();
      },
      [this] {
        auto doorMat = Material::standard(Color::hex(0x5A6270), 0.5f, 0.6f);
        auto edge = kit::lit(0xFFB040, 1.5);
        for (int d = 0; d < DOORS * 2; ++d) {
          // Doors are 180 apart and keep clear of both rooms: -60, -240 and -420, then the same
          // again 540 further in. Door 4 is at -60 - 180 - 540 = -780.
          const double z = -60 - (d % DOORS) * (SHIP / DOORS) - (d / DOORS) * SHIP;
          auto left = gfx::makeGroup(), right = gfx::makeGroup();
          // Each leaf is built off-centre inside its own group, so with both groups at x 0 the
          // leaves meet in the middle, and sliding a leaf only means setting its group's x.
          addPart(*left, geo::box(7.2f, 14, 0.4f), doorMat, {-3.6f, 0, 0});
          addPart(*left, geo::box(0.2f, 14, 0.5f), edge, {-0.1f, 0, 0});
          addPart(*right, geo::box(7.2f, 14, 0.4f), doorMat, {3.6f, 0, 0});
          addPart(*right, geo::box(0.2f, 14, 0.5f), edge, {0.1f, 0, 0});
          left->position.z = right->position.z = f32(z);
          ship_->add(left);
          ship_->add(right);
          // doors_ and doorZ_ are parallel lists that journey() reads with one index, so they must
          // grow together.
          doors_.emplace_back(left, right);
          doorZ_.push_back(z);
        }
        // Gantries overhead and the reactor core in its hall.
        for (int k = 0; k < 8; ++k)
          addPart(*ship_, geo::box(12, 0.4f, 1.2f), ribMat_, {0, 4.5f, f32(-30 - k * 135)});
        // The reactor core is a ring round the corridor, so the flight passes through it.
        core_ = addPart(*ship_, geo::torus(5.3f, 0.8f, 10, 40), kit::lit(0x6AC8FF, 1.5),
                        {0, 0, f32(CORE_Z)});
        for (float dz : {-3.f, 3.f})
          addPart(*ship_, geo::torus(6.2f, 0.35f, 6, 40), ribMat_, {0, 0, f32(CORE_Z + dz)});
        // The arcs are built on the ship and so can be aimed in ship depths such as CORE_Z. The
        // steam is built on the scene, where the consoles' positions are given, and gets the
        // frame's travel in its update instead.
        arcs_ = std::make_unique<BoltPool>(
            *ship_, glowTexture(),
            BoltConfig{.count = 4, .segs = 10, .cloudY = 6, .color = 0xBFE8FF}, random());
        steam_ = std::make_unique<BurstPool>(*scene, glowTexture(), 8, 40,
                                             BurstConfig{.life = 1.1, .gravity = -2, .size = 0.7},
                                             random());
        drone_ = gfx::makeGroup();
        addPart(*drone_, geo::sphere(0.6f, 12, 8),
                Material::standard(Color::hex(0xC0C8D0), 0.3f, 0.8f), {});
        addPart(*drone_, geo::circle(0.25f, 12), kit::lit(0xFF5050, 3), {0, 0, 0.62f});
        // It stays hidden until journey() sees a crossing begin.
        drone_->visible = false;
        scene->add(drone_);
        // The ship's fixed fittings share a handful of materials: a draw or so each.
        kit::mergeParts(*ship_);
      }};
}

namespace {
// An end wall of a room: the room's cross-section `outline` with the corridor's round opening
// cut out of it (clipped above `floorY`).
gfx::GeometryPtr endWall(std::vector<gfx::Vec2> outline, double floorY) {
  gfx::geometry::Shape s = gfx::geometry::Shape::polygon(std::move(outline));
  std::vector<gfx::Vec2> hole;
  for (int k = 0; k < 32; ++k) {
    // The angle runs backwards so the opening winds clockwise, against the counter-clockwise
    // outlines both rooms pass in.
    const double a = -k * 2 * gfx::PI / 32;
    // Raising the low points gives the round opening a flat sill. In the hall the floor is at -6.5
    // and the circle reaches -7, so without this the hole would cross the outline; here it stops
    // at -6.4.
    hole.push_back({f32(RADIUS * std::cos(a)), f32(std::max(RADIUS * std::sin(a), floorY + 0.1))});
  }
  s.hole(hole);
  return geo::shape(s);
}
}  // namespace

// The hangar: a tall bay below and around the corridor's catwalk, lit from the ceiling, with
// three shuttles docked on each side, their engines toward the corridor's entrance.
void StarshipWorld::buildHangar(double z0) {
  // W is half the width. The bay's floor lies well below the corridor's, which leaves the catwalk
  // hanging in mid-air.
  constexpr float W = 24, FLOOR = -14, CEIL = 16;
  const float len = f32(HANGAR_FROM - HANGAR_TO), mid = f32(z0 + (HANGAR_FROM + HANGAR_TO) / 2);
  auto wallTex = ownTexture(hullTexture());
  wallTex->repeat = {f32(len / 16), 4};
  auto wall = Material::standard(Color::hex(0x8A929E), 0.6f, 0.4f);
  wall->map = wallTex;
  wall->side = gfx::Side::Double;
  auto floor = Material::standard(Color::hex(0x2C3038), 0.7f, 0.3f);
  addPart(*ship_, geo::plane(W * 2, len), floor, {0, FLOOR, mid}, {-gfx::PI / 2, 0, 0});
  addPart(*ship_, geo::plane(W * 2, len), wall, {0, CEIL, mid}, {gfx::PI / 2, 0, 0});
  // Each side wall is turned to face the middle of the bay.
  for (float sx : {-W, W})
    addPart(*ship_, geo::plane(len, CEIL - FLOOR), wall, {sx, (CEIL + FLOOR) / 2, mid},
            {0, f32(sx < 0 ? gfx::PI / 2 : -gfx::PI / 2), 0});
  const auto ends = endWall({{-W, FLOOR}, {W, FLOOR}, {W, CEIL}, {-W, CEIL}}, -RADIUS + 0.6);
  for (double z : {HANGAR_FROM, HANGAR_TO}) addPart(*ship_, ends, wall, {0, 0, f32(z0 + z)});
  // Ceiling light bars, hazard stripes along the catwalk and landing pads.
  for (float x : {-12.f, 12.f})
    addPart(*ship_, geo::box(0.8f, 0.3f, len - 8), hangarLightMat_, {x, CEIL - 0.3f, mid});
  auto hazard = kit::lit(0xFFB020, 0.8);
  // The catwalk is 9 wide, so 4.6 puts the stripes just outside its edges.
  for (float x : {-4.6f, 4.6f})
    addPart(*ship_, geo::box(0.25f, 0.6f, len), hazard, {x, f32(-RADIUS + 1.2), mid});
  auto pad = kit::lit(0x4AC0FF, 0.9);
  for (int side = 0; side < 2; ++side) {
    const float sx = side ? 13.f : -13.f;
    for (int k = 0; k < SHUTTLES_PER_SIDE; ++k) {
      // Berths start 16 inside the entrance and are 28 apart: -116, -144 and -172 in the first
      // half. The last shuttle's nose reaches about -178.5, short of the end wall at -190.
      const float z = f32(z0 + HANGAR_FROM - 16 - k * 28);
      // The pad is lifted slightly off the floor, as two surfaces at the same height would
      // flicker.
      addPart(*ship_, geo::ring(5.2f, 5.6f, 32), pad, {sx, FLOOR + 0.05f, z}, {-gfx::PI / 2, 0, 0});
      auto s = shuttle(side);
      s->position = {sx, FLOOR, z};
      ship_->add(s);
    }
  }
}

// A shuttle facing -z, standing on its legs at y 0: a white hull with a pointed nose, a lit
// canopy, swept wings, a fin and two engines whose nozzles and plumes glow with `side`'s thrust.
gfx::ObjectPtr StarshipWorld::shuttle(int side) {
  auto g = gfx::makeGroup();
  auto hull = Material::standard(Color::hex(0xD4D8DE), 0.45f, 0.5f);
  auto dark = Material::standard(Color::hex(0x3A4048), 0.6f, 0.5f);
  addPart(*g, geo::box(3, 2.2f, 7), hull, {0, 2.6f, 0});
  auto nose = geo::cone(1.85f, 3, 4);
  // The order of these three matters. The eighth of a turn squares the four-sided cone with the
  // hull while it still stands upright, the next turn tips its point to -z, and the squash then
  // acts on its height.
  nose->rotateY(gfx::PI / 4);
  nose->rotateX(-gfx::PI / 2);
  nose->scale(1, 1.2f / 1.6f, 1);
  // The cone is 3 long and centred on -5, so its base meets the hull's front at -3.5.
  addPart(*g, nose, hull, {0, 2.6f, -5});
  addPart(*g, geo::box(1.8f, 0.6f, 1.8f), kit::lit(0x6AC8FF, 1.2), {0, 3.8f, -2.6f},
          {-0.25f, 0, 0});
  for (float s : {-1.f, 1.f}) {
    // The turn has opposite signs on the two sides, so both wings sweep back. A tip ends near x
    // 3.6 + 2.4 * cos 0.4 = 5.8 and z 2.3, where the red (left) or green (right) light sits.
    addPart(*g, geo::box(4.8f, 0.22f, 2.8f), hull, {s * 3.6f, 2.1f, 1.4f}, {0, -s * 0.4f, 0});
    addPart(*g, geo::box(0.3f, 0.3f, 1.6f), kit::lit(s < 0 ? 0xFF4040 : 0x40FF70, 1.5),
            {s * 5.8f, 2.1f, 2.4f});
    addPart(*g, geo::cylinder(0.55f, 0.7f, 1.3f, 10), dark, {s * 0.9f, 2.5f, 4},
            {gfx::PI / 2, 0, 0});
    addPart(*g, geo::circle(0.5f, 12), engineMat_[side], {s * 0.9f, 2.5f, 4.7f});
    // Plumes share their side's material, so opacity is set once per side, but size belongs to the
    // sprite. Hence every sprite is kept in plumes_, and starts at scale 0 until journey() sizes
    // it.
    auto plume = std::make_shared<gfx::Sprite>(plumeMat_[side]);
    plume->position = {s * 0.9f, 2.5f, 5.6f};
    plume->scale = {0, 0, 1};
    g->add(plume);
    plumes_[side].push_back(plume);
    addPart(*g, geo::box(0.2f, 1.6f, 0.2f), dark, {s * 1.1f, 0.8f, 1.5f});
  }
  // With the two rear legs this makes a tripod. A leg 1.6 high centred on 0.8 has its foot at y 0,
  // so placing the shuttle at FLOOR lands it on the deck.
  addPart(*g, geo::box(0.2f, 1.6f, 0.2f), dark, {0, 0.8f, -3});
  addPart(*g, geo::box(0.25f, 2.4f, 2.2f), hull, {0, 4.6f, 2.6f}, {-0.35f, 0, 0});
  kit::mergeParts(*g);
  return g;
}

// The observation hall: a glass dome on arched ribs over a wide deck, open to space on every
// side but the ends.
void StarshipWorld::buildHall(double z0) {
  constexpr float R = 17, FLOOR = -6.5f;
  const float len = f32(HALL_FROM - HALL_TO), mid = f32(z0 + (HALL_FROM + HALL_TO) / 2);
  addPart(*ship_, geo::plane(R * 2, len), Material::standard(Color::hex(0x1C2026), 0.5f, 0.6f),
          {0, FLOOR, mid}, {-gfx::PI / 2, 0, 0});
  auto frame = Material::standard(Color::hex(0x5A6270), 0.5f, 0.7f);
  const int arches = 8;
  // Dividing by arches - 1 puts an arch at both ends: 70 / 7 gives one every 10, from -330 to
  // -400.
  for (int k = 0; k < arches; ++k)
    addPart(*ship_, geo::torus(R, 0.35f, 6, 24, gfx::PI), frame,
            {0, FLOOR, f32(z0 + HALL_FROM - k * len / (arches - 1))});
  // The long bars run at 30 to 150 degrees. 0 and 180 are left out because the dome meets the deck
  // there.
  for (int k = 1; k < 6; ++k) {
    const double a = k * gfx::PI / 6;
    addPart(*ship_, geo::box(0.3f, 0.3f, len), frame,
            {f32(R * std::cos(a)), f32(FLOOR + R * std::sin(a)), mid});
  }
  // Half a cylinder is enough for the dome. The turn lays it along the ship with the open side
  // down, and the slightly smaller radius keeps the glass off the arches' centre line.
  auto glass = geo::cylinder(R - 0.1f, R - 0.1f, len, 24, 1, true, -gfx::PI / 2, gfx::PI);
  glass->rotateX(-gfx::PI / 2);
  addPart(*ship_, glass, kit::additive(Color::hex(0x4A7AB0), 0.07), {0, FLOOR, mid});
  // Lit rails at the foot of the glass, and the end walls round the corridor's mouth.
  auto rail = kit::lit(0x9AD8FF, 1.2);
  for (float x : {-R + 1.2f, R - 1.2f})
    addPart(*ship_, geo::box(0.2f, 0.2f, len), rail, {x, FLOOR + 1.1f, mid});
  std::vector<gfx::Vec2> dome;
  // The half circle runs from right to left, and the outline's closing edge is the floor line.
  for (int k = 0; k <= 24; ++k) {
    const double a = k * gfx::PI / 24;
    dome.push_back({f32(R * std::cos(a)), f32(FLOOR + R * std::sin(a))});
  }
  auto wall = Material::standard(Color::hex(0x4A5260), 0.6f, 0.5f);
  wall->side = gfx::Side::Double;
  const auto ends = endWall(dome, FLOOR);
  for (double z : {HALL_FROM, HALL_TO}) addPart(*ship_, ends, wall, {0, 0, f32(z0 + z)});
}

// What the hall looks out on: stars all round and a ringed planet to the left. It stays with
// the camera (it is far away), and only the hall's glass lets it be seen.
void StarshipWorld::buildOutside() {
  outside_ = gfx::makeGroup();
  std::vector<float> pos;
  SeededRandom rnd(11);
  for (int k = 0; k < 900; ++k) {
    // y spans -0.5..1, so more stars lie above the horizon than below. c is the matching radius at
    // that height, which puts each star on a sphere 230 to 270 away.
    const double a = rnd() * 2 * gfx::PI, y = rnd() * 1.5 - 0.5, r = 230 + 40 * rnd();
    const double c = std::sqrt(std::max(0.0, 1 - y * y));
    pos.insert(pos.end(), {f32(r * c * std::cos(a)), f32(r * y), f32(r * c * std::sin(a))});
  }
  auto geom = std::make_shared<gfx::Geometry>();
  geom->setAttribute("position", 3, std::move(pos));
  auto stars = addGlowPoints(*outside_, geom, glowTexture(), Color{1, 1, 1}, 2.2);
  // At this distance fog would swallow the stars, so it is turned off here, and for the planet,
  // ring and halo as well.
  stars->material->fog = false;
  auto planet = Material::standard(Color::hex(0xC89A6A), 0.9f);
  // A faint glow of its own keeps the planet's unlit side from going black.
  planet->emissive = Color::hex(0x3A2A3A);
  planet->emissiveIntensity = 0.4f;
  planet->fog = false;
  addPart(*outside_, geo::sphere(70, 48, 24), planet, {-170, 10, -160});
  auto ring = kit::additive(Color::hex(0xE8D0A8), 0.35);
  ring->fog = false;
  addPart(*outside_, geo::ring(95, 140, 64), ring, {-170, 10, -160}, {-1.2f, 0.3f, 0.2f});
  auto halo = Material::sprite(glowTexture(), Color::hex(0x8AB0FF), 0.4f);
  halo->fog = false;
  halo->blending = gfx::Blending::Additive;
  auto glow = std::make_shared<gfx::Sprite>(halo);
  glow->position = {-170, 10, -160};
  glow->scale = {190, 190, 1};
  outside_->add(glow);
  scene->add(outside_);
}

double StarshipWorld::travelSpeed(const WorldContext& ctx) const {
  // `reactor` is the value journey() last stored. At intensity 0.5 a full surge gives (8 + 11) *
  // 1.9 = 36.1, against 19 without it, before the beat and kick add their push.
  return (8 + 22 * ctx.intensity()) * (1 + 0.9 * reactor) + 4 * ctx.env.beatPump +
         3 * ctx.env.kickHit;
}

Color StarshipWorld::pieceColour(const WorldContext& ctx, int i) const {
  // Even at full alert a fifth of the voice's own colour remains, so the consoles can still be
  // told apart.
  return palColor(ctx.render, i / 16.0).lerp(RED, f32(0.8 * alert));
}

void StarshipWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  reactor = drops.a();
  alert = drops.b();
  // The scroll stays below SHIP, as sectionAt() expects, and everything below that adds shipZ_ to
  // a ship depth relies on this line having run.
  shipZ_ = std::fmod(shipZ_ + move, SHIP);
  ship_->position.z = f32(shipZ_);
  camera->position = {0, f32(0.2 * std::sin(ctx.t * 0.7)), 6};
  camera->lookAt({f32(0.4 * std::sin(ctx.t * 0.3)), 0, -40});
  for (size_t d = 0; d < doors_.size(); ++d) {
    // A door starts to open 48 ahead and is fully open at 34. The one at -60 with a scroll of 19
    // is at -41, so it is half open and each leaf has moved 3.6.
    const double open = doorOpen(doorZ_[d] + shipZ_);
    doors_[d].first->position.x = f32(-open * 7.2);
    doors_[d].second->position.x = f32(open * 7.2);
  }
  // The colour is mixed afresh from its base each frame, so it returns to normal as the alert
  // fades.
  ribMat_->emissive = Color::hex(0x8090A8).lerp(RED, f32(alert));
  ribMat_->emissiveIntensity = f32(0.2 + 0.6 * env.pulse + 1.2 * alert);
  stripMat_->emissive = Color::hex(0x9AD8FF).lerp(RED, f32(alert));
  // All strips share one material, so the wave is sampled at a single depth and lights them
  // together. The alert adds a flicker between 0 and 2.
  stripMat_->emissiveIntensity =
      f32(1 + 1.5 * env.beatGated + wave.at(-40) + 2 * alert * (0.5 + 0.5 * std::sin(ctx.t * 8)));
  core_->material->emissiveIntensity = f32(1.2 + 2 * reactor + env.bassGlow);
  // The side comes from the parity of steamVents, so it changes when steam bursts, not with each
  // strike.
  if (reactor > 0.3 || env.kickHit > 0.6) arcs_->strike(steamVents % 2 ? 3 : -3, CORE_Z);
  arcs_->update(ctx.dt);
  // Steam from the wall where a voice struck.
  for (int i = 0; i < VOICE_PIECES; ++i) {
    if (!ctx.onset(i) || ctx.amp(i) <= 0.25) continue;
    // The slots are used in turn, matching the pool's size of 8, so the ninth burst takes slot 0
    // again. The 0.9 moves the steam off the wall: a console at 6.45 vents at about 5.8.
    steam_->burst(steamVents++ % 8, pieceX(i) * 0.9, 1, pieceZ(i),
                  {.color = Color::hex(0xD8E0E8), .lateral = 0.6, .up = 1.5});
  }
  steam_->update(ctx.dt, move);
  drone_->visible = passer.crossing();
  // The path starts at z 10, behind the camera at 6, so the drone overtakes the viewer.
  if (passer.crossing())
    drone_->position = kit::along({1.5, 2.5, 10}, {-1, 1.5, -120}, passer.progress());
  // The docked shuttles fire their engines with the voices and the kick on their side.
  std::array<double, 16> pans{};
  // Entries not filled here stay 0, which counts as centred and fires neither side.
  for (int i = 0; i < VOICE_PIECES; ++i) pans[i] = ctx.pan(i);
  const double kickPan =
      ctx.sources.active("kick") ? ctx.sources.pan("kick") : ctx.sources.pan("drums");
  for (int side = 0; side < 2; ++side) {
    // Index 0 is the left side and 1 the right, while shuttleThrust() wants -1 and +1. With a
    // voice flashing 0.7 on the right and a centred kick of 0.4, the right side gets 0.7 and the
    // left 0.4.
    thrust[side] = shuttleThrust(env.vFlash, pans, env.kickHit, kickPan, side ? 1 : -1);
    const double t = thrust[side];
    // Each value has a floor, so idle engines still glow: brightness runs 0.4 to 3.4 and plume
    // size 1.4 to 3.8.
    engineMat_[side]->emissiveIntensity = f32(0.4 + 3 * t);
    plumeMat_[side]->opacity = f32(0.15 + 0.75 * t);
    for (auto& p : plumes_[side]) p->scale = {f32(1.4 + 2.4 * t), f32(1.4 + 2.4 * t), 1};
  }
  hangarLightMat_->emissiveIntensity = f32(0.5 + 0.25 * env.beatGated + 0.4 * alert);
  hangarLightMat_->emissive = Color::hex(0xF4F0E0).lerp(RED, f32(alert));
  extraFlash = 0.5 * reactor;
}

}  // namespace velqa::worlds

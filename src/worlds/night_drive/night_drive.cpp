/*
 * Lays out a street of objects once, then each frame slides them toward a camera that stays at z
 * 6, so the ride is made without travelling. The build stages place the scenery along a 504-unit
 * loop; tick turns speed into one distance, scrolls the scenery by it and writes the bent
 * positions to the meshes. A city or forest object that passes the camera wraps to the far end and
 * takes the current biome there, so the change arrives from the distance. Travel, bend, biome and
 * sky must be updated before the objects, which read them.
 */
#include "worlds/night_drive/night_drive.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"
#include "platform/gpu/canvas2d.h"
#include "worlds/pools.h"
#include "worlds/textures.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
using gfx::Vec3;
namespace geo = gfx::geometry;
using namespace nightdrive;

namespace {

// Scale of an instance that should vanish. It is too small to see, yet not zero, so the transform
// stays invertible.
constexpr float HIDDEN = 0.001f;

float f(double v) {
  return static_cast<float>(v);
}
// Even indices stand on the left (-1), odd ones on the right, so consecutive items alternate
// across the road.
int sideOf(int i) {
  return i % 2 == 0 ? -1 : 1;
}

std::shared_ptr<Material> unlit(uint32_t hex, double opacity, bool doubleSided) {
  auto m = Material::basic(Color::hex(hex), f(opacity));
  // Blending is decided here from the starting opacity. Materials that tick fades later are
  // therefore created below 1.
  m->transparent = opacity < 1;
  if (doubleSided) m->side = gfx::Side::Double;
  return m;
}

// The streak a sign leaves in the wet road: brightest a little way below the surface line,
// fading softly to nothing at both ends and toward its sides. The picture's bottom is the end
// nearest the surface (the reflection is drawn upside down).
void paintSmear(platform::gpu::Canvas2D& c, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const float t = static_cast<float>(y) / (h - 1);  // 0 at the top of the picture
    // Full strength down to three quarters of the picture, then a smoothstep to zero at the bottom
    // row. At t 0.75 the alpha is about 0.67, and at t 1 it is 0. The row division needs h above
    // 1.
    const float nearEnd = std::clamp((1 - t) / 0.25f, 0.0f, 1.0f);
    const float a = std::pow(t, 1.4f) * nearEnd * nearEnd * (3 - 2 * nearEnd);
    for (int x = 0; x < w; ++x) {
      // Pixel centres mapped to -1..1 keep the falloff symmetric. In a 32-pixel row the outermost
      // columns get about 0.4% of the middle's alpha.
      const float u = (static_cast<float>(x) + 0.5f) / w * 2 - 1;
      const float side = (1 - u * u) * (1 - u * u);
      c.fillRect(static_cast<float>(x), static_cast<float>(y), 1, 1, {1, 1, 1, a * side});
    }
  }
}

}  // namespace

CityRideWorld::CityRideWorld() {
  look_.tensionBloom = 0.15;
  look_.flareBloom = 0.25;
  look_.flareTau = 0.4;
  camera->position = {0, 2.4f, 6};
  camera->lookAt({0, 2, -40});
}

// tick uses the objects these stages create without null checks, so all the stages must have run
// before the first frame.
std::vector<std::function<void()>> CityRideWorld::buildStaged() {
  return {
      [this] { buildAtmosphere(); },
      [this] { buildBuildings(); },
      [this] { buildTrees(); },
      [this] { buildLeaves(); },
      [this] { buildRooftops(); },
      [this] { road_ = std::make_unique<kit::StreetRoad>(*scene, kit::StreetRoadConfig{}); },
      [this] { lamps_ = std::make_unique<kit::StreetLamps>(*scene, kit::StreetLampsConfig{}); },
      [this] { buildPoles(); },
      [this] { buildBillboards(); },
      [this] { buildSigns(); },
      [this] { traffic_ = std::make_unique<kit::Traffic>(*scene, kit::TrafficConfig{}, random()); },
      [this] { buildSnow(); }};
}

// ---- Build ----

void CityRideWorld::buildAtmosphere() {
  JourneyConfig c;
  c.night = 0x05040C;
  c.bgMix = 1;
  c.dayLengthSec = 200;
  c.startPhase = 0;
  c.ambientNight = 0x44558A;
  c.ambientNightI = 1.1;
  c.ambientDayI = 2.1;
  c.dirNight = 0x8899FF;
  c.dirNightI = 0.9;
  c.dirDayI = 1.7;
  c.fogNight = 0.012;
  c.fogDay = 0.007;
  c.fogRain = 0.006;
  c.weather = WeatherConfig{18, 0, 1};
  RainConfig rain;
  rain.count = 1200;
  c.rain = rain;
  c.lightning = JourneyConfig::Lightning{};
  c.celestial = CelestialConfig{};
  buildRig(c);
}

void CityRideWorld::buildBuildings() {
  // About 0.9 units per window column and row of the picture.
  blocks_ = std::make_unique<kit::CityBlocks>(*scene, BUILDINGS, 0x1A1C28,
                                              kit::paintWindows({}, random().seed()), 25.2, 50.4);
  for (int i = 0; i < BUILDINGS; ++i) {
    // Two buildings share a slot, one on each side. The last slot starts at -490 and the jitter
    // adds at most 6, so the row fits inside the 504 loop.
    const int slot = i / 2;
    Building b;
    b.x = sideOf(i) * (12 + r() * 20);
    b.z = -slot * SLOT_LENGTH - r() * 6;
    b.w = 6 + r() * 9;
    // The power favours low buildings: a draw of 0.5 gives about 26.5, not the midpoint 35, and
    // few come near 60.
    b.h = 10 + std::pow(r(), 1.6) * 50;
    b.d = 6 + r() * 9;
    buildings_.push_back(b);
    blocks_->place(i, b.x, b.z, b.w, b.h, b.d);
  }
}

void CityRideWorld::buildTrees() {
  trunkMesh_ = std::make_shared<gfx::InstancedMesh>(
      geo::cylinder(0.18f, 0.32f, 3, 6), Material::standard(Color::hex(0x2A211A), 0.95f), TREES);
  canopyMesh_ = std::make_shared<gfx::InstancedMesh>(
      geo::cone(2.4f, 6, 7), Material::standard(Color::hex(0x17331F), 0.9f), TREES);
  for (int i = 0; i < TREES; ++i) {
    Tree t;
    t.x = sideOf(i) * (9.5 + r() * 16);
    // Trees are 4.2 apart with up to 4 of jitter, so they keep their order and the last one, at
    // most 503.8 away, stays within the loop.
    t.z = -(static_cast<double>(i) / TREES) * LOOP - r() * 4;
    t.s = 0.7 + r() * 1.1;
    // One random value gives the tree both its phase and its own swaying speed in tick.
    t.sway = r() * 2 * M_PI;
    trees_.push_back(t);
  }
  scene->add(trunkMesh_);
  scene->add(canopyMesh_);
}

void CityRideWorld::buildLeaves() {
  leafMesh_ = std::make_shared<gfx::InstancedMesh>(geo::plane(0.22f, 0.16f),
                                                   unlit(0xB8743A, 0.85, true), LEAVES);
  for (int i = 0; i < LEAVES; ++i) {
    // Velocities start at zero; tick builds them up from wind and flutter.
    Leaf l;
    l.x = (r() - 0.5) * 30;
    l.y = r() * 6;
    l.z = -r() * 60;
    l.spin = r() * 2 * M_PI;
    leaves_.push_back(l);
  }
  scene->add(leafMesh_);
}

void CityRideWorld::buildRooftops() {
  rooftopMesh_ = std::make_shared<gfx::InstancedMesh>(
      geo::box(1, 1, 1), Material::standard(Color::hex(0x141622), 0.9f), ROOFTOPS);
  for (int i = 0; i < ROOFTOPS; ++i) {
    Rooftop t;
    // Gives the odd buildings 1 to 59, so each box has a roof of its own and all stand on the
    // right side.
    t.building = (2 * i + 1) % BUILDINGS;
    t.dx = (r() - 0.5) * 3;
    t.size = 1.5 + r() * 2.5;
    rooftops_.push_back(t);
  }
  scene->add(rooftopMesh_);
  beaconGlow_ = gfx::Texture::painted(128, 128, paintGlow);
  for (int i = 0; i < BEACONS; ++i) {
    Beacon b;
    b.building = (5 * i) % BUILDINGS;
    b.phase = r() * 2 * M_PI;
    // The glow texture is shared, but each beacon has its own material because its blink sets a
    // separate opacity.
    b.sprite = gfx::makeSprite(Material::sprite(beaconGlow_, Color::hex(0xFF2233), 1), 0.9f, 0.9f);
    scene->add(b.sprite);
    beacons_.push_back(b);
  }
}

void CityRideWorld::buildPoles() {
  auto poleGeometry = geo::cylinder(0.05f, 0.05f, 3.4f, 6);
  auto poleMat = Material::standard(Color::hex(0x222630), 0.7f, 0.6f);
  auto plateGeometry = geo::plane(1.4f, 0.45f);
  for (int i = 0; i < SIGN_POLES; ++i) {
    Pole p;
    p.side = sideOf(i);
    p.x = p.side * 7.6;
    // Ten poles 50.4 apart divide the 504 loop evenly, so the spacing also holds across the wrap.
    p.z = -i * 50.4 - 5;
    p.group = gfx::makeGroup();
    auto pole = gfx::makeMesh(poleGeometry, poleMat);
    pole->position.y = 1.7f;
    auto plate = gfx::makeMesh(plateGeometry, unlit(0x2FA37A, 0.85, true));
    plate->position = {0.5f, 3.2f, 0};
    plate->rotation.y = f(p.side * 0.5);
    p.group->add(pole);
    p.group->add(plate);
    scene->add(p.group);
    poles_.push_back(p);
  }
}

void CityRideWorld::buildBillboards() {
  // A lit poster: a bright frame, a glowing field with a logo and lines of lettering.
  auto poster = gfx::Texture::painted(128, 64, [](platform::gpu::Canvas2D& c, int pw, int ph) {
    const float fw = static_cast<float>(pw), fh = static_cast<float>(ph);
    c.fillRect(0, 0, fw, fh, {1, 1, 1, 1});
    c.fillRect(3, 3, fw - 6, fh - 6, {0.55f, 0.55f, 0.55f, 1});
    // White bands of rising alpha turn the flat grey field into a gradient, from 0.55 at the top
    // to about 0.8 at the bottom. The poster is painted in greys because tick tints it through the
    // material's colour.
    for (int k = 0; k < 12; ++k) {
      const float y = 3 + (fh - 6) * k / 12.0f;
      c.fillRect(3, y, fw - 6, (fh - 6) / 12.0f, {1, 1, 1, 0.05f * k});
    }
    c.fillCircle(fh * 0.5f, fh * 0.5f, fh * 0.3f, {1, 1, 1, 1});
    c.fillCircle(fh * 0.5f, fh * 0.5f, fh * 0.18f, {0.25f, 0.25f, 0.25f, 1});
    c.fillRect(fh, fh * 0.28f, fw - fh - 10, fh * 0.14f, {1, 1, 1, 0.95f});
    c.fillRect(fh, fh * 0.52f, (fw - fh - 10) * 0.75f, fh * 0.08f, {0.15f, 0.15f, 0.15f, 1});
    c.fillRect(fh, fh * 0.66f, (fw - fh - 10) * 0.55f, fh * 0.08f, {0.15f, 0.15f, 0.15f, 1});
  });
  for (int i = 0; i < BILLBOARDS; ++i) {
    Billboard b;
    b.side = sideOf(i);
    const double width = 9 + r() * 6, height = 4.5 + r() * 3;
    b.x = b.side * (14 + r() * 8);
    b.y = 18 + r() * 18;
    // Six boards 84 apart fill the loop evenly.
    b.z = -12 - i * 84;
    b.hue = r();
    // A material for each board lets the hues differ. Starting below full opacity turns blending
    // on, which the fading in tick relies on.
    auto mat = unlit(0xFFFFFF, 0.75, true);
    mat->map = poster;
    b.mesh = gfx::makeMesh(geo::plane(f(width), f(height)), mat);
    b.mesh->rotation = {-0.06f, f(b.side * 0.55), 0};
    scene->add(b.mesh);
    billboards_.push_back(b);
  }
}

void CityRideWorld::buildSigns() {
  using geo::Shape;
  using gfx::Vec2;
  auto smear = gfx::Texture::painted(32, 64, paintSmear);
  // Each part gets its own material, so respondSign can light it separately. The order of the
  // calls sets the index in parts that respondSign uses.
  const auto part = [](Sign& s, gfx::GeometryPtr g, float x = 0, float y = 0, float rotZ = 0) {
    auto m = unlit(0xFFFFFF, 0.4, true);
    // Neon gives light: it adds to what lies behind it and blooms when driven hard.
    m->blending = gfx::Blending::Additive;
    // Without depth writes, overlapping parts such as the crossed bars of sign 11 add up instead
    // of hiding one another.
    m->depthWrite = false;
    auto mesh = gfx::makeMesh(std::move(g), m);
    mesh->position = {x, y, 0};
    mesh->rotation.z = rotZ;
    s.group->add(mesh);
    s.parts.push_back(mesh);
  };
  // Width and height of each sign's streak, indexed by sign and close to the size of its shape. It
  // needs a row for each sign, in the order of the switch below.
  const float smearSize[SIGNS][2] = {{6.4f, 6.4f}, {6.4f, 4},    {4.8f, 2.6f}, {4.8f, 4},
                                     {4, 3.6f},    {4.8f, 4.8f}, {2.4f, 4.8f}, {4.6f, 3},
                                     {5, 5},       {4.4f, 4.4f}, {2.6f, 4},    {3.6f, 3.6f},
                                     {4.4f, 3},    {4, 4},       {4, 3.4f},    {2, 2}};
  for (int i = 0; i < SIGNS; ++i) {
    Sign& s = signs_[i];
    s.group = gfx::makeGroup();
    // The case numbers must match those in respondSign, which moves and lights the parts by index.
    // Adding or reordering parts here changes what is lit there.
    switch (i) {
      case 0:
        part(s, geo::ring(2.4f, 3.3f, 28));
        break;
      case 1: {
        Shape frame = Shape::rect(-3.2f, -1.9f, 3.2f, 1.9f);
        frame.hole({{-2.7f, -1.4f}, {2.7f, -1.4f}, {2.7f, 1.4f}, {-2.7f, 1.4f}});
        part(s, geo::shape(frame));
        part(s, geo::plane(4.6f, 0.5f));
        break;
      }
      case 2:
        part(s, geo::plane(4.8f, 0.9f), 0, 0.8f);
        part(s, geo::plane(4.8f, 0.9f), 0, -0.8f);
        break;
      case 3: {
        Shape tri = Shape::polygon({{0, 2.2f}, {2.4f, -1.6f}, {-2.4f, -1.6f}});
        tri.hole({{0, 1.3f}, {1.5f, -1}, {-1.5f, -1}});
        part(s, geo::shape(tri));
        break;
      }
      case 4:
        part(s, geo::shape(Shape::polygon({{0, -1.8f},
                                           {2, 0.4f},
                                           {0.9f, 0.4f},
                                           {0.9f, 1.8f},
                                           {-0.9f, 1.8f},
                                           {-0.9f, 0.4f},
                                           {-2, 0.4f}})));
        break;
      case 5:
        // An eighth of a turn makes the square a diamond. respondSign writes the rotation afresh
        // from the same base angle.
        part(s, geo::plane(3.4f, 3.4f), 0, 0, gfx::PI / 4);
        break;
      case 6:
        part(s, geo::shape(Shape::polygon({{-0.4f, 2.4f},
                                           {0.9f, 2.4f},
                                           {0.1f, 0.5f},
                                           {1.2f, 0.5f},
                                           {-0.7f, -2.4f},
                                           {-0.1f, -0.2f},
                                           {-1.2f, -0.2f}})));
        break;
      case 7:
        part(s, geo::plane(4.6f, 3));
        break;
      case 8:
        part(s, geo::ring(1.6f, 2.6f, 22, 1, 0.6f, 4.2f));
        break;
      case 9: {
        std::vector<Vec2> star;
        // Ten corners 36 degrees apart alternate between the outer and inner radius. Starting at a
        // quarter turn points the first tip straight up.
        for (int k = 0; k < 10; ++k) {
          const float a = gfx::PI / 2 + k * gfx::PI / 5;
          const float rr = k % 2 == 0 ? 2.2f : 0.95f;
          star.push_back({rr * std::cos(a), rr * std::sin(a)});
        }
        part(s, geo::shape(Shape::polygon(star)));
        break;
      }
      case 10:
        for (float y : {-1.3f, 0.0f, 1.3f}) part(s, geo::plane(2.6f, 0.95f), 0, y);
        break;
      case 11:
        part(s, geo::plane(1.1f, 3.6f));
        part(s, geo::plane(3.6f, 1.1f));
        break;
      case 12:
        for (int row = 0; row < 2; ++row) {
          for (int col = 0; col < 3; ++col) {
            part(s, geo::circle(0.55f, 14), (col - 1) * 1.5f, (row - 0.5f) * 1.5f);
          }
        }
        break;
      case 13:
        // With four segments the ring becomes a square frame, so its spinning can be seen; a
        // smooth ring would look still.
        part(s, geo::ring(1.3f, 2, 4));
        break;
      case 14:
        for (float x : {-1.5f, -0.5f, 0.5f, 1.5f}) part(s, geo::plane(0.7f, 1), x, -1.1f);
        break;
      default:
        part(s, geo::circle(0.9f, 16));
        break;
    }
    const int side = sideOf(i);
    s.x = side * 11.6;
    s.y = 4 + r() * 12;
    // Sixteen signs 31.5 apart fill the 504 loop evenly. The sideways position set here lasts
    // until the first wrap, when placeSign takes over.
    s.z = -8 - i * 31.5;
    if (i == 13) s.angle = r() * 6;
    s.group->rotation.y = f(side * 0.45);
    auto reflMat = Material::basic({1, 1, 1}, 0.1f);
    reflMat->side = gfx::Side::Double;
    reflMat->transparent = true;
    reflMat->blending = gfx::Blending::Additive;
    reflMat->depthWrite = false;
    reflMat->mirrored = true;
    reflMat->alphaMap = smear;
    s.reflection = gfx::makeMesh(geo::plane(smearSize[i][0], smearSize[i][1]), reflMat);
    s.reflection->rotation.y = f(side * 0.45);
    // The negative height turns the streak upside down and stretches it 1.6 times. That also
    // reverses the winding, which the double-sided material tolerates.
    s.reflection->scale = {1, -1.6f, 1};
    scene->add(s.group);
    scene->add(s.reflection);
  }
}

void CityRideWorld::buildSnow() {
  std::vector<float> pos;
  for (int i = 0; i < SNOWFLAKES; ++i) {
    pos.push_back(f((r() - 0.5) * 36));
    pos.push_back(f(r() * 16));
    pos.push_back(f(6 - r() * 50));
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  auto m = Material::points(Color::hex(0xE8EEFF), 0.16f, true);
  m->map = glowTexture();
  // Invisible until tick sets the opacity from rain and forest.
  m->opacity = 0;
  m->transparent = true;
  m->depthWrite = false;
  snow_ = std::make_shared<gfx::Points>(g, m);
  // tick rewrites the positions each frame, so bounds taken from the starting positions would go
  // stale and could cull flakes that are in view.
  snow_->frustumCulled = false;
  scene->add(snow_);
}

// ---- Per frame ----

void CityRideWorld::respondSign(int i, double amp, double fl, const Color& col, double t,
                                double dt) {
  // Turns one voice's level and flash into the sign's own gesture. amp drives the steady glow and
  // fl the burst on top. Poses are written from a fixed base each time and so cannot drift; the
  // spinner's angle is the one value carried between frames.
  Sign& s = signs_[i];
  // Ignores an index the sign has no part for. Only the lower end of the opacity is limited, so a
  // loud voice may exceed 1: sign 0 with amp and fl at 1 gets 2.45.
  const auto set = [&](size_t k, double opacity) {
    if (k >= s.parts.size()) return;
    s.parts[k]->material->color = col;
    s.parts[k]->material->opacity = f(std::max(0.0, opacity));
  };
  const auto scaleAll = [&](double k) {
    for (auto& p : s.parts) p->scale = {f(k), f(k), 1};
  };
  switch (i) {
    case 0:
      set(0, 0.25 + amp * 1.2 + fl);
      scaleAll(1 + fl * 0.2);
      break;
    case 1:
      set(0, 0.25 + amp * 1.1 + fl);
      set(1, 0.15 + amp * 1.4 + fl * 1.2);
      break;
    case 2:
      for (int k = 0; k < 2; ++k) {
        // Half a turn of phase between the two bars makes one brighten while the other dims.
        const double swing = 0.5 + 0.5 * std::sin(3 * t + k * M_PI);
        set(k, 0.15 + amp * (0.5 + swing * 0.9) + fl);
      }
      break;
    case 3:
      set(0, 0.25 + amp * 1.3 + fl * 1.1);
      break;
    case 4:
      set(0, 0.25 + amp * 1.3 + fl * 1.2);
      s.parts[0]->position.y = f(-fl * 0.6);
      break;
    case 5:
      set(0, 0.25 + amp * 1.3 + fl * 1.2);
      s.parts[0]->rotation.z = f(M_PI / 4 + fl * 0.2);
      break;
    case 6:
      set(0, 0.2 + amp * 1.4 + fl * 1.6);
      break;
    case 7:
      set(0, 0.3 + amp * 1.4 + fl * 1.2);
      scaleAll(1 + fl * 0.25);
      break;
    case 8:
      set(0, 0.25 + amp * 1.3 + fl * 1.1);
      break;
    case 9:
      set(0, 0.22 + amp * 1.3 + fl * 1.4);
      break;
    case 10:
      for (int k = 0; k < 3; ++k) {
        // A level meter filled from the bottom: the first bar lights at any sound, the second
        // above about 0.29 and the third above about 0.59.
        const double lit = amp * 3.4 > k ? 1 : 0;
        set(k, 0.1 + lit * (0.5 + amp * 0.9) + fl * 0.7);
      }
      break;
    case 11:
      set(0, 0.25 + amp * 1.3 + fl * 1.2);
      set(1, 0.25 + amp * 1.3 + fl * 1.2);
      break;
    case 12:
      for (int k = 0; k < 6; ++k)
        set(k, 0.1 + amp * (0.5 + 0.35 * std::sin(6 * t + 2.1 * k)) + fl * 0.9);
      break;
    case 13:
      // The angle is summed from dt because its speed varies; multiplying t by a changing speed
      // would make the sign jump.
      s.angle += dt * (0.4 + amp * 6 + fl * 4);
      s.parts[0]->rotation.z = f(s.angle);
      set(0, 0.22 + amp * 1.3 + fl * 1.3);
      break;
    case 14:
      for (int k = 0; k < 4; ++k) {
        set(k, 0.2 + amp * 1.1 + fl);
        const double height =
            std::max(0.05, 0.4 + amp * (1.6 + 0.8 * std::sin(7 * t + 1.9 * k)) + fl * 0.8);
        s.parts[k]->scale.y = f(height);
        // Moving the centre by half the height keeps the foot of the bar at -1.6. At rest the
        // height is 0.4 and the centre lies at -1.4.
        s.parts[k]->position.y = f(-1.6 + height / 2);
      }
      break;
    default:
      set(0, 0.15 + amp * (0.8 + 0.4 * std::sin(14 * t)) + fl * 1.6);
      scaleAll(1 + fl * 0.4);
      break;
  }
}

// Called when a sign wraps, so a change in pan moves the sign at the far end of the loop instead
// of making it hop sideways in view.
void CityRideWorld::placeSign(int i, const WorldContext& ctx) {
  Sign& s = signs_[i];
  // Signs keep 11.6 from the road's centre; a panned voice's sign stands up to 4 further out.
  static constexpr kit::VoiceLane LANE{4, 11.6, kit::VoiceLane::Mode::Offset};
  s.x = LANE.place(ctx.pan(i), i);
  // The side comes from the position just chosen, not from the index, and both sign and reflection
  // must turn to match it.
  const int side = s.x < 0 ? -1 : 1;
  s.group->rotation.y = f(side * 0.45);
  s.reflection->rotation.y = f(side * 0.45);
}

void CityRideWorld::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t;
  const auto& render = ctx.render;
  const WorldEnvelopes& env = ctx.env;
  // 1. Travel.
  const double speed = 14 + render.intensity * 30;
  // Distance covered this frame. Everything fixed to the ground uses this same value, or it would
  // slide against the road.
  const double move = speed * dt;
  dist += move;
  // 2. Bend.
  turn = turnAt(dist);
  // Both helpers read turn when called, so it must already hold this frame's value.
  const auto bend = [&](double z) { return bendAt(turn, z); };
  const auto along = [&](double z) { return std::atan(bendSlope(turn, z)); };
  // 3. Biome.
  biome.onSection(ctx.section.change, t);
  // Eases by distance, not time. After one 504-unit loop about 80% of the change is done, roughly
  // in step with the objects, which switch one by one as they wrap.
  biomeMix += (biome.target - biomeMix) * std::min(1.0, move / LOOP * 1.6);
  const double forest = biomeMix;
  // 4. Atmosphere.
  updateSky(ctx, {move, 1 - forest});
  // Must be read after updateSky, or lamps, signs and windows would lag a frame behind the sky.
  const double darkness = sky.darkness;
  // 5. Drop set-pieces.
  drops.update(rigDrop(), dt);
  // 6. Camera.
  const double hill = 1.6 * std::sin(dist * 0.018) + std::sin(dist * 0.007 + 2);
  const double sway = 0.5 * std::sin(dist * 0.012);
  // hill stays within 2.6 either way, so the camera's height runs from 1.1 to 3.7 before the beat
  // is added and never dips below the road.
  camera->position = {f(sway * 0.4), f(2.4 + hill * 0.5), 6};
  // Looks at a point 40 ahead of the origin, moved by most of the bend there, so the view turns
  // into the curve.
  camera->lookAt({f(bend(-40) * 0.8 + sway), f(2 + hill * 0.2 + env.pulse * 0.12), -40});
  camera->rollZ(f(-turn * 0.05));
  // 7. Source and beat layer.
  bassGlow = std::min(0.6, env.bassGlow);
  // Added to a position set afresh above, so the bumps do not pile up. Coming after lookAt, it
  // lifts the camera without tilting the view.
  camera->position.y += f(env.beatPump * 0.06 + env.kickHit * 0.12);
  // 8. Road and lane dashes.
  road_->update(move, bend, along);
  // 9. Buildings.
  for (int i = 0; i < BUILDINGS; ++i) {
    Building& b = buildings_[i];
    // The biome changes on the wrap, so a building does not vanish in view. At the limit of 14,
    // even the deepest one, 15 units, has its far face at 6.5, behind the camera at 6.
    if (scrollZ(b.z, move, 14, LOOP)) b.biome = biome.target;
    if (b.biome == 0) {
      blocks_->place(i, b.x + bend(b.z), b.z, b.w, b.h, b.d);
    } else {
      blocks_->hide(i, b.z);
    }
  }
  // 10. Trees.
  for (int i = 0; i < TREES; ++i) {
    Tree& tr = trees_[i];
    if (scrollZ(tr.z, move, 12, LOOP)) tr.biome = biome.target;
    const double size = tr.biome == 1 ? tr.s : HIDDEN;
    // Each tree sways at its own pace and phase, and the lean is scaled by the wind, so the trees
    // stand still in calm air.
    const double lean = std::sin(t * (1 + tr.sway * 0.2) + tr.sway) * sky.wind * 0.05;
    const double x = tr.x + bend(tr.z);
    trunkMesh_->setTransformAt(i, {f(x), f(1.5 * size), f(tr.z)}, {}, {f(size), f(size), f(size)});
    canopyMesh_->setTransformAt(i, {f(x + lean * 3), f(6 * size), f(tr.z)}, {0, 0, f(lean)},
                                {f(size), f(size), f(size)});
  }
  // 11. Rooftop boxes and beacons follow their buildings.
  for (int i = 0; i < ROOFTOPS; ++i) {
    // Runs after the building loop, so the box takes the position its building already has in this
    // frame. It sinks 0.1 into the roof to leave no gap.
    const Rooftop& rt = rooftops_[i];
    const Building& b = buildings_[rt.building];
    if (b.biome == 0) {
      rooftopMesh_->setTransformAt(i,
                                   {f(b.x + rt.dx + bend(b.z)), f(b.h + rt.size / 2 - 0.1), f(b.z)},
                                   {}, {f(rt.size), f(rt.size), f(rt.size)});
    } else {
      rooftopMesh_->setTransformAt(i, {0, -50, f(b.z)}, {}, {HIDDEN, HIDDEN, HIDDEN});
    }
  }
  for (Beacon& bc : beacons_) {
    const Building& b = buildings_[bc.building];
    bc.sprite->visible = b.biome == 0;
    bc.sprite->position = {f(b.x + bend(b.z)), f(b.h + 0.6), f(b.z)};
    const double blink = 0.5 + 0.5 * std::sin(t * 2.4 + bc.phase);
    bc.sprite->material->opacity = f(std::min(1.0, 0.25 + blink * 0.75 + env.kickHit * 0.3));
  }
  // 12. Streetlamps.
  lamps_->scroll(move, biome.target);
  // From 0.05 in full daylight to 0.9 in full darkness, before the sparkle is added.
  const double lampGlow = 0.05 + 0.85 * darkness + env.airSparkle * 0.15;
  for (int i = 0; i < LAMPS; ++i) {
    lamps_->place(i, lamps_->tag(i) == 0, bend(lamps_->z(i)), lampGlow, darkness, sky.rain);
  }
  // 13. Sign poles.
  for (Pole& p : poles_) {
    if (scrollZ(p.z, move, 10, LOOP)) p.biome = biome.target;
    p.group->visible = p.biome == 0;
    p.group->position = {f(p.side * 7.6 + bend(p.z)), 0, f(p.z)};
  }
  // 14. Billboards.
  for (Billboard& b : billboards_) {
    // Slightly slower than the road, which makes the boards seem farther away. They therefore
    // shift slowly against the other scenery.
    if (scrollZ(b.z, move * 0.99, 12, LOOP)) b.biome = biome.target;
    // A full colour cycle takes 50 seconds at rest and about 2 when the blitz stands at 1; fmod
    // keeps the hue below 1.
    b.hue = std::fmod(b.hue + dt * (0.02 + drops.b() * 0.5), 1.0);
    b.mesh->material->color = palColor(render, b.hue);
    b.mesh->material->opacity = b.biome == 0 ? f(0.5 + render.intensity * 0.35 + env.pulse * 0.15 +
                                                 env.tension * 0.15 + drops.b() * 0.4)
                                             : 0;
    b.mesh->visible = b.biome == 0;
    b.mesh->position = {f(b.x + bend(b.z)), f(b.y), f(b.z)};
  }
  // 15. Leaves.
  const double leafVis = 0.25 + forest * 0.75;
  for (int i = 0; i < LEAVES; ++i) {
    Leaf& l = leaves_[i];
    l.vx += (0.6 * std::sin(t * 1.7 + l.spin) + sky.wind * 1.6) * dt;
    // The flutter averages out and the constant -0.5 remains, so a leaf sinks in the long run.
    l.vy += (0.8 * std::sin(t * 2.3 + 2 * l.spin) - 0.5) * dt;
    l.vz += sky.wind * 0.5 * dt;
    l.x += l.vx * dt;
    l.y += l.vy * dt;
    l.z += l.vz * dt + move * 0.25;
    l.spin += dt * (2 + sky.wind * 3);
    // A leaf is replaced when it lands, passes the camera or strays too far sideways. Its speed is
    // cleared because nothing damps it and it would keep growing.
    if (l.y < 0.02 || l.z > 8 || std::abs(l.x) > 22) {
      l.x = -18 + (r() < 0.5 ? -1 : 1) * r() * 8;
      l.y = 0.5 + r() * 5;
      l.z = -10 - r() * 50;
      l.vx = l.vy = l.vz = 0;
    }
    // Five sizes from 0.7 to 1.3 by index. In the city the leaves shrink to a quarter instead of
    // disappearing.
    const double sc = (0.7 + (i % 5) * 0.15) * leafVis;
    leafMesh_->setTransformAt(i, {f(l.x + bend(l.z)), f(l.y), f(l.z)},
                              {f(l.spin), f(0.7 * l.spin), f(1.3 * l.spin)}, {f(sc), f(sc), f(sc)});
  }
  // 16. Light wave.
  wave.step(env, dt);
  // 17. Neon signs, one per voice.
  const double nightBoost = 0.45 + 0.55 * darkness;
  for (int i = 0; i < SIGNS; ++i) {
    Sign& s = signs_[i];
    if (scrollZ(s.z, move, 10, LOOP)) placeSign(i, ctx);
    // Worked out after the wrap check, since placeSign may have just changed the sign's x.
    const double x = s.x + bend(s.z);
    s.group->position = {f(x), f(s.y), f(s.z)};
    s.reflection->position = {f(x * 0.97), f(-0.6 * s.y), f(s.z)};
    // A push shared by all the signs, so drops, kicks and downbeats light even those whose voice
    // is silent.
    const double extra = drops.a() * 0.6 + env.kickHit * 0.4 + env.downbeatFlare * 0.35;
    const kit::VoiceDrive v = kit::driveVoice(ctx, i, wave.at(s.z), extra, 1.2, 0.45);
    const double amp = (v.amp + bassGlow * 0.12) * nightBoost;
    const double fl = v.flash * nightBoost;
    const Color col = palColor(render, i / 16.0);
    respondSign(i, amp, fl, col, t, dt);
    s.reflection->material->color = col;
    // The streak is capped at 0.5, then scaled by wetness from 0.3 when dry to 1 in full rain.
    // With amp 0.5 and no flash, 0.25 becomes 0.075 on a dry road.
    s.reflection->material->opacity =
        f(std::min(0.5, 0.05 + amp * 0.4 + fl * 0.4) * (0.3 + sky.rain * 0.7));
  }
  // 18. Cars.
  traffic_->update(dt, speed, bend, along);
  // 19. Snow.
  gfx::BufferAttribute& sp = *snow_->geometry->attribute("position");
  for (int i = 0; i < SNOWFLAKES; ++i) {
    Vec3 p = sp.vec3(i);
    p.x += f((0.4 * std::sin(t * 1.1 + i) + sky.wind * 0.5) * dt);
    p.y -= f((1.1 + sky.wind * 0.5) * dt);
    p.z += f(move * 0.45);
    // Flakes return at 12 to 18 high, so they fall into view instead of appearing at eye level.
    if (p.y < 0 || p.z > 8) p = {f((r() - 0.5) * 36), f(12 + r() * 6), f(6 - r() * 50)};
    sp.setVec3(i, p);
  }
  sp.needsUpdate();
  // Snow needs both rain and forest, and either at zero hides it. The flakes keep moving
  // meanwhile, so they are already spread out when it fades in.
  snow_->material->opacity = f(0.85 * sky.rain * forest);
  // 20. Building glow.
  blocks_->material().emissiveIntensity = f(
      (0.7 + render.intensity * 0.5 + env.pulse * 0.25 + bassGlow * 0.3 + env.downbeatFlare * 0.3) *
      (0.15 + darkness * 0.85));
}

}  // namespace velqa::worlds

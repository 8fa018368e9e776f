/*
 * Builds a deep-space scene in stages and animates it each frame from the music's levels and
 * envelopes. The camera just sways near the origin; travel comes from scrolling planets,
 * asteroids, nebulae, stars, streaks and the station toward it by shares of one per-frame
 * distance, then sending back what has passed. buildStaged() lists the build steps, and tick()
 * needs them all done because it uses the objects they create. Drops start a warp or a nova, held
 * in `warp` and `novaT`, which fade over later frames. Planet surfaces come from baked pictures or
 * a seeded painter.
 */
#include "worlds/starfarer/starfarer.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/analysis/numeric.h"
#include "gfx/loaders.h"
#include "platform/gpu/canvas2d.h"
#include "worlds/pools.h"
#include "worlds/textures.h"

namespace velqa::worlds {

namespace {
// Share of pale blue mixed into the background per unit of warp, so a full warp tints it by a
// tenth.
constexpr double WARP_SKY_TINT = 0.1;
}  // namespace

using gfx::Color;
using gfx::Material;
using gfx::Vec3;
using platform::gpu::Canvas2D;
using platform::gpu::Rgba;
namespace geo = gfx::geometry;
using namespace starfarer;

namespace {

float f(double v) {
  return static_cast<float>(v);
}

// Colour channels come in as 0 to 255 and are clamped, so the painters may add offsets freely.
// Alpha is already 0 to 1 and passes through unclamped.
Rgba rgb(double r, double g, double b, double a) {
  return {f(std::clamp(r, 0.0, 255.0) / 255), f(std::clamp(g, 0.0, 255.0) / 255),
          f(std::clamp(b, 0.0, 255.0) / 255), f(a)};
}

Rgba hexRgba(uint32_t v) {
  return rgb((v >> 16) & 255, (v >> 8) & 255, v & 255, 1);
}

std::shared_ptr<Material> glowSprite(const gfx::TexturePtr& glow, uint32_t hex, double opacity) {
  return Material::sprite(glow, Color::hex(hex), f(opacity), gfx::Blending::Additive);
}

}  // namespace

namespace starfarer {

// These names are part of the baked picture paths in planetTexture(), so changing one makes the
// lookup miss the existing file and fall back to the painter.
const char* planetKindName(PlanetKind k) {
  switch (k) {
    case PlanetKind::Gas:
      return "gas";
    case PlanetKind::Rock:
      return "rock";
    case PlanetKind::Ice:
      return "ice";
    case PlanetKind::Lava:
      return "lava";
    case PlanetKind::Ocean:
      return "ocean";
  }
  // Reached for a value outside the enum, which a cast from int could produce.
  return "gas";
}

PlanetPlace placePlanet(double pan, int i, double radius, double r1, double r2) {
  // Never closer to the flight path than twice the radius and 12 more, and a little beyond.
  const kit::VoiceLane lane{70, 2 * radius + 12, kit::VoiceLane::Mode::Push, 10};
  // The second draw spreads the height from -25 to 25; 0.9 gives 20.
  return {lane.place(pan, i, r1), (r2 - 0.5) * 50};
}

// Every mark takes its numbers from one seeded generator, so a kind and seed repeat the same
// picture. Adding, removing or reordering a draw changes everything painted after it.
void paintPlanet(Canvas2D& c, PlanetKind kind, int seed) {
  constexpr float W = 256, H = 128;
  SeededRandom r(seed * 1303.0 + 17);
  // Small rectangles at random places; each draws its colour first, then its place.
  const auto speckles = [&](int count, float w, float h, const std::function<Rgba()>& colour) {
    for (int i = 0; i < count; ++i) {
      const Rgba col = colour();
      // Draws go into named values before the call, since C++ leaves the evaluation order of
      // function arguments open and the picture could otherwise differ between compilers.
      const double x = r() * W, y = r() * H;
      c.fillRect(f(x), f(y), w, h, col);
    }
  };
  // Jagged lines from a random start, each step a random move within +-dx/2, +-dy/2.
  const auto walks = [&](int count, int segments, double dx, double dy, float width, Rgba colour) {
    // Holds x and y for each of the segments + 1 points, and is overwritten for each line rather
    // than reallocated.
    std::vector<float> pts(static_cast<size_t>(segments + 1) * 2);
    for (int i = 0; i < count; ++i) {
      pts[0] = f(r() * W);
      pts[1] = f(r() * H);
      for (int k = 1; k <= segments; ++k) {
        // Each point is offset from the one before it, two floats back, so a line wanders and may
        // leave the canvas.
        pts[k * 2] = pts[k * 2 - 2] + f((r() - 0.5) * dx);
        pts[k * 2 + 1] = pts[k * 2 - 1] + f((r() - 0.5) * dy);
      }
      c.strokePolyline(pts.data(), segments + 1, width, colour);
    }
  };
  switch (kind) {
    case PlanetKind::Gas: {
      static const double bases[4][3] = {
          {200, 150, 100}, {230, 190, 140}, {170, 120, 90}, {210, 170, 130}};
      double y = 0;
      // Bounded: each band is at least 4 pixels high.
      while (y < H) {
        const double h = 4 + r() * 14;
        // The cap keeps the index in the table even if a draw came out as exactly 1.
        const double* b = bases[std::min(3, static_cast<int>(r() * 4))];
        const double cr = b[0] - r() * 30, cg = b[1] - r() * 30, cb = b[2] - r() * 20;
        c.fillRect(0, f(y), W, f(h), rgb(cr, cg, cb, 1));
        // The last band may run past the bottom edge; the loop ends once the top of the next one
        // would be outside.
        y += h;
      }
      for (int i = 0; i < 5; ++i) {
        const double cr = 180 + r() * 60, cg = 140 + r() * 40, cb = 100 + r() * 30;
        const double x = r() * W, yy = r() * H;
        const double rx = 8 + r() * 14, ry = 3 + r() * 5;
        c.fillEllipse(f(x), f(yy), f(rx), f(ry), 0, rgb(cr, cg, cb, 0.6));
      }
      break;
    }
    case PlanetKind::Rock: {
      c.fillRect(0, 0, W, H, hexRgba(0x6A5648));
      speckles(1800, 3, 2, [&] {
        const double v = 70 + r() * 70;
        return rgb(v, 0.85 * v, 0.7 * v, 0.4);
      });
      for (int i = 0; i < 26; ++i) {
        const double cr = 2 + r() * 7;
        const double x = r() * W, y = r() * H;
        c.fillCircle(f(x), f(y), f(cr), rgb(40, 32, 26, 0.55));
        // The lighter disc is shifted up and left by a quarter radius. Its farthest edge is about
        // 0.9 radii from the crater's centre, so a dark rim remains all round.
        c.fillCircle(f(x - 0.25 * cr), f(y - 0.25 * cr), f(0.55 * cr), rgb(150, 128, 108, 0.5));
      }
      break;
    }
    case PlanetKind::Ice: {
      c.fillRect(0, 0, W, H, hexRgba(0xB8CCD8));
      speckles(1200, 4, 2, [&] {
        const double v = 170 + r() * 70;
        return rgb(v - 20, v, v + 10, 0.4);
      });
      walks(18, 5, 50, 24, 1, rgb(70, 110, 140, 0.5));
      break;
    }
    case PlanetKind::Lava: {
      c.fillRect(0, 0, W, H, hexRgba(0x1C1210));
      walks(26, 6, 44, 26, 2, rgb(255, 110, 40, 0.85));
      // Painted after the cracks, so the embers lie over them.
      speckles(400, 2, 2, [&] {
        const double cr = 200 + r() * 55, cg = 80 + r() * 60;
        return rgb(cr, cg, 20, 0.5);
      });
      break;
    }
    case PlanetKind::Ocean: {
      c.fillRect(0, 0, W, H, hexRgba(0x103A6A));
      for (int i = 0; i < 14; ++i) {
        // Land starts between 20% and 80% of the height, away from the poles, where this
        // projection squeezes shapes together.
        double x = r() * W, y = H * (0.2 + r() * 0.6);
        for (int k = 0; k < 7; ++k) {
          const double rx = 3 + r() * 7, ry = 2 + r() * 4, rot = r() * 3;
          // fmod keeps the sign of its input, so one call would leave negative positions negative.
          // Adding the width and repeating brings -10 to 246. The walk itself continues from the
          // unwrapped x.
          const double wx = std::fmod(std::fmod(x, W) + W, W);
          c.fillEllipse(f(wx), f(y), f(rx), f(ry), f(rot), rgb(60, 110, 60, 0.85));
          x += (r() - 0.5) * 26;
          y += (r() - 0.5) * 12;
        }
      }
      // Clouds come last so that they cover land and sea alike.
      for (int i = 0; i < 24; ++i) {
        const double x = r() * W, y = r() * H;
        const double rx = 10 + r() * 20, ry = 3 + r() * 4, rot = r();
        c.fillEllipse(f(x), f(y), f(rx), f(ry), f(rot), rgb(235, 240, 248, 0.35));
      }
      break;
    }
  }
}

}  // namespace starfarer

StarfarerWorld::StarfarerWorld() {
  look_.bloomThreshold = 0.4;
  look_.bloomStrength = 0.6;
  look_.envIntensity = 0.12;
  look_.tensionBloom = 0.22;
  look_.flareBloom = 0.3;
  look_.flareTau = 0.5;
  look_.flareGate = FlareGate::Beat;
  // Deep space has little for a kick to light: the post stage lifts the exposure on hits.
  look_.beatLift = 0.3;
  camera->position = {0, 0, 8};
  camera->lookAt({0, 0, -80});
}

bool StarfarerWorld::cometVisible() const {
  // The group does not exist until its build stage has run; until then the answer is false.
  return comet_ && comet_->visible;
}

std::vector<std::function<void()>> StarfarerWorld::buildStaged() {
  // Each stage captures this object, so the world must outlive the returned list. The stages share
  // r(), so their order decides which draws each object receives.
  return {[this] { buildSetup(); },     [this] { buildSun(); },         [this] { buildPlanets(); },
          [this] { buildAsteroids(); }, [this] { buildNebulae(); },     [this] { buildStars(); },
          [this] { buildStation(); },   [this] { buildCometAndNova(); }};
}

// ---- Build ----

void StarfarerWorld::buildSetup() {
  scene->background = Color::hex(0x030309);
  // The sun and the far stars sit hundreds of units away, where fog would swallow them.
  scene->fog.reset();
  scene->add(gfx::makeAmbient(Color::hex(0x283042), 0.5f));
  auto sunLight = std::make_shared<gfx::DirectionalLight>(Color::hex(0xFFF0D8), 2.0f);
  // Placed to the left, above and ahead, the same side as the visible sun, so the lit faces agree
  // with it.
  sunLight->position = {-300, 80, -200};
  scene->add(sunLight);
}

void StarfarerWorld::buildSun() {
  const gfx::TexturePtr glow = glowTexture();
  // Core and corona share a group so that one scale in tick() makes them swell together.
  sun_ = gfx::makeGroup();
  sun_->position = {-180, 50, -560};
  sunCore_ = gfx::makeSprite(glowSprite(glow, 0xFFF4DC, 0.95), 38, 38);
  sun_->add(sunCore_);
  // The wider a layer, the fainter it is, which makes the glow fall off outward from the core.
  const struct {
    uint32_t color;
    double opacity, size;
  } corona[] = {{0xFFD9A0, 0.12, 60}, {0xFF9A50, 0.09, 98}, {0xFFE8C8, 0.06, 136}};
  for (const auto& c : corona)
    sun_->add(gfx::makeSprite(glowSprite(glow, c.color, c.opacity), f(c.size), f(c.size)));
  scene->add(sun_);
}

gfx::TexturePtr StarfarerWorld::planetTexture(PlanetKind kind, int seed) {
  gfx::TexturePtr t;
  if (useBakedTextures()) {
    // Baked pictures are optional; the painter stands in when one is missing or unreadable.
    std::string why;
    // Planet 0, a gas planet with seed 1, looks for planet-gas-1.png.
    const std::string path = std::string("/textures/starfarer/planet-") + planetKindName(kind) +
                             "-" + std::to_string(seed) + ".png";
    if (auto bytes = fetchAsset(path, &why)) t = gfx::loadImageTexture(*bytes, &why);
  }
  if (!t)
    t = gfx::Texture::painted(256, 128,
                              [kind, seed](Canvas2D& c, int, int) { paintPlanet(c, kind, seed); });
  // Applied to baked and painted pictures alike, so both sources are read the same way. Repeating
  // in S suits a picture that wraps around the planet.
  t->colorSpace = gfx::ColorSpace::Srgb;
  t->wrapS = gfx::Wrap::Repeat;
  return t;
}

void StarfarerWorld::buildPlanets() {
  const gfx::TexturePtr glow = glowTexture();
  for (int i = 0; i < PLANETS; ++i) {
    Planet p;
    p.kind = planetKindOf(i);
    p.radius = 3.5 + r() * 7;
    const double R = p.radius;
    const bool lava = p.kind == PlanetKind::Lava;
    const bool shiny = p.kind == PlanetKind::Ice || p.kind == PlanetKind::Ocean;
    auto bodyMat = Material::standard({1, 1, 1}, shiny ? 0.45f : 0.9f, 0.05f);
    bodyMat->map = planetTexture(p.kind, i + 1);
    if (lava) {
      bodyMat->emissive = Color::hex(0xFF5A20);
      bodyMat->emissiveIntensity = 0.4f;
    }
    p.group = gfx::makeGroup();
    p.body = gfx::makeMesh(geo::sphere(f(R), 28, 20), bodyMat);
    auto atmoMat = Material::basic(
        Color::hex(lava ? 0xFF7A40 : (p.kind == PlanetKind::Ice ? 0xBFE8FF : 0x7AB0FF)), 0.1f);
    // Drawing just the inner faces of a slightly larger shell leaves the planet's disc uncovered,
    // and the glow shows as a thin rim.
    atmoMat->side = gfx::Side::Back;
    atmoMat->blending = gfx::Blending::Additive;
    atmoMat->transparent = true;
    // Without this the glow would enter the depth buffer and could hide transparent things drawn
    // later behind it.
    atmoMat->depthWrite = false;
    p.atmosphere = gfx::makeMesh(geo::sphere(f(1.07 * R), 24, 16), atmoMat);
    p.group->add(p.body);
    p.group->add(p.atmosphere);
    // The kinds repeat every five as well and remainder 3 is lava, so the rings belong to planets
    // 3, 8 and 13. Changing the kind order would move them to another kind.
    if (i % 5 == 3) {
      auto ringMat = Material::basic(Color::hex(0xC8B89A), 0.3f);
      ringMat->side = gfx::Side::Double;
      ringMat->depthWrite = false;
      auto ring = gfx::makeMesh(geo::ring(f(1.4 * R), f(2.1 * R), 36), ringMat);
      // The ring is built facing the camera; this lays it nearly flat, 0.4 radians short, so that
      // it is seen as an ellipse rather than edge-on.
      ring->rotation.x = f(M_PI / 2 - 0.4);
      p.group->add(ring);
    }
    p.halo = gfx::makeSprite(glowSprite(glow, 0xFFFFFF, 0.1), f(3.4 * R), f(3.4 * R));
    p.group->add(p.halo);
    // The build does not use voice data, so sides simply alternate, 18 to 78 units out. The
    // voice's pan takes over when the planet first wraps.
    p.x = (i % 2 == 0 ? -1 : 1) * (18 + r() * 60);
    p.y = (r() - 0.5) * 50;
    // Even spacing of 700 / 16 = 43.75 units, so planets arrive one after another: planet 4 starts
    // at -175.
    p.z = -(static_cast<double>(i) / PLANETS) * DEPTH;
    p.spin = (r() - 0.5) * 0.1;
    p.group->position = {f(p.x), f(p.y), f(p.z)};
    scene->add(p.group);
    planets_.push_back(std::move(p));
  }
}

// Sets x and y and leaves z alone, because the build and the scrolling each choose the depth
// themselves. The ring runs from 9 to 47 units, flattened to 0.6 vertically.
void StarfarerWorld::placeAsteroid(Asteroid& a) {
  const double angle = r() * 2 * M_PI, q = 9 + r() * 38;
  a.x = q * std::cos(angle);
  a.y = 0.6 * q * std::sin(angle);
}

void StarfarerWorld::buildAsteroids() {
  auto rock = geo::dodecahedron(1);
  gfx::BufferAttribute& pos = *rock->attribute("position");
  for (int i = 0; i < pos.count(); ++i) {
    const Vec3 v = pos.vec3(i);
    // The shift depends on nothing but the vertex position, so copies of a corner held by
    // different faces move together and the rock does not crack open.
    const float j = 0.3f * std::sin(5 * v.x + 7 * v.y);
    pos.setVec3(i, {v.x + j, v.y - 0.6f * j, v.z + j});
  }
  // The vertices have moved, so the normals of the regular solid no longer fit.
  rock->computeVertexNormals();
  auto mat = Material::standard(Color::hex(0x5A5048), 0.95f);
  mat->flatShading = true;
  // One rock shape is drawn for all asteroids. Entry i of `asteroids_` owns instance i, and both
  // loops rely on that match.
  asteroidMesh_ = std::make_shared<gfx::InstancedMesh>(rock, mat, ASTEROIDS);
  for (int i = 0; i < ASTEROIDS; ++i) {
    Asteroid a;
    placeAsteroid(a);
    a.z = -r() * DEPTH;
    a.size = 0.3 + r() * 1.6;
    a.rx = r() * M_PI;
    a.ry = r() * M_PI;
    asteroids_.push_back(a);
    asteroidMesh_->setTransformAt(i, {f(a.x), f(a.y), f(a.z)}, {f(a.rx), f(a.ry), 0},
                                  {f(a.size), f(a.size), f(a.size)});
  }
  scene->add(asteroidMesh_);
}

void StarfarerWorld::buildNebulae() {
  static const uint32_t tints[3] = {0xB0543A, 0x5A48B0, 0x3A8A9A};
  for (int i = 0; i < NEBULAE; ++i) {
    Nebula n;
    n.band = i % 3;
    auto mat = Material::sprite(nebulaTexture(i + 2), Color::hex(tints[n.band]), 0.05f,
                                gfx::Blending::Additive);
    // Deeper bands are wider to offset their distance: band 0 is 120 to 200 units wide at -240 to
    // -320, band 2 is 380 to 460 at -560 to -640.
    const double width = 120 + n.band * 130 + r() * 80;
    n.sprite = gfx::makeSprite(mat, f(width), f(0.6 * width));
    const double x = (r() - 0.5) * 360, y = (r() - 0.5) * 160;
    n.z = -240 - n.band * 160 - r() * 80;
    n.sprite->position = {f(x), f(y), f(n.z)};
    scene->add(n.sprite);
    nebulae_.push_back(n);
  }
}

void StarfarerWorld::resetStreak(int i, bool atBuild) {
  gfx::BufferAttribute& p = *streaks_->geometry->attribute("position");
  const double a = r() * 2 * M_PI, q = 6 + r() * 60;
  // At build the streaks fill the whole depth at once. Later they restart far ahead with 60 units
  // of scatter, so those passing together do not return as one wall.
  const double z = atBuild ? -r() * 300 : -260 - r() * 60;
  const float x = f(q * std::cos(a)), y = f(0.7 * q * std::sin(a));
  p.setVec3(2 * i, {x, y, f(z)});
  // The tail shares the head's x and y to stay parallel to the flight. Its one-unit length is a
  // starting value that tick() replaces with `stretch`.
  p.setVec3(2 * i + 1, {x, y, f(z - 1)});
}

void StarfarerWorld::buildStars() {
  std::vector<float> pos;
  for (int i = 0; i < FAR_STARS; ++i) {
    pos.push_back(f((r() - 0.5) * 900));
    pos.push_back(f((r() - 0.5) * 500));
    pos.push_back(f(-100 - r() * 700));
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  auto m = Material::points(Color::hex(0xD8E0F4), 1, false);
  m->opacity = 0.85f;
  m->transparent = true;
  farStars_ = std::make_shared<gfx::Points>(g, m);
  // tick() rewrites the depths, so culling by the original bounds could drop the whole cloud.
  farStars_->frustumCulled = false;
  scene->add(farStars_);

  auto sg = std::make_shared<gfx::Geometry>();
  sg->setAttribute("position", 3, std::vector<float>(STREAKS * 6, 0.0f));
  auto sm = Material::basic(Color::hex(0xAEC4F0), 0.5f);
  sm->blending = gfx::Blending::Additive;
  sm->transparent = true;
  sm->depthWrite = false;
  streaks_ = std::make_shared<gfx::Line>(sg, sm, true);
  streaks_->frustumCulled = false;
  // Must follow the creation of `streaks_`, whose position buffer resetStreak() fills.
  for (int i = 0; i < STREAKS; ++i) resetStreak(i, true);
  scene->add(streaks_);
}

void StarfarerWorld::buildStation() {
  station_ = gfx::makeGroup();
  station_->position = {46, 14, f(stationZ)};
  auto hull = Material::standard(Color::hex(0x3A4250), 0.5f, 0.8f);
  hull->emissive = Color::hex(0x141A26);
  hull->emissiveIntensity = 0.5f;
  station_->add(gfx::makeMesh(geo::torus(14, 1.8f, 10, 36), hull));
  auto windowMat = Material::standard(Color::hex(0x0A0C12), 1, 0);
  windowMat->emissive = Color::hex(0xFFD9A0);
  windowMat->emissiveIntensity = 1;
  auto band = gfx::makeMesh(geo::torus(14, 0.5f, 6, 36), windowMat);
  band->position.z = 1.2f;
  station_->add(band);
  auto hub = gfx::makeMesh(geo::cylinder(2.2f, 2.2f, 5, 12), hull);
  // A cylinder stands along y; a quarter turn about x points the hub along z, the axis of the
  // ring.
  hub->rotation.x = gfx::PI / 2;
  station_->add(hub);
  auto spokeGeometry = geo::cylinder(0.5f, 0.5f, 14, 6);
  for (int k = 0; k < 4; ++k) {
    // Each spoke runs from the hub out to the ring.
    const float a = f(k * M_PI / 2);
    auto spoke = gfx::makeMesh(spokeGeometry, hull);
    spoke->rotation.z = a;
    // The spoke is 14 long and centred 7 out, so it spans from the axis to radius 14. Turning +y
    // by `a` gives (-sin a, cos a): for k = 1 the centre is (-7, 0).
    spoke->position = {-7 * std::sin(a), 7 * std::cos(a), 0};
    station_->add(spoke);
  }
  const gfx::TexturePtr glow = glowTexture();
  for (int d = 0; d < DOCK_LIGHTS; ++d) {
    // The 0.4 radian offset keeps the lights off the spokes, which sit at quarter turns.
    const double a = static_cast<double>(d) / DOCK_LIGHTS * 2 * M_PI + 0.4;
    auto light =
        gfx::makeSprite(glowSprite(glow, d % 2 == 0 ? 0x40FF70 : 0xFF4030, 0.5), 1.4f, 1.4f);
    light->position = {f(14 * std::cos(a)), f(14 * std::sin(a)), 1.5f};
    station_->add(light);
    dockLights_.push_back(light);
  }
  scene->add(station_);
}

void StarfarerWorld::buildCometAndNova() {
  const gfx::TexturePtr glow = glowTexture();
  comet_ = gfx::makeGroup();
  comet_->visible = false;
  comet_->add(gfx::makeSprite(glowSprite(glow, 0xD8F0FF, 0.9), 5, 5));
  cometTail_ = gfx::makeSprite(glowSprite(glow, 0x9AC8E8, 0.3), 34, 4);
  // The comet flies toward -x, so the tail goes on the +x side. At 34 wide and centred on 18 it
  // covers 1 to 35.
  cometTail_->position.x = 18;
  comet_->add(cometTail_);
  scene->add(comet_);

  nova_ = gfx::makeGroup();
  nova_->position = {120, 60, -480};
  auto ringMat = Material::basic(Color::hex(0xCFE0FF), 0);
  ringMat->side = gfx::Side::Double;
  ringMat->blending = gfx::Blending::Additive;
  ringMat->transparent = true;
  ringMat->depthWrite = false;
  // With an outer radius of 1, the scale set in tick() is directly the ring's radius in units.
  novaRing_ = gfx::makeMesh(geo::ring(0.9f, 1, 48), ringMat);
  novaFlash_ = gfx::makeSprite(glowSprite(glow, 0xEEF2FF, 0), 30, 30);
  nova_->add(novaRing_);
  nova_->add(novaFlash_);
  scene->add(nova_);
}

// ---- Per frame ----

void StarfarerWorld::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t;
  const auto& render = ctx.render;
  const auto& frame = ctx.frame;
  const WorldEnvelopes& env = ctx.env;
  const double lowHit = env.lowHit, tension = env.tension, starFlash = env.downbeatFlare;
  // The beat grid alone is enough for the pump and the flare.
  const double beatPump = env.beatGated, kickHit = env.kickHit, bassGlow = env.bassGlow;
  const double airSparkle = env.airSparkle, midHit = env.midHit, pulse = env.pulse;
  // 3. Speed.
  speed =
      (16 + render.intensity * 40) * (1 + warp * 3 + lowHit * 0.4) + beatPump * 8 + kickHit * 10;
  // The one distance all scrolling layers share, each times its own factor for parallax. The speed
  // above uses the warp left by the previous frame, so a new jump shows in the speed one frame
  // later.
  const double move = speed * dt;
  dist += move;
  // 4. Bloom: tension and the flare add theirs after the tick.
  ctx.bloom.strength += f(warp * 0.3);
  // 5. Camera.
  camera->position = {f(2.2 * std::sin(0.07 * t)), f(1.6 * std::cos(0.05 * t)), 8};
  camera->lookAt({f(1.2 * std::sin(0.07 * t)), f(0.8 * std::cos(0.05 * t)), -80});
  // Must follow lookAt(), which would otherwise discard the roll.
  camera->rollZ(f(0.04 * std::sin(0.03 * t)));
  camera->fov = f(55 + warp * 14 + lowHit * 1.5 + kickHit * 2 + beatPump * 1.5);
  camera->updateProjectionMatrix();
  // 6. Set-pieces.
  switch (setPieces.update(ctx.drop(), dt)) {
    // Full warp at once; the decay below already applies in this same frame.
    case kit::DropSetPieces::Piece::A:
      warp = 1;
      ++warps_;
      break;
    case kit::DropSetPieces::Piece::B: {
      // Zero starts the clock and a negative value means idle. A nova still running is restarted
      // at the new place.
      novaT = 0;
      ++novas_;
      // A random side and at least 90 units of offset keep the burst away from the flight path.
      const double side = r() < 0.5 ? -1 : 1;
      const double x = side * (90 + r() * 80), y = (r() - 0.5) * 120, z = -420 - r() * 120;
      nova_->position = {f(x), f(y), f(z)};
      break;
    }
    case kit::DropSetPieces::Piece::None:
      break;
  }
  // Decays by time rather than by frame, so the frame rate does not matter: 37% remains after two
  // seconds, 14% after four.
  warp *= std::exp(-dt / 2);
  // 7. Nova.
  if (novaT >= 0) {
    // Progress goes from 0 to 1 in five seconds. Halfway, the ring has radius 47 and opacity 0.25,
    // while the flash has already gone out at about 0.45.
    novaT += dt / 5;
    const double k = novaT;
    const float s = f(2 + k * 90);
    novaRing_->scale = {s, s, 1};
    novaRing_->material->opacity = f(std::max(0.0, (1 - k) * 0.5));
    novaFlash_->material->opacity = f(std::max(0.0, (1 - 2.2 * k) * 0.9));
    if (k >= 1) {
      novaT = -1;
      novaRing_->material->opacity = 0;
      novaFlash_->material->opacity = 0;
    }
  }
  // 8. Planets.
  for (int i = 0; i < PLANETS; ++i) {
    Planet& p = planets_[i];
    // True when the planet has passed the camera and been sent back. New coordinates are chosen
    // just then, so a planet does not jump sideways in view.
    if (scrollZ(p.z, move * 0.7, 30, DEPTH)) {
      // There may be fewer voices than planets; a planet without one gets pan 0 here and level 0
      // below.
      const double pan = i < static_cast<int>(frame.voices.size()) ? frame.voices[i].pan : 0;
      // Two separate values fix which draw is the push-out and which the height, as argument order
      // would not.
      const double r1 = r(), r2 = r();
      const PlanetPlace place = placePlanet(pan, i, p.radius, r1, r2);
      p.x = place.x;
      p.y = place.y;
    }
    p.group->position = {f(p.x), f(p.y), f(p.z)};
    p.body->rotation.y += f(dt * p.spin * (1 + render.intensity));
    const double amp = i < static_cast<int>(frame.voices.size()) ? frame.voices[i].amp : 0;
    const double fl = env.vFlash[i];
    p.atmosphere->material->opacity = f(0.06 + amp * 0.2 + fl * 0.22 + bassGlow * 0.08);
    p.halo->material->color = palColor(render, i / 16.0);
    // The terms can add up to 0.93 with inputs at 1, so the cap keeps a loud planet from being
    // washed out by its own halo.
    p.halo->material->opacity = f(std::min(0.6, 0.03 + amp * 0.3 + fl * 0.45 + starFlash * 0.15));
    // Replaces the build's 0.4 from the first frame: lava rests at 0.3, the others at 0, and a
    // voice's flash adds up to 0.25 for a flash of 1.
    p.body->material->emissiveIntensity = f((p.kind == PlanetKind::Lava ? 0.3 : 0) + fl * 0.25);
  }
  // 9. Asteroids.
  for (int i = 0; i < ASTEROIDS; ++i) {
    Asteroid& a = asteroids_[i];
    a.rx += 0.4 * dt;
    a.ry += 0.3 * dt;
    // Size and tumble carry over; a returning rock gets a new place on the ring.
    if (scrollZ(a.z, move * 0.9, 20, DEPTH)) placeAsteroid(a);
    asteroidMesh_->setTransformAt(i, {f(a.x), f(a.y), f(a.z)}, {f(a.rx), f(a.ry), 0},
                                  {f(a.size), f(a.size), f(a.size)});
  }
  // 10. Nebulae.
  const double level[3] = {frame.cal.bass, frame.cal.energy, frame.cal.brightness};
  // Each depth band follows its own part of the sound, through the level above and the hit here:
  // bass nearest, energy and mids between, brightness and air farthest.
  const double source[3] = {bassGlow, midHit, airSparkle};
  for (Nebula& n : nebulae_) {
    // Far bands drift more slowly, at 0.25, 0.18 and 0.11 of the travel.
    scrollZ(n.z, move * (0.25 - 0.07 * n.band), 60, DEPTH);
    n.sprite->position.z = f(n.z);
    // The sprites are large, additive and overlapping, so a low cap keeps their sum from flooding
    // the frame.
    n.sprite->material->opacity = f(std::min(
        0.12, 0.02 + level[n.band] * 0.07 + tension * 0.03 + warp * 0.04 + source[n.band] * 0.05));
  }
  // 11. Far stars.
  gfx::BufferAttribute& stars = *farStars_->geometry->attribute("position");
  for (int i = 0; i < FAR_STARS; ++i) {
    // A reference into the vertex buffer, so scrolling edits the star in place. At 0.12 of the
    // travel these are the slowest layer.
    float& z = stars.data[i * 3 + 2];
    scrollZ(z, move * 0.12, 30, 800);
  }
  // Marks the edited positions as changed; without it the drawn stars would stay still.
  stars.needsUpdate();
  // 12. Streaks.
  stretch = 1 + speed * 0.05 + tension * 7 + warp * 40;
  gfx::BufferAttribute& sp = *streaks_->geometry->attribute("position");
  for (int i = 0; i < STREAKS; ++i) {
    float& head = sp.data[i * 6 + 2];
    head += f(move);
    // resetStreak() writes to the same buffer without resizing it, so `head` stays valid, and the
    // tail below picks up the new depth.
    if (head > 14) resetStreak(i, false);
    sp.data[i * 6 + 5] = f(sp.data[i * 6 + 2] - stretch);
  }
  sp.needsUpdate();
  streaks_->material->opacity = f(0.2 + render.intensity * 0.22 + warp * 0.45 +
                                  std::min(0.4, airSparkle * 0.25 + starFlash * 0.15));
  // 13. Sun.
  sunCore_->material->opacity = f(std::min(1.0, 0.85 + pulse * 0.15 + starFlash * 0.1));
  const float sunScale =
      f(1 + frame.cal.bass * 0.08 + pulse * 0.05 + bassGlow * 0.06 + kickHit * 0.05);
  // The sun is not scrolled, so it stays distant; the music changes just its size and core
  // brightness.
  sun_->scale = {sunScale, sunScale, sunScale};
  // 14. Station.
  stationZ += move * 0.6;
  if (stationZ > 60) {
    // Subtracting keeps the overshoot: 60.5 becomes -839.5. The station takes a new side and
    // height while it is far away.
    stationZ -= 900;
    const double side = r() < 0.5 ? -1 : 1;
    station_->position.x = f(side * (40 + r() * 30));
    station_->position.y = f((r() - 0.5) * 40);
  }
  station_->position.z = f(stationZ);
  station_->rotation.z += f(0.12 * dt);
  for (int d = 0; d < DOCK_LIGHTS; ++d) {
    // Each light is on for about 40% of its cycle, and the 1.6 radian offset makes them blink in
    // turn.
    const bool on = std::sin(4 * t + 1.6 * d) > 0.3;
    dockLights_[d]->material->opacity = f(on ? 0.35 + pulse * 0.4 + airSparkle * 0.2 : 0.06);
  }
  // 15. Comet.
  if (comet.update(ctx.section.change, dt)) {
    comet_->visible = true;
    // Starts well to the right, since the motion below runs left. In eight seconds it goes from x
    // = 160 to -176 and sinks 32 units.
    comet_->position = {160, f(r() * 60), f(-300 - r() * 100)};
  }
  if (comet_->visible) {
    comet_->position += Vec3{-42, -4, 0} * f(dt);
    cometTail_->material->opacity = f(0.2 + pulse * 0.12);
    // Checked after the move, so the group is hidden in the frame in which the crossing ends.
    comet_->visible = comet.crossing();
  }
  // 16. Background.
  Color bg = sky_.colour(render);
  // The warp tints space toward pale blue only a little: lifted to the full 0.3 the whole
  // frame turned grey for seconds after every warp.
  bg = bg.lerp(Color::hex(0xC8D4F0), f(std::min(1.0, warp * WARP_SKY_TINT)));
  // Mixed in after the warp tint, so a downbeat still shows during a warp, by at most a fifth for
  // a flare of 1.
  bg = bg.lerp(Color::hex(0x12203C), f(std::min(1.0, starFlash * 0.2)));
  sky_.apply(*scene, bg);
}

}  // namespace velqa::worlds

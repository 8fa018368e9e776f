/*
 * Paints the Earth's maps from repeatable noise, builds the planet with its clouds, air, stars and
 * aurora, and turns it below a slowly drifting camera. The painting functions use no random state,
 * so isLand() can answer for the same coastlines that paintPlanet() draws. The planet and cloud
 * shell spin inside a tilted group, while the voice pieces are placed by onFace() and do not turn
 * with the ground. posePiece() records how sunlit each piece is in dayLight, and journey() reads
 * that to make flashes stronger on the night side.
 */
#include "worlds/earth_orbit/earth_orbit.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace earth_orbit;
using kit::addPart;
using kit::f32;

namespace earth_orbit {

namespace {
// Continents as (longitude, latitude, radius) blobs, all in 0..1 of the map.
constexpr double CONTINENTS[9][3] = {{0.12, 0.32, 0.144}, {0.2, 0.62, 0.128},  {0.47, 0.3, 0.128},
                                     {0.5, 0.55, 0.16},   {0.66, 0.3, 0.192},  {0.78, 0.45, 0.112},
                                     {0.85, 0.7, 0.096},  {0.33, 0.45, 0.064}, {0.93, 0.22, 0.08}};

// Smooth value noise, repeating across the map's width.
double noise(double x, double y, int period) {
  // Column i is wrapped into 0..period - 1, with the second remainder handling negative values, so
  // the last cell blends into the first: with period 8, column 8 hashes as column 0. Row j is not
  // wrapped. The arithmetic is unsigned because it is meant to overflow, which is well defined
  // there.
  const auto hash = [period](int i, int j) {
    const uint32_t h = static_cast<uint32_t>(((i % period) + period) % period) * 374761393u +
                       static_cast<uint32_t>(j) * 668265263u;
    const uint32_t m = (h ^ (h >> 13)) * 1274126177u;
    return ((m ^ (m >> 16)) & 0xFFFF) / 65535.0;
  };
  const int i = static_cast<int>(std::floor(x)), j = static_cast<int>(std::floor(y));
  const double fx = x - i, fy = y - j;
  // Smoothstep weights flatten the blend at cell borders, so no creases show along the lattice.
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double a = hash(i, j) + (hash(i + 1, j) - hash(i, j)) * sx;
  const double b = hash(i, j + 1) + (hash(i + 1, j + 1) - hash(i, j + 1)) * sx;
  return a + (b - a) * sy;
}
// Adds four octaves, each with twice the cells and half the weight of the one before. The weights
// sum to 0.9375, so the result never reaches 1. Each octave passes its own period, which keeps the
// sum seamless across the map's width.
double fbm(double u, double v, int base) {
  double sum = 0, amp = 0.5;
  for (int o = 0; o < 4; ++o) {
    const int period = base << o;
    sum += amp * noise(u * period, v * period, period);
    amp *= 0.5;
  }
  return sum;
}
double landness(double u, double v) {
  double best = 0;
  for (const auto& c : CONTINENTS) {
    double du = std::abs(u - c[0]);
    // Longitude wraps, so the shorter way round counts: from 0.98 to 0.12 is 0.14, not 0.86. The
    // factor 4 below doubles du before squaring, as the map spans twice as far in u as in v.
    du = std::min(du, 1 - du);
    const double d = std::sqrt(du * du * 4 + (v - c[1]) * (v - c[1])) / c[2];
    best = std::max(best, 1 - d);
  }
  return best * 1.3 + (fbm(u, v, 8) - 0.5) * 0.9;
}
// Writes one RGBA pixel at byte offset at, which must leave room for four bytes. Clamping comes
// before the cast because converting an out-of-range double is undefined, and city light can
// exceed 1.
void put(std::vector<uint8_t>& px, size_t at, double r, double g, double b, double a = 1) {
  px[at] = static_cast<uint8_t>(std::clamp(r, 0.0, 1.0) * 255);
  px[at + 1] = static_cast<uint8_t>(std::clamp(g, 0.0, 1.0) * 255);
  px[at + 2] = static_cast<uint8_t>(std::clamp(b, 0.0, 1.0) * 255);
  px[at + 3] = static_cast<uint8_t>(std::clamp(a, 0.0, 1.0) * 255);
}
}  // namespace

// The 0.25 must match the threshold in paintPlanet(). Polar caps are not considered here, though
// paintPlanet() tests for them first.
bool isLand(double u, double v) {
  return landness(u, v) > 0.25;
}

void paintPlanet(std::vector<uint8_t>& surface, std::vector<uint8_t>& cities) {
  surface.assign(static_cast<size_t>(MAP_W) * MAP_H * 4, 0);
  cities.assign(surface.size(), 0);
  for (int y = 0; y < MAP_H; ++y) {
    const double v = 1 - (y + 0.5) / MAP_H;  // the first row is the south pole (v = 0 below)
    const double polar = std::abs(v - 0.5) * 2;
    for (int x = 0; x < MAP_W; ++x) {
      const double u = (x + 0.5) / MAP_W;
      const size_t at = (static_cast<size_t>(y) * MAP_W + x) * 4;
      const double land = landness(u, v);
      // polar is 0 at the equator and 1 at the poles. The noise moves the edge of the ice between
      // 0.86 and about 0.907, and ice covers land and sea alike.
      if (polar > 0.86 + 0.05 * fbm(u, v, 16)) {
        put(surface, at, 0.92, 0.95, 0.98);
      } else if (land > 0.25) {
        const double n = fbm(u + 0.3, v, 16);
        // Blends green toward sand near the equator and reaches 0 once v is 0.35 or more from the
        // middle. At the equator with n = 0.5 it is 0.525.
        const double dry = std::clamp((0.35 - std::abs(v - 0.5)) * 3 * n, 0.0, 1.0);
        put(surface, at, 0.18 + 0.5 * dry, 0.36 + 0.2 * dry - 0.1 * n, 0.14 + 0.15 * dry);
        const double c = fbm(u * 3, v * 3, 32);
        // Asking for 0.35 instead of 0.25 keeps the lights back from the coast. Pixels that fail
        // stay zero from the assign above.
        if (land > 0.35 && c > 0.66) {
          const double k = (c - 0.66) * 8 * 1.15;
          put(cities, at, k, k * 0xC4 / 255.0, k * 0x78 / 255.0);
        }
      } else {
        // land is at most 0.25 here, so deep is 0 at the shore and grows outward. Blue falls from
        // 0.5 at the shore to 0.41 where land is -0.2.
        const double deep = std::clamp(0.25 - land, 0.0, 1.0);
        put(surface, at, 0.03, 0.12 + 0.12 * (1 - deep), 0.3 + 0.2 * (1 - deep));
      }
    }
  }
}

std::vector<uint8_t> paintClouds() {
  std::vector<uint8_t> px(static_cast<size_t>(CLOUD_W) * CLOUD_H * 4);
  for (int y = 0; y < CLOUD_H; ++y)
    for (int x = 0; x < CLOUD_W; ++x) {
      const double a =
          std::clamp((fbm((x + 0.5) / CLOUD_W, (y + 0.5) / CLOUD_H, 16) - 0.57) * 3.5, 0.0, 0.75);
      put(px, (static_cast<size_t>(y) * CLOUD_W + x) * 4, a, a, a, a);
    }
  return px;
}

gfx::Vec3 onFace(double longitude, double latitude, double lift) {
  // Angle 0 faces the camera, which looks down on the planet about 0.61 rad from its top;
  // latitude runs from there toward the limb (up the picture) and back.
  const double r = RADIUS + lift;
  // Latitude 0 lies 0.61 rad from the planet's top and the aurora's 1.05 only 0.1375. Beyond about
  // 1.36 the angle turns negative and the point passes over to the far side.
  const double a = 0.61 - latitude * 0.45;
  return {f32(CENTRE.x + r * std::sin(longitude) * std::sin(a)), f32(CENTRE.y + r * std::cos(a)),
          f32(CENTRE.z + r * std::cos(longitude) * std::sin(a))};
}

}  // namespace earth_orbit

namespace {
gfx::TexturePtr sharedTexture(std::vector<uint8_t> px, int w, int h) {
  auto t = gfx::Texture::fromPixels(w, h, std::move(px));
  t->wrapS = gfx::Wrap::Repeat;
  t->colorSpace = gfx::ColorSpace::Srgb;
  t->shared = true;
  return t;
}
}  // namespace

OrbitWorld::OrbitWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {1, 1},
          .wave = {170, 16, 320, 0.5},
          .pieces = {0.85, 0, 60, 10},
          .drops = {4.5, 4.5},
          .passerSec = 5,
          .look = {0.45, 0.6, 0.2},
          .bodyTint = 0x101418,
          .own = kit::OwnSkySpec{0x02030A, 0.1, 0, 0x202840, 0.25, 0xFFF2DC, 1.75, SUN_FROM}}) {
  look_.flareGate = FlareGate::Beat;
  // The farthest stars lie roughly 1000 units away, so the far plane has to be beyond them.
  camera->farZ = 1200;
  camera->updateProjectionMatrix();
}

gfx::ObjectPtr OrbitWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // Drawn in the x-y plane: the group's -z is turned to point away from the planet.
  g->scale = {1.3f, 1.3f, 1.3f};
  if (i % 2 == 0) {  // storm cell: a swirl of glowing cloud
    addPart(*g, geo::torus(2.2f, 0.5f, 6, 20), m.glow, {});
    addPart(*g, geo::circle(1, 12), m.glow, {});
  } else {  // a city cluster of light
    // Steps of 2.4 radians put the seven lights at distinct, unevenly spaced places on an ellipse.
    for (int k = 0; k < 7; ++k)
      addPart(*g, geo::sphere(0.35f, 6, 4), m.glow,
              {f32(std::sin(k * 2.4) * 1.6), f32(std::cos(k * 2.4) * 1.2), 0});
  }
  return g;
}

std::vector<std::function<void()>> OrbitWorld::scenery() {
  return {
      [this] {
        // The maps are painted once and kept for later worlds. surface alone is tested, so all
        // three must be filled in the same block.
        static gfx::TexturePtr surface, cities, clouds;
        if (!surface) {
          std::vector<uint8_t> s, c;
          paintPlanet(s, c);
          surface = sharedTexture(std::move(s), MAP_W, MAP_H);
          cities = sharedTexture(std::move(c), MAP_W, MAP_H);
          clouds = sharedTexture(paintClouds(), CLOUD_W, CLOUD_H);
        }
        // The group holds the centre and tilt, so journey() only has to change rotation.y to spin
        // its children about the tilted axis.
        tilt_ = gfx::makeGroup();
        tilt_->position = CENTRE;
        tilt_->rotation.x = f32(TILT);
        scene->add(tilt_);
        auto ground = Material::standard(Color{1, 1, 1}, 0.8f);
        ground->map = surface;
        ground->emissiveMap = cities;
        ground->emissive = Color::hex(0xFFC478);
        ground->emissiveIntensity = 1.15f;
        planet_ = addPart(*tilt_, geo::sphere(f32(RADIUS), 96, 64), ground, {});
        auto cloud = Material::standard(Color{1, 1, 1}, 1);
        cloud->alphaMap = clouds;
        cloud->transparent = true;
        cloud->depthWrite = false;
        clouds_ = addPart(*tilt_, geo::sphere(f32(RADIUS + 1.6), 64, 48), cloud, {});
        auto air = kit::additive(Color::hex(0x3F8AD8), 0.35);
        // Drawing only the inner back faces leaves the planet covering the middle of the shell, so
        // the air shows as a rim round the limb.
        air->side = gfx::Side::Back;
        atmosphere_ = addPart(*scene, geo::sphere(f32(RADIUS + 5), 64, 48), air, CENTRE);
      },
      [this] {
        // Far stars above the limb.
        std::vector<float> pos;
        for (int k = 0; k < 900; ++k) {
          const double a = r() * 2 * gfx::PI, b = r() * 0.9;
          pos.insert(pos.end(), {f32(std::cos(a) * std::cos(b) * 800), f32(std::sin(b) * 800 - 60),
                                 f32(std::sin(a) * std::cos(b) * 800 - 200)});
        }
        auto g = std::make_shared<gfx::Geometry>();
        g->setAttribute("position", 3, std::move(pos));
        addGlowPoints(*scene, g, glowTexture(), Color{1, 1, 1}, 2.5);
        sun_ =
            std::make_shared<gfx::Sprite>(Material::sprite(glowTexture(), Color::hex(0xFFE8C0), 0));
        sun_->scale = {160, 160, 1};
        sun_->position = {-260, -14, -330};
        scene->add(sun_);
        // The aurora: a ring of soft glows round the pole, seen as an arc over the limb.
        aurora_ = kit::glowSprites(
            *scene, 12, 22, 9, [](int k) { return Color::hex(k % 2 ? 0x58FFA8 : 0xB070FF); }, 0.2);
        for (size_t k = 0; k < aurora_.size(); ++k)
          aurora_[k]->position = onFace(k * 2 * gfx::PI / 12, 1.05, 8);
        meteors_ = std::make_unique<StreakPool>(
            *scene, StreakConfig{.count = 8, .life = 1.2, .trail = 0.1, .color = 0xFFE8C8});
      }};
}

void OrbitWorld::posePiece(int i, gfx::Object3D& g, double x, double y, double) {
  const gfx::Vec3 at = onFace(x, y, 0.6);
  // The look target continues the line from the planet's centre through the piece, so the piece
  // lies flat against the ground.
  g.position = at;
  g.lookAt({at.x + (at.x - CENTRE.x), at.y + (at.y - CENTRE.y), at.z + (at.z - CENTRE.z)});
  const gfx::Vec3 n = (at - CENTRE) * f32(1 / RADIUS);
  const gfx::Vec3 sun = (SUN_FROM - at);
  const double len = std::sqrt(sun.x * sun.x + sun.y * sun.y + sun.z * sun.z);
  // The cosine between the ground's outward direction and the sun, with 0 for anything past the
  // terminator.
  dayLight[i] = std::max(0.0, (n.x * sun.x + n.y * sun.y + n.z * sun.z) / len);
}

void OrbitWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  camera->position = {f32(2.5 * std::sin(0.05 * t)), f32(1.6 * std::sin(0.037 * t)), 10};
  camera->lookAt({camera->position.x, -34, -120});
  // At rest the rate is 0.004, about 26 minutes a turn; with intensity and beat both at 1 it is
  // 0.023, about four and a half. The clouds get 1.3 times the spin and so drift over the ground.
  spin += spinRate(ctx.intensity(), env.beatGated) * ctx.dt;
  planet_->rotation.y = f32(FACE_SPIN + spin);
  clouds_->rotation.y = f32(FACE_SPIN + spin * 1.3);
  // Either kind of drop brings the sunrise, and the stronger one sets its height.
  rise = std::max(drops.a(), drops.b());
  sunLight->intensity = f32((1.45 + 1.6 * rise) * (1 + 0.3 * env.pulse));
  sun_->material->opacity = f32(rise);
  atmosphere_->material->opacity = f32(0.3 + 0.35 * rise + 0.1 * env.bassGlow + 0.35 * env.pulse);
  planet_->material->emissiveIntensity =
      f32(1.15 * (1 + 0.5 * env.pulse + 0.3 * env.downbeatFlare));
  for (size_t k = 0; k < aurora_.size(); ++k)
    aurora_[k]->material->opacity =
        f32(0.12 + 0.2 * env.airSparkle + 0.1 * std::sin(t * 0.8 + k) + 0.15 * env.tension);
  // Night-side features flash brighter.
  for (int i = 0; i < VOICE_PIECES; ++i)
    pieceExtra[i] = 0.5 * (1 - dayLight[i]) * ctx.env.vFlash[i];
  for (int i = 10; i < VOICE_PIECES; ++i) {
    // The random draw comes last, so it is used up only on a loud enough onset.
    if (ctx.onset(i) && ctx.amp(i) > 0.32 && r() < 0.3)
      meteors += meteors_->fire(spreadPan(ctx.pan(i), i) * 130, 40, -160, -20, -30, 10);
  }
  // This has no onset test, so a held high level gets a new chance on each call.
  if (sources().high() > 0.6 && r() < 0.4)
    meteors += meteors_->fire(sources().pan("hats") * 130, 40, -160, -20, -30, 10);
  meteors_->update(ctx.dt);
}

}  // namespace velqa::worlds

/*
 * Builds and animates a hilly field of tulips planted in colour bands, seen from a camera that
 * circles through it while the music makes the bands glow. The staged build plants flowers, grass,
 * trees and particles from the shared height and band functions, keeping a full copy of the flower
 * placements. Each frame, tick() turns time, envelopes and sources into light, colours, band
 * levels and one travelling ring, and hands them to the field materials as uniforms. It then moves
 * the camera and last repacks the flower instances by distance and heading, so that step needs the
 * new camera matrix.
 */
#include "worlds/tulip_hills/tulip_hills.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gfx/environment.h"
#include "gfx/loaders.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
using gfx::UniformValue;
using gfx::Vec3;
using kit::f32;
namespace geo = gfx::geometry;
using namespace tulips;

namespace tulips {

// Ground height as a pure function of position, bounded by the sum of its amplitudes, 11 + 7 + 6 +
// 5 + 1.6 = 30.6 either way. Terrain vertices, flowers, grass, trees and the camera path all call
// it, so a change here moves them together and nothing floats or sinks.
double hill(double x, double z) {
  return 11 * std::sin(0.006 * x) * std::cos(0.007 * z) + 7 * std::sin(0.018 * x) +
         6 * std::cos(0.021 * z) + 5 * std::sin(0.012 * (x + z)) +
         1.6 * std::sin(0.05 * x + 0.03 * z);
}

// Bands are strips along x that repeat after BANDS strips. C++ keeps the sign of the dividend in
// %, so for x below -600 the remainder can be negative, and adding BANDS brings it back into
// 0..BANDS-1, the range used to index BAND_COLOURS.
int bandAt(double x) {
  const int b = static_cast<int>(std::floor((x + 600) / BAND_WIDTH)) % BANDS;
  return b < 0 ? b + BANDS : b;
}

// Band b listens to two neighbouring voices, 2b and 2b + 1, so ctx.env.vFlash must hold at least 2
// x BANDS entries.
void Bands::update(const WorldContext& ctx, double dt) {
  for (int b = 0; b < BANDS; ++b) {
    const double t = target(ctx.amp(2 * b), ctx.amp(2 * b + 1), ctx.env.vFlash[2 * b],
                            ctx.env.vFlash[2 * b + 1]);
    // Closes a share of the gap to the target: at 60 frames a second 12 x dt is 0.2, a fifth per
    // frame. The cap matters on long frames: at dt = 0.1 the share would be 1.2 and the level
    // would overshoot, so it lands exactly on the target instead.
    level[b] += (t - level[b]) * std::min(1.0, 12 * dt);
  }
}

// Holds a single ring: a new start overwrites the centre, radius and strength of one still
// running, and the cooldown spaces the starts. The start and the first step of growth happen in
// the same call, so the caller never sees radius 0 at full strength unless dt is 0. Returns true
// just on the frame a ring starts.
bool KickRing::update(double pulse, double kickHit, double camX, double camZ, double dt) {
  cooldown -= dt;
  bool started = false;
  if ((pulse > 0.7 || kickHit > 0.55) && cooldown <= 0) {
    cx = camX;
    cz = camZ;
    radius = 0;
    strength = 1;
    cooldown = RING_COOLDOWN;
    started = true;
  }
  if (strength > 0.01) {
    // The front travels 75 units a second while the strength falls by a factor e every 1.1 s. It
    // passes 0.01 after about 1.1 x ln 100 = 5 s, some 380 units out, and the next call then sets
    // it to exactly 0, which tick() tests for.
    radius += 75 * dt;
    strength *= std::exp(-dt / 1.1);
  } else {
    strength = 0;
  }
  return started;
}

}  // namespace tulips

namespace {

// Distances at which the field's pieces are drawn (see TulipBase::pack).
// The software rasteriser shades vertices on one thread, so the field's vertex count is what a
// frame costs: full cups near, plainer cups to NEAR_BLOOM, one point a flower beyond.
constexpr double FULL_BLOOM = 18, NEAR_BLOOM = 45, STEM_VIEW = 35, GRASS_VIEW = 70;

struct VariantLook {
  double env;
  gfx::GradeSettings grade;
  double bloomStrength, bloomThreshold;
};

VariantLook lookOf(Variant v) {
  switch (v) {
    case Variant::Stylized:
      return {0.5, {1.2f, 1.5f, 0.5f, 0.012f, {1.02f, 1, 1.04f}}, 0.5, 0.62};
    case Variant::Pipeline:
    case Variant::Splat:
      return {1, {1.1f, 1.12f, 0.42f, 0, {1, 1, 1}}, 0.25, 0.72};
    case Variant::Hybrid:
      return {0.7, {1.08f, 1.16f, 0.4f, 0, {1, 1, 1}}, 0.25, 0.72};
  }
  // A variant without a case above gets the stylised environment and bloom values with a default
  // grade.
  return {0.5, {}, 0.5, 0.62};
}

// A grass blade or leaf: H high, W wide at the base, its tip bent forward by B.
gfx::GeometryPtr blade(float height, float width, float bend) {
  // Five rows of two vertices joined by four quads, 8 triangles in all. The root sits at y = 0,
  // which the field shader relies on when it measures height for the sway.
  std::vector<float> pos;
  std::vector<uint32_t> index;
  for (int k = 0; k <= 4; ++k) {
    const float u = k / 4.0f;
    // This is the distance from the centre line to one edge, so the base spans twice the width
    // argument and the tip 0.15 of that. The grass blade, with 0.04, is 0.08 across at the root
    // and 0.012 at the tip.
    const float half = width * (1 - 0.85f * u);
    pos.insert(pos.end(), {-half, u * height, u * u * bend, half, u * height, u * u * bend});
    if (k > 0) {
      const uint32_t a = 2 * (k - 1), b = a + 1, c = a + 2, d = a + 3;
      index.insert(index.end(), {a, b, c, b, d, c});
    }
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  g->index = std::move(index);
  g->computeVertexNormals();
  return g;
}

// A tulip cup: six rings of eighteen points whose six petal lobes deepen toward the rim.
gfx::GeometryPtr bloomCup(int RINGS = 6, int SEGS = 18) {
  // There is one more row of points than RINGS: the default cup has 7 x 18 = 126 vertices and 216
  // triangles, the plainer 4 by 12 one 60 vertices and 96 triangles.
  std::vector<float> pos;
  std::vector<uint32_t> index;
  for (int i = 0; i <= RINGS; ++i) {
    const double u = double(i) / RINGS;
    // The profile starts at radius 0.012, bulges to about 0.132 a little under halfway up and
    // closes to about 0.049 at the rim. The constant 0.012 keeps the bottom row from collapsing to
    // a single point.
    const double r0 = 0.12 * std::sin(std::pow(u, 0.72) * 0.9 * M_PI) + 0.012;
    const double y = 0.5 + 0.32 * std::pow(u, 0.92);
    const double lobe = 0.14 + 0.62 * u * u;
    for (int s = 0; s < SEGS; ++s) {
      const double th = 2 * M_PI * s / SEGS;
      // The radius is r0 on a petal's crest and r0 x (1 - lobe) in a notch, with lobe growing from
      // 0.14 at the bottom to 0.76 at the rim. With 12 segments cos(6 th) alternates between 1 and
      // -1, one point per crest and one per notch; fewer segments could not carry six lobes.
      const double r = r0 * (1 - 0.5 * lobe * (1 - std::cos(6 * th)));
      pos.insert(pos.end(), {f32(r * std::cos(th)), f32(y), f32(r * std::sin(th))});
    }
  }
  for (int i = 0; i < RINGS; ++i) {
    for (int s = 0; s < SEGS; ++s) {
      // The modulo joins the last column to the first without a duplicate seam column, so the
      // computed normals run smoothly around the cup.
      const uint32_t a = i * SEGS + s, b = i * SEGS + (s + 1) % SEGS;
      index.insert(index.end(), {a, a + SEGS, b, b, a + SEGS, b + SEGS});
    }
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  g->index = std::move(index);
  g->computeVertexNormals();
  return g;
}

// One stem with two leaves, sharing the cup's local frame: the stem ends at 0.62, inside the cup,
// which spans 0.5 to 0.82. The cylinder is lifted by half its height to put its foot at y = 0, and
// the leaves are turned before they are moved so that they pivot on their own roots.
gfx::GeometryPtr stem() {
  auto s = geo::cylinder(0.014f, 0.024f, 0.62f, 5);
  s->translate(0, 0.31f, 0);
  auto leaf1 = blade(0.44f, 0.05f, 0.14f);
  leaf1->rotateZ(0.5f);
  leaf1->rotateY(0.5f);
  leaf1->translate(0.015f, 0.03f, 0);
  auto leaf2 = blade(0.36f, 0.045f, 0.12f);
  leaf2->rotateZ(-0.5f);
  leaf2->rotateY(2.6f);
  leaf2->translate(-0.015f, 0.03f, 0);
  return geo::merge(
      {s->indexed() ? s->toNonIndexed() : s, leaf1->toNonIndexed(), leaf2->toNonIndexed()});
}

// The code every field material gets: the band's glow and the kick ring bend the instance, and
// tips sway with the wind while bases stay. Blooms also add their band's glow to the colour.
std::string bandColourArray() {
  // GLSL needs as many constructor entries as the array size, so the literal 8 and BANDS have to
  // agree. The two vec4 uniforms that carry the levels, four bands each, rest on the same number.
  std::string s = "const vec3 TULIP_BAND_COLOR[8] = vec3[8](";
  for (int b = 0; b < BANDS; ++b) {
    const Color c = Color::hex(BAND_COLOURS[b]);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%svec3(%.4f, %.4f, %.4f)", b ? ", " : "", c.r, c.g, c.b);
    s += buf;
  }
  return s + ");\n";
}

// Builds the shader code for one of three uses: cups (bloom), stems (neither flag) and grass
// (merged). The vertex part is common, so cup and stem of one flower, which share a matrix and a
// band, bend together.
gfx::ShaderInjection fieldInjection(bool bloom, bool merged) {
  gfx::ShaderInjection inj;
  inj.vertexHead =
      "in float aBand;\nuniform vec4 uBandsA;\nuniform vec4 uBandsB;\n"
      "uniform float uGust;\nuniform vec3 uWaveCenter;\nuniform float uWaveR;\n"
      "uniform float uWaveAmp;\nout float vTulipGlow;\nout vec3 vTulipTint;\n"
      "float tulipH;\n" +
      bandColourArray() + (merged ? kit::fieldBandHead() : std::string());
  // The height above the item's own root, in the shape's units: a merged patch holds its
  // items already placed, so it takes the root and scale from the vertex.
  inj.vertexTransform = merged ? "tulipH = max((transformed.y - aRoot.y) / aRoot.w, 0.0);\n"
                               : "tulipH = max(transformed.y, 0.0);\n";
  // The sway grows with the square of the height, so roots stay put and a point at 0.8 moves 0.64
  // of the full amount. Since worldPos is moved here, the view position and gl_Position have to be
  // computed again from it. The ring is a soft band around radius uWaveR: 10 units from the front
  // its effect is down to exp(-1.2), about 0.3. Adding 0.5 before the cast guards the band number
  // against rounding.
  inj.vertexEnd = R"(
  {
    int band = int(aBand + 0.5);
    float e = band < 4 ? uBandsA[band] : uBandsB[band - 4];
    vec3 wp = worldPos.xyz;
    float d = abs(length(wp.xz - uWaveCenter.xz) - uWaveR);
    float ring = uWaveAmp * exp(-0.012 * d * d);
    float glowLevel = e + ring;
    float sway = sin(1.5 * uTime + 0.15 * wp.x + 0.13 * wp.z);
    float amount = (0.05 + 0.55 * uGust + 0.5 * e + 0.7 * ring) * tulipH * tulipH;
    worldPos.x += sway * amount;
    worldPos.z += cos(1.2 * uTime + 0.11 * wp.x) * amount * 0.6;
    mv = uView * worldPos;
    vViewPos = mv.xyz;
    gl_Position = uProjection * mv;
    vTulipGlow = glowLevel;
    vTulipTint = TULIP_BAND_COLOR[band];
  }
)";
  if (merged) inj.vertexEnd += kit::fieldBandVertex();
  if (bloom) {
    inj.fragmentHead = "in float vTulipGlow;\nin vec3 vTulipTint;\nuniform float uNight;\n";
    // By day a silent band adds nothing and a glow of 1 adds 0.6 of the tint. At full night the
    // silent band still adds 0.22, and a glow of 1 adds 0.6 + 0.22 + 0.5 = 1.32, which keeps the
    // field visible in the dark.
    inj.fragmentColor =
        "color += vTulipTint * (0.6 * vTulipGlow + uNight * (0.22 + 0.5 * vTulipGlow));\n";
  }
  return inj;
}

// The far flowers' points: the band's glow and the kick ring as on the cups, no sway (a pixel
// does not show it), the sky's level in place of lighting, and none nearer than the cups.
gfx::ShaderInjection farPointInjection() {
  gfx::ShaderInjection inj;
  inj.vertexHead =
      "in float aBand;\nuniform vec4 uBandsA;\nuniform vec4 uBandsB;\n"
      "uniform vec3 uWaveCenter;\nuniform float uWaveR;\nuniform float uWaveAmp;\n"
      "uniform vec3 uFieldEye;\nuniform vec3 uFieldBand;\n"
      "out float vTulipGlow;\nout vec3 vTulipTint;\n" +
      bandColourArray();
  // Points nearer than uFieldBand.x are sent to depth 2 with w = 1, beyond the clip volume, so the
  // GPU drops them. The distance is horizontal, as in pack(), so the points take over where the
  // cups stop. The ring formula must match the one in fieldInjection(), or the wave would jump at
  // that border.
  inj.vertexEnd = R"(
  {
    int band = int(aBand + 0.5);
    float e = band < 4 ? uBandsA[band] : uBandsB[band - 4];
    float d = abs(length(worldPos.xz - uWaveCenter.xz) - uWaveR);
    vTulipGlow = e + uWaveAmp * exp(-0.012 * d * d);
    vTulipTint = TULIP_BAND_COLOR[band];
    if (length(worldPos.xz - uFieldEye.xz) < uFieldBand.x) gl_Position = vec4(0.0, 0.0, 2.0, 1.0);
  }
)";
  inj.fragmentHead =
      "in float vTulipGlow;\nin vec3 vTulipTint;\nuniform float uNight;\nuniform float "
      "uFieldLight;\n";
  inj.fragmentColor =
      "color = color * uFieldLight + vTulipTint * (0.6 * vTulipGlow + uNight * (0.22 + 0.5 * "
      "vTulipGlow));\n";
  return inj;
}

// The stylised sky: gradient, sun disc and halo, moon, fbm clouds and twinkling stars.
constexpr const char* SKY_VERTEX = R"(
out vec3 vDir;
void main() {
  vDir = normalize(aPosition);
  gl_Position = uProjection * uView * uModel * vec4(aPosition, 1.0);
}
)";
constexpr const char* SKY_FRAGMENT = R"(
uniform vec3 uTop;
uniform vec3 uBottom;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform float uSunIntensity;
uniform float uNight;
uniform float uCloud;
in vec3 vDir;
out vec4 fragColor;
float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float vnoise(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1, 0)), u.x), mix(hash(i + vec2(0, 1)), hash(i + vec2(1, 1)), u.x), u.y);
}
float fbm(vec2 p) {
  float s = 0.0, a = 0.5;
  for (int o = 0; o < 5; ++o) { s += a * vnoise(p); p *= 2.03; a *= 0.5; }
  return s;
}
void main() {
  vec3 dir = normalize(vDir);
  float h = clamp(0.5 * dir.y + 0.5, 0.0, 1.0);
  vec3 c = mix(uBottom, uTop, pow(h, 0.7));
  float sd = max(dot(dir, uSunDir), 0.0);
  float disc = smoothstep(0.9975, 0.999, sd);
  float halo = 0.7 * pow(sd, 64.0) + 0.28 * pow(sd, 7.0);
  c += uSunColor * (halo + 2.2 * disc) * uSunIntensity;
  float md = max(dot(dir, normalize(vec3(0.35, 0.7, 0.5))), 0.0);
  c += vec3(0.82, 0.86, 1.0) * (1.4 * smoothstep(0.9982, 0.9993, md) + 0.25 * pow(md, 40.0)) * uNight;
  if (dir.y > 0.02) {
    vec2 p = dir.xz / (dir.y + 0.16) * 1.1 + 0.012 * uTime;
    float n = fbm(1.25 * p);
    float cover = smoothstep(0.56 - 0.32 * uCloud, 0.96, n) * smoothstep(0.0, 0.28, dir.y);
    vec3 cloud = mix(vec3(0.72, 0.76, 0.84), 1.3 * uSunColor + 0.35, 0.6 * (0.5 + 0.5 * sd));
    cloud = mix(cloud, vec3(0.09, 0.11, 0.2), 0.75 * uNight);
    c = mix(c, cloud, 0.85 * cover);
  }
  float sh = hash(floor(280.0 * dir.xz));
  if (sh > 0.9965) c += vec3(smoothstep(0.12, 0.4, dir.y) * uNight * (0.6 + 0.4 * sin(3.0 * uTime + 30.0 * sh)));
  fragColor = vec4(c, 1.0);
}
)";

}  // namespace

TulipBase::TulipBase(Variant variant) : variant_(variant) {
  const VariantLook l = lookOf(variant);
  look_.envIntensity = l.env;
  look_.grade = true;
  look_.gradeSettings = l.grade;
  look_.bloomStrength = l.bloomStrength;
  look_.bloomThreshold = l.bloomThreshold;
  // A sunlit field has little darkness for a kick to light: the post stage lifts the exposure
  // on hits, beside the bands' own glow.
  look_.beatLift = 0.3;
  // The sky dome has a radius of 460 and the furthest mountains stand at 330, so the far plane
  // must lie well beyond both. The projection matrix has to be rebuilt for the new value to count.
  camera->farZ = 1200;
  camera->updateProjectionMatrix();
}

std::vector<std::function<void()>> TulipBase::buildStaged() {
  // The segments draw from one random sequence, so reordering them, or adding a call to r() in
  // one, moves what the later ones place. tick() uses the lights, far flowers, rain and fireflies
  // without a null test, so the whole list has to run before the first tick.
  return {[this] { buildSky(); },     [this] { buildTerrain(); }, [this] { buildMountains(); },
          [this] { buildFlowers(); }, [this] { buildTrees(); },   [this] { buildParticles(); }};
}

// The stylised variant gets a shader dome and returns early. The others use a panorama as
// background: an HDR one, which also lights the scene when a renderer exists, or for Hybrid a
// JPEG, which serves as a picture alone.
void TulipBase::buildSky() {
  sun_ = std::make_shared<gfx::DirectionalLight>(Color{1, 1, 1}, 2.0f);
  scene->add(sun_);
  hemi_ = std::make_shared<gfx::HemisphereLight>(Color::hex(0xBFE0FF), Color::hex(0x4A6A3A), 0.6f);
  scene->add(hemi_);
  ambient_ = gfx::makeAmbient({1, 1, 1}, 0.3f);
  scene->add(ambient_);
  scene->background = Color::hex(0x9EC6E8);
  scene->fog = gfx::FogExp2{Color::hex(0x9EC6E8), 0.0024f};
  if (variant_ == Variant::Stylized) {
    auto m = std::make_shared<Material>(gfx::MaterialKind::Shader);
    m->vertexShader = SKY_VERTEX;
    m->fragmentShader = SKY_FRAGMENT;
    // The camera is inside the sphere, so its back faces are the visible ones. Drawn first and
    // without writing depth, the dome cannot hide anything in the scene.
    m->side = gfx::Side::Back;
    m->depthWrite = false;
    m->fog = false;
    dome_ = gfx::makeMesh(geo::sphere(460, 32, 16), m);
    dome_->renderOrder = -10;
    dome_->frustumCulled = false;
    scene->add(dome_);
    return;
  }
  // The pictures are optional: a failed load leaves the plain background.
  const bool hdr = variant_ != Variant::Hybrid;
  std::string why;
  auto bytes =
      fetchAsset(hdr ? "/env/farm_field_puresky_1k.hdr" : "/env/wildflower_field.jpg", &why);
  gfx::TexturePtr tex;
  if (bytes) tex = hdr ? gfx::loadHdrTexture(*bytes, &why) : gfx::loadImageTexture(*bytes, &why);
  if (!tex) {
    std::fprintf(stderr, "[tulips] sky picture not loaded: %s\n", why.c_str());
    return;
  }
  tex->equirectangular = true;
  // JPEG colours are display-encoded and need decoding to linear light; the HDR data is linear
  // already.
  if (!hdr) tex->colorSpace = gfx::ColorSpace::Srgb;
  // Sampled without mipmaps: the seam of the panorama would pull its pixels to the smallest
  // level, a grey average of the whole sky.
  tex->mipmaps = false;
  scene->backgroundTexture = tex;
  // Only a renderer (an attach, not a logic test) can prefilter the sky into light.
  if (hdr && renderer) {
    try {
      // A failure is reported and swallowed, so the build goes on with the environment the scene
      // had before.
      scene->environment = gfx::environmentFromEquirect(*tex);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tulips] sky lighting not built: %s\n", e.what());
    }
  }
}

void TulipBase::buildTerrain() {
  auto g = geo::plane(450, 450, 160, 160);
  // The plane is created upright and laid flat first, so that y is up when the heights are
  // written. Its grid step is 450 / 160, about 2.8 units, against a shortest wave in hill() of
  // about 108, so the flat triangles stay close to the heights at which the plants are rooted.
  g->rotateX(-gfx::PI / 2);
  gfx::BufferAttribute& p = *g->attribute("position");
  for (int i = 0; i < p.count(); ++i) {
    const Vec3 v = p.vec3(i);
    p.setVec3(i, {v.x, f32(hill(v.x, v.z)), v.z});
  }
  // Normals come after the displacement; computed earlier they would all point straight up.
  g->computeVertexNormals();
  const bool stylized = variant_ == Variant::Stylized;
  auto m = Material::standard(Color::hex(stylized ? 0x3A8A45 : 0x5A7A44), 0.95f);
  m->flatShading = stylized;
  auto ground = gfx::makeMesh(g, m);
  ground->receiveShadow = true;
  scene->add(ground);
}

void TulipBase::buildMountains() {
  if (variant_ != Variant::Stylized) return;
  const struct {
    double radius, y0, peak;
    uint32_t rock;
    double snow, a, b;
  } ranges[] = {{180, -8, 60, 0x4F6A52, 0.55, 1.3, 4.1},
                {250, -10, 95, 0x5D7180, 0.85, 2.7, 1.9},
                {330, -12, 135, 0x8494AC, 0.5, 0.6, 3.3}};
  constexpr int SEGS = 170;
  // Each range is a closed wall around the origin. The last column repeats the first, and the
  // ridge waves have whole frequencies (5, 11 and 23), so both ends meet at the same height. The
  // foot lies 45 below y0, lower than the deepest ground hill() can give.
  for (const auto& rg : ranges) {
    std::vector<float> pos, col;
    std::vector<uint32_t> index;
    const Color rock = Color::hex(rg.rock), snow = Color::hex(0xEEF2FA);
    for (int s = 0; s <= SEGS; ++s) {
      const double a = 2 * M_PI * s / SEGS;
      const double n = (0.5 + 0.5 * std::sin(5 * a + rg.a)) *
                       (0.5 + 0.5 * std::sin(11 * a + rg.b)) *
                       (0.55 + 0.45 * std::sin(23 * a + 2 * rg.a));
      const double top = rg.y0 + rg.peak * (0.35 + 0.65 * n);
      const double x = rg.radius * std::cos(a), z = rg.radius * std::sin(a);
      pos.insert(pos.end(), {f32(x), f32(top), f32(z), f32(x), f32(rg.y0 - 45), f32(z)});
      const double frac = (top - rg.y0) / rg.peak;
      // Snow starts at 0.58 of the peak height and is complete at 0.96, eased by a smoothstep and
      // scaled by the range's own snow amount. At a fraction of 0.77, t is 0.5 and the ease gives
      // 0.5, so the middle range, with 0.85, blends 0.425 of the way to snow.
      const double t = (frac < 0.58 ? 0 : std::min(1.0, (frac - 0.58) / 0.38));
      const Color c = rock.lerp(snow, f32(t * t * (3 - 2 * t) * rg.snow));
      const Color low = rock * 0.45f;
      col.insert(col.end(), {c.r, c.g, c.b, low.r, low.g, low.b});
      if (s > 0) {
        const uint32_t k = 2 * (s - 1);
        index.insert(index.end(), {k, k + 1, k + 2, k + 1, k + 3, k + 2});
      }
    }
    auto g = std::make_shared<gfx::Geometry>();
    g->setAttribute("position", 3, std::move(pos));
    g->setAttribute("color", 3, std::move(col));
    g->index = std::move(index);
    g->computeVertexNormals();
    auto m = Material::standard({1, 1, 1}, 1);
    m->vertexColors = true;
    m->flatShading = true;
    m->side = gfx::Side::Double;
    scene->add(gfx::makeMesh(g, m));
  }
}

void TulipBase::buildFlowers() {
  auto bloomMat = Material::standard({1, 1, 1}, 0.5f);
  bloomMat->side = gfx::Side::Double;
  bloomMat->injection = fieldInjection(true, false);
  auto stemMat = Material::standard(Color::hex(0x3F7A36), 0.8f);
  stemMat->side = gfx::Side::Double;
  stemMat->injection = fieldInjection(false, false);
  fieldMaterials_ = {bloomMat, stemMat};
  blooms_ = std::make_shared<gfx::InstancedMesh>(bloomCup(), bloomMat, TULIPS);
  stems_ = std::make_shared<gfx::InstancedMesh>(stem(), stemMat, TULIPS);
  std::vector<float> band(TULIPS);
  for (int i = 0; i < TULIPS; ++i) {
    // The square root spreads the flowers evenly over the disc: half the radius holds a quarter of
    // the area and gets a quarter of the flowers. Without it they would crowd at the centre.
    const double a = 2 * M_PI * r(), rad = FIELD_RADIUS * std::sqrt(r());
    const double x = rad * std::cos(a), z = rad * std::sin(a);
    const int b = bandAt(x);
    band[i] = float(b);
    const double turn = 2 * M_PI * r(), tilt = (r() - 0.5) * 0.18, s = 0.9 + 0.7 * r();
    const Vec3 at{f32(x), f32(hill(x, z)), f32(z)};
    blooms_->setTransformAt(i, at, {0, f32(turn), f32(tilt)}, {f32(s), f32(s), f32(s)});
    // The stem takes the cup's matrix unchanged, so position, turn, tilt and scale agree and the
    // cup stays on its stem.
    stems_->setMatrixAt(i, blooms_->matrixAt(i));
    const double shift = (r() - 0.5) * 0.06;
    const Color base = Color::hex(BAND_COLOURS[b]);
    // A brightness variation of up to 3 percent either way: positive shifts blend toward white,
    // negative ones darken.
    blooms_->setColorAt(i, shift > 0 ? base.lerp({1, 1, 1}, f32(shift)) : base * f32(1 + shift));
  }
  blooms_->instanceAttributes["aBand"].itemSize = 1;
  blooms_->instanceAttributes["aBand"].data = band;
  stems_->instanceAttributes["aBand"].itemSize = 1;
  stems_->instanceAttributes["aBand"].data = std::move(band);
  scene->add(stems_);
  scene->add(blooms_);

  // Between the full cups and the points, a cup of four rings of twelve keeps the six lobes.
  midBlooms_ = std::make_shared<gfx::InstancedMesh>(bloomCup(4, 12), bloomMat, TULIPS);
  // The buffers have room for every flower, but none is drawn until pack() fills them. Writing
  // white into each instance creates the colour buffer, which keepAside() looks for when it
  // decides which meshes receive colours.
  midBlooms_->count = 0;
  midBlooms_->instanceAttributes["aBand"].itemSize = 1;
  midBlooms_->instanceAttributes["aBand"].data.assign(TULIPS, 0.0f);
  for (int i = 0; i < TULIPS; ++i) midBlooms_->setColorAt(i, {1, 1, 1});
  scene->add(midBlooms_);
  // Beyond NEAR_BLOOM a flower is a pixel or two: one point at the cup, in the flower's colour,
  // lit by the sky's level and glowing with its band like the cups.
  std::vector<float> cupAt, cupColour, cupBand;
  // This reads the instances while slot i still holds flower i, so it has to run before the first
  // pack() reorders them. Point i is then flower i, and cutting both sets to a prefix for detail
  // keeps the same flowers. The local height 0.7 lies inside the cup.
  for (int i = 0; i < TULIPS; ++i) {
    const gfx::Mat4& m = blooms_->matrixAt(i);
    const gfx::Vec3 top = m.transformPoint({0, 0.7f, 0});
    cupAt.insert(cupAt.end(), {top.x, top.y, top.z});
    const float* c = &blooms_->colors()[static_cast<size_t>(i) * 3];
    cupColour.insert(cupColour.end(), {c[0], c[1], c[2]});
    cupBand.push_back(blooms_->instanceAttributes["aBand"].data[i]);
  }
  auto pg = std::make_shared<gfx::Geometry>();
  pg->setAttribute("position", 3, std::move(cupAt));
  pg->setAttribute("color", 3, std::move(cupColour));
  pg->setAttribute("aBand", 1, std::move(cupBand));
  auto farMat = Material::points({1, 1, 1}, 0.42f, true);
  farMat->vertexColors = true;
  farMat->injection = farPointInjection();
  farMat->uniforms["uFieldBand"] = UniformValue::vec3({f32(NEAR_BLOOM), 1e6f, 0});
  farBlooms_ = std::make_shared<gfx::Points>(pg, farMat);
  farBlooms_->frustumCulled = false;
  scene->add(farBlooms_);
  std::vector<kit::FieldItem> grassItems(GRASS);
  for (auto& g : grassItems) {
    const double a = 2 * M_PI * r(), rad = FIELD_RADIUS * std::sqrt(r());
    const double x = rad * std::cos(a), z = rad * std::sin(a);
    g.band = float(bandAt(x));
    const double turn = M_PI * r(), s = 0.7 + 0.8 * r();
    g.matrix =
        gfx::Mat4::compose({f32(x), f32(hill(x, z)), f32(z)},
                           gfx::Quat::fromEuler({0, f32(turn), 0}), {f32(s), f32(s), f32(s)});
    g.colour = Color::hsl(f32(0.27 + 0.06 * r()), 0.5f, f32(0.32 + 0.12 * r()));
  }
  auto grassMat = Material::standard(Color::hex(0x4F8F3E), 1);
  grassMat->side = gfx::Side::Double;
  grassMat->injection = fieldInjection(false, true);
  grassLayer_ =
      field_.addLayer(*scene, blade(0.6f, 0.04f, 0.18f), grassMat, grassItems, 0, GRASS_VIEW);
  fieldMaterials_.push_back(farMat);
  fieldMaterials_.push_back(grassMat);
  // Meshes and ranges are parallel lists, and blooms_ must stay first because keepAside() takes
  // matrices, bands and colours from the front mesh. The cup ranges meet at FULL_BLOOM without
  // overlap; stems stop at 35, so cups from there to 45 are drawn without one.
  flowerSet_.meshes = {blooms_, midBlooms_, stems_};
  flowerSet_.ranges = {{0, FULL_BLOOM}, {FULL_BLOOM, NEAR_BLOOM}, {0, STEM_VIEW}};
  keepAside(flowerSet_);
  // Until the first tick the ring is parked far away with no strength. setShared() writes to the
  // materials listed so far, so these calls follow the last push_back.
  setShared("uWaveR", UniformValue::f(1e6f));
  setShared("uWaveAmp", UniformValue::f(0));
  setShared("uWaveCenter", UniformValue::vec3({0, 0, 0}));
}

void TulipBase::buildTrees() {
  auto bark = Material::standard(Color::hex(0x4A3326), 0.9f);
  bark->flatShading = true;
  auto leaves = Material::standard(Color::hex(0x2F6A3A), 0.85f);
  leaves->flatShading = true;
  for (int i = 0; i < 6; ++i) {
    const double a = 2 * M_PI * r(), rad = 28 + 80 * r();
    const double s = i == 0 ? 2.6 : 1.4 + 0.9 * r();
    const double x = rad * std::cos(a), z = rad * std::sin(a);
    Tree t{gfx::makeGroup(), r() * 2 * M_PI};
    kit::addPart(*t.group, geo::cylinder(f32(0.18 * s), f32(0.36 * s), f32(2.6 * s), 6), bark,
                 {0, f32(1.3 * s), 0});
    // Each row is the height, radius, x and z of one ball of leaves, in units of the tree's scale.
    // Every ball gets its own icosahedron, because jitterGeometry() changes the geometry it is
    // given.
    const double blobs[5][4] = {{3, 1.8, 0, 0},
                                {3.9, 1.25, 0.55, 0.2},
                                {2.7, 1.35, -0.55, -0.25},
                                {3.5, 1.1, -0.3, 0.55},
                                {3.4, 1.15, 0.35, -0.5}};
    for (const auto& b : blobs) {
      kit::addPart(*t.group, jitterGeometry(geo::icosahedron(f32(b[1] * s), 1), 0.22 * s), leaves,
                   {f32(b[2] * s), f32(b[0] * s), f32(b[3] * s)});
    }
    t.group->position = {f32(x), f32(hill(x, z)), f32(z)};
    t.group->traverse([](gfx::Object3D& o) { o.castShadow = true; });
    scene->add(t.group);
    trees_.push_back(t);
  }
  if (variant_ == Variant::Stylized) {
    for (int i = 0; i < 5; ++i) {
      // The sprites start invisible at the origin; tick() sets their place and opacity each frame.
      auto s = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xFFF0C0), 0),
                               f32(10 + 4 * i), 130);
      scene->add(s);
      shafts_.push_back(s);
    }
  }
}

void TulipBase::buildParticles() {
  std::vector<float> ff, rain;
  for (int i = 0; i < 360; ++i) {
    ff.insert(ff.end(), {f32((r() - 0.5) * 140), f32(1 + r() * 16), f32((r() - 0.5) * 140)});
    // One phase per firefly, in the same order as the positions, since tick() pairs them by index.
    fireflyPhase_.push_back(r() * 2 * M_PI);
  }
  for (int i = 0; i < 1400; ++i)
    rain.insert(rain.end(), {f32((r() - 0.5) * 120), f32(r() * 80), f32((r() - 0.5) * 120)});
  auto fg = std::make_shared<gfx::Geometry>();
  fg->setAttribute("position", 3, std::move(ff));
  fireflies_ = addGlowPoints(*scene, fg, glowTexture(), Color::hex(0xFFE89A), 0.1);
  fireflies_->material->opacity = 0.4f;
  auto rg = std::make_shared<gfx::Geometry>();
  rg->setAttribute("position", 3, std::move(rain));
  auto rm = Material::points(Color::hex(0xBCD0E0), 0.3f, true);
  rm->opacity = 0;
  rm->transparent = true;
  rm->depthWrite = false;
  rain_ = std::make_shared<gfx::Points>(rg, rm);
  // The drops are moved every frame to stay around the camera, so bounds taken from their starting
  // places would soon be wrong and could cull visible rain.
  rain_->frustumCulled = false;
  scene->add(rain_);
}

// Copies the placements before pack() starts overwriting the instance buffers. From then on the
// copies are the one complete record of the field, and the buffers hold just what is in view.
void TulipBase::keepAside(FieldSet& set) {
  const auto& first = set.meshes.front();
  set.matrices = first->matrices();
  set.bands = first->instanceAttributes["aBand"].data;
  // The far blooms take the near ones' colours.
  for (size_t k = 0; k < set.meshes.size(); ++k)
    set.colours.push_back(set.meshes[k]->hasInstanceColor() ? first->colors()
                                                            : std::vector<float>{});
}

// Sorts the kept flowers into the meshes by horizontal distance, dropping those outside the view
// cone, and writes each into the next free slot n[k] of the meshes whose range contains it. One
// flower can go to a cup mesh and to the stems. Returns false when the camera has barely moved or
// turned since the last packing, which then stays in use.
bool TulipBase::pack(FieldSet& set, const Vec3& eye, const Vec3& forward, double cosLimit) {
  // 0.3 m of travel shifts a piece's distance band edge by a hand's width; 0.02 rad of turn is
  // far inside the cone's 0.3 rad margin.
  constexpr double REPACK_MOVE = 0.3, REPACK_TURN_COS = 0.9998;
  if (set.packed) {
    const double moved = std::hypot(eye.x - set.packedEye.x, eye.z - set.packedEye.z);
    const double turn = forward.x * set.packedForward.x + forward.z * set.packedForward.z;
    if (moved < REPACK_MOVE && turn > REPACK_TURN_COS) return false;
  }
  set.packed = true;
  ++fieldPacks_;
  set.packedEye = eye;
  set.packedForward = forward;
  // The first call takes the limit from the front mesh's count, as any detail budget left it. It
  // must be read before the counts are overwritten below, because afterwards count means the
  // pieces in view, and using that as the limit would shrink the field with every packing.
  if (set.limit < 0) set.limit = set.meshes.front()->count;
  std::vector<int> n(set.meshes.size(), 0);
  for (int i = 0; i < set.limit; ++i) {
    const float* m = &set.matrices[static_cast<size_t>(i) * 16];
    const double dx = m[12] - eye.x, dz = m[14] - eye.z;
    const double d = std::hypot(dx, dz);
    // Flowers within 6 units are kept whatever the heading, since their cups can reach into view
    // from beside or behind the camera. Testing this first also avoids dividing by zero when d is
    // 0.
    const bool seen = d < 6 || (dx * forward.x + dz * forward.z) / d > cosLimit;
    if (!seen) continue;
    gfx::Mat4 mat;
    std::copy(m, m + 16, mat.m);
    for (size_t k = 0; k < set.meshes.size(); ++k) {
      // The ranges include their start and exclude their end, so a flower at exactly 18 goes to
      // the plainer cup and not to both.
      if (d < set.ranges[k].first || d >= set.ranges[k].second) continue;
      gfx::InstancedMesh& mesh = *set.meshes[k];
      mesh.setMatrixAt(n[k], mat);
      if (!set.colours[k].empty()) {
        const float* c = &set.colours[k][static_cast<size_t>(i) * 3];
        mesh.setColorAt(n[k], {c[0], c[1], c[2]});
      }
      mesh.instanceAttributes["aBand"].data[n[k]] = set.bands[i];
      ++n[k];
    }
  }
  for (size_t k = 0; k < set.meshes.size(); ++k) {
    set.meshes[k]->count = n[k];
    set.meshes[k]->instanceAttributes["aBand"].needsUpdate();
  }
  return true;
}

void TulipBase::cullField() {
  // What the camera can see across the ground: its heading, widened past the screen's edge.
  const gfx::Mat4& view = camera->matrixWorld();
  Vec3 forward{-view.m[8], 0, -view.m[10]};
  const float len = std::hypot(forward.x, forward.z);
  // Looking straight up or down leaves no heading on the ground, so the last packing stays.
  if (len < 1e-4f) return;
  forward = forward * (1 / len);
  // The vertical field of view is in degrees, and M_PI / 360 gives half of it in radians; the
  // aspect widens it to the horizontal half. For 60 degrees at 16:9 that is about 0.80 rad, and
  // the 0.3 margin makes it 1.10. On a portrait canvas the vertical half is used instead.
  const double halfFov =
      std::atan(std::tan(camera->fov * M_PI / 360) * std::max(1.0f, camera->aspect));
  const double cosLimit = std::cos(std::min(M_PI, halfFov + 0.3));
  pack(flowerSet_, camera->position, forward, cosLimit);
  field_.cull(camera->position, worldDetail());
  // Set on every call, even when pack() kept its old result, so the near cut of the points follows
  // the eye continuously.
  farBlooms_->material->uniforms["uFieldEye"] = UniformValue::vec3(camera->position);
}

// After a pack this is the number of full cups being drawn, not the number planted; 0 before the
// flowers are built.
int TulipBase::tulipCount() const {
  return blooms_ ? blooms_->count : 0;
}

int TulipBase::grassCount() const {
  return grassLayer_ < 0 ? 0 : field_.itemCount(grassLayer_);
}

// Reads the first component of a uniform on the cup material. A name set on another material
// alone, such as uFieldLight, gives 0, as does any lookup before the build.
float TulipBase::uniform(const std::string& name) const {
  if (fieldMaterials_.empty()) return 0;
  const auto& u = fieldMaterials_[0]->uniforms;
  const auto it = u.find(name);
  return it == u.end() ? 0 : it->second.v[0];
}

void TulipBase::setShared(const std::string& name, const UniformValue& v) {
  for (auto& m : fieldMaterials_) m->uniforms[name] = v;
}

void TulipBase::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t, intensity = ctx.intensity(), pulse = ctx.env.pulse;
  // 1. The valley's own clock.
  dist += dt;
  day.advance(dt);
  const double s = day.sun(), night = day.night(), warm = day.warm();
  const double th = 2 * M_PI * day.phase;
  // 2. Sun and lights.
  const Vec3 sunDir = gfx::normalize({f32(0.8 * std::cos(th)), f32(std::max(-0.2, s)), -0.5f});
  sun_->position = sunDir * 120;
  sun_->target = {0, 0, 0};
  const Color sunColour = Color{1, 1, 1}.lerp(Color::hex(0xFF7A2A), f32(0.85 * warm));
  sun_->color = sunColour;
  // The floor under s leaves 2.4 x 0.05 + 0.1 = 0.22 at night, against 2.5 at s = 1, so the ground
  // keeps some shape in the dark.
  sun_->intensity = f32(2.4 * std::max(0.05, s) + 0.1);
  hemi_->intensity = f32(0.15 + 0.7 * std::max(0.0, s));
  ambient_->intensity = f32(0.08 + 0.32 * std::max(0.0, s));
  // 3. Sky colours.
  Color top = Color::hex(0x2F6BD8).lerp(Color::hex(0x3A2A6A), f32(warm));
  Color bottom = Color::hex(0xCFEAFF).lerp(Color::hex(0xFF8A4A), f32(warm));
  if (night > 0.5) {
    top = Color::hex(0x05081A);
    bottom = Color::hex(0x14203F);
  }
  // 4. Showers on a 180 s cycle.
  const double wet = std::max(0.0, std::sin(0.035 * dist - 1.2));
  // 5-6. The dome, background and fog.
  if (dome_) {
    auto& u = dome_->material->uniforms;
    u["uTop"] = UniformValue::color(top);
    u["uBottom"] = UniformValue::color(bottom);
    u["uSunDir"] = UniformValue::vec3(sunDir);
    u["uSunColor"] = UniformValue::color(sunColour);
    u["uNight"] = UniformValue::f(f32(night));
    // The shower level wet is the positive half of a sine, so it is above 0 for about 90 s of each
    // cycle. Cloud cover runs from 0.35 in dry weather to 0.85 at the height of a shower, in step
    // with the rain's opacity.
    u["uCloud"] = UniformValue::f(f32(0.35 + 0.5 * wet));
    u["uSunIntensity"] = UniformValue::f(f32(std::clamp(1.3 * s + 0.15, 0.0, 1.1)));
  }
  if (variant_ == Variant::Stylized) {
    scene->background = bottom.lerp(top, 0.4f);
    scene->fog->color = bottom.lerp(top, 0.35f);
  } else {
    scene->fog->color = bottom.lerp(Color::hex(0x9EC6E8), 0.5f);
  }
  // 7. Sources and beat.
  const SourceReactor& src = ctx.sources;
  const bool sources = src.hasSources();
  // Without detected sources these three stay 0, and the ring and wind answer to the shared pulse
  // alone.
  const double kickHit = sources ? std::max(src.flash("kick"), src.flash("drums")) : 0;
  const double bassGlow = sources ? src.amp("bass") + 0.4 * src.flash("bass") : 0;
  const double hatsSparkle = sources ? src.high() : 0;
  const auto& beat = ctx.frame.beat;
  if (sources && beat && beat->onDownbeat && beat->confidence > 0.4 && ctx.frame.energy > 0.02)
    fieldFlare = 1;
  // The flare fades by a factor e every half second, beginning in the frame that sets it.
  fieldFlare *= std::exp(-dt / 0.5);
  // Bass adds at most 0.3 and the flare at most 0.25, on top of a strength the base class sets
  // afresh each frame, so nothing accumulates.
  ctx.bloom.strength += f32(std::min(0.3, 0.3 * bassGlow) + 0.25 * fieldFlare);
  // 8-9. Wind and bands.
  setShared("uTime", UniformValue::f(f32(t)));
  setShared("uGust", UniformValue::f(f32(0.15 + 0.5 * intensity + 0.6 * pulse +
                                         std::min(0.5, 0.5 * bassGlow))));
  setShared("uNight", UniformValue::f(f32(night)));
  farBlooms_->material->uniforms["uFieldLight"] =
      UniformValue::f(f32(0.15 + 0.85 * std::max(0.0, s)));
  bands.update(ctx, dt);
  UniformValue a, b;
  a.size = b.size = 4;
  for (int k = 0; k < 4; ++k) {
    a.v[k] = f32(bands.level[k]);
    b.v[k] = f32(bands.level[k + 4]);
  }
  setShared("uBandsA", a);
  setShared("uBandsB", b);
  // 10. The kick ring starts where the camera stands.
  ring.update(pulse, kickHit, camera->position.x, camera->position.z, dt);
  setShared("uWaveCenter", UniformValue::vec3({f32(ring.cx), 0, f32(ring.cz)}));
  // An idle ring is parked at radius 1e6, far from any plant. Its centre came from the camera
  // position of the previous frame, because the camera moves further down.
  setShared("uWaveR", UniformValue::f(f32(ring.strength > 0 ? ring.radius : 1e6)));
  setShared("uWaveAmp", UniformValue::f(f32(ring.strength)));
  // 16 first: the camera, since rain and fireflies follow it.
  const double ca = 0.03 * dist;
  // The camera circles at 0.03 radians a second, about 209 s a lap, and looks at a point 0.4
  // radians ahead on the same circle. It stays 2.1 to 2.7 above the ground.
  const double camX = CAMERA_RADIUS * std::cos(ca), camZ = CAMERA_RADIUS * std::sin(ca);
  camera->position = {f32(camX), f32(hill(camX, camZ) + 2.4 + 0.3 * std::sin(0.5 * t)), f32(camZ)};
  const double lx = CAMERA_RADIUS * std::cos(ca + 0.4), lz = CAMERA_RADIUS * std::sin(ca + 0.4);
  camera->lookAt({f32(lx), f32(hill(lx, lz) + 2), f32(lz)});
  // The roll comes after lookAt(), which sets the orientation anew and would wipe it out.
  camera->rollZ(f32(0.008 * std::sin(0.3 * t)));
  // 11. Rain.
  gfx::BufferAttribute& rp = *rain_->geometry->attribute("position");
  for (int i = 0; i < rp.count(); ++i) {
    float* p = &rp.data[i * 3];
    // Drops fall 40 to 70 units a second, so one takes two seconds at most from the top. Each
    // returns at 80 within 60 units of the camera on either axis, so the shower keeps up with it.
    // They fall even while invisible and are already spread out when rain fades in.
    p[1] -= f32((40 + 30 * intensity) * dt);
    if (p[1] < 0) {
      p[1] = 80;
      p[0] = f32(camX + (r() - 0.5) * 120);
      p[2] = f32(camZ + (r() - 0.5) * 120);
    }
  }
  rp.needsUpdate();
  rain_->material->opacity = f32(wet * (0.3 + 0.3 * pulse));
  // 12. Fireflies.
  gfx::BufferAttribute& fp = *fireflies_->geometry->attribute("position");
  for (int i = 0; i < fp.count(); ++i) {
    float* p = &fp.data[i * 3];
    const double ph = fireflyPhase_[i];
    p[0] += f32(0.5 * std::sin(0.5 * t + ph) * dt);
    // The average climb is 0.2 a second, with short sinks when the sine is low; above 18 a firefly
    // starts again at 1.
    p[1] += f32((0.2 + 0.3 * std::sin(0.7 * t + ph)) * dt);
    p[2] += f32(0.5 * std::cos(0.4 * t + ph) * dt);
    if (p[1] > 18) p[1] = 1;
    if (std::abs(p[0] - camX) > 80 || std::abs(p[2] - camZ) > 80) {
      // A firefly left more than 80 behind on either axis returns within 20 of the camera, well
      // inside the limit, so it is not moved again at once.
      p[0] = f32(camX + (r() - 0.5) * 40);
      p[2] = f32(camZ + (r() - 0.5) * 40);
    }
  }
  fp.needsUpdate();
  fireflies_->material->opacity =
      f32((0.07 + 0.3 * night) * (0.7 + 0.5 * pulse) + std::min(0.25, 0.3 * hatsSparkle));
  fireflies_->material->color = Color::hex(0xFFE89A).lerp(Color::hex(0x9CFFC4), f32(night));
  fireflies_->material->size = f32((0.06 + 0.05 * night) * (1 + 0.3 * pulse + 0.4 * hatsSparkle));
  // 13. Sun shafts.
  for (size_t i = 0; i < shafts_.size(); ++i) {
    // The index is cast before the subtraction because size_t would wrap below zero. Five shafts
    // stand at -28, -14, 0, 14 and 28 across the sun's direction.
    shafts_[i]->position = camera->position + sunDir * 120 + Vec3{f32((int(i) - 2) * 14.0), 0, 0};
    shafts_[i]->material->opacity =
        f32(std::clamp(s, 0.0, 1.0) * (0.06 + 0.05 * pulse) * (1 - night));
  }
  // 14. Trees sway.
  for (Tree& tr : trees_)
    tr.group->rotation.z = f32(std::sin(0.6 * t + tr.phase) * (0.015 + 0.02 * intensity));
  // 15. The dome follows the camera.
  if (dome_) dome_->position = camera->position;
  // cullField() reads the heading from the world matrix, so the matrix has to include this frame's
  // position, aim and roll first.
  camera->updateMatrixWorld();
  cullField();
}

}  // namespace velqa::worlds

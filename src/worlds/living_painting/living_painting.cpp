/*
 * Loads a picture and its optional depth map into a shader plane, then animates the plane's
 * uniforms, the camera and a cloud of glowing points from the music. The picture path is shared
 * state behind a mutex and is read once, while the plane is being built. Both build steps must run
 * before the first tick, which uses the material, plane and points they create. Load results are
 * kept as uniforms, so the shader and the state queries read the same values.
 */
#include "worlds/living_painting/living_painting.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "gfx/loaders.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
using gfx::UniformValue;
using kit::f32;
namespace geo = gfx::geometry;
using namespace painting;

namespace painting {

namespace {
// Guards chosenPicture, so the path can be set on one thread while a world is built on another.
std::mutex pictureMutex;
std::string chosenPicture;
}  // namespace

void setPicture(const std::string& path) {
  std::lock_guard<std::mutex> lock(pictureMutex);
  chosenPicture = path;
}

std::string picture() {
  std::lock_guard<std::mutex> lock(pictureMutex);
  // The result is a copy made under the lock, so it stays valid if the path is changed later.
  return chosenPicture.empty() ? DEFAULT_PICTURE : chosenPicture;
}

std::string depthPathFor(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a folder name: "my.pics/cat" has no extension and comes
  // back unchanged.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  std::string ext = path.substr(dot + 1);
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes of non-ASCII names can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "webp" && ext != "png" && ext != "jpg" && ext != "jpeg") return path;
  return path.substr(0, dot) + "-depth.png";
}

// Repeats the vertex shader's uv rule on the CPU, so the two must change together. A 16:9 screen
// with a 4:3 picture gives ar = 1.33, so v runs from 0.125 to 0.875 and the top and bottom are
// cropped. When ar is below 1 the sides are cropped instead.
Uv coverFit(double u, double v, double screenAspect, double imageAspect) {
  const double ar = screenAspect / imageAspect;
  if (ar > 1) return {u, (v - 0.5) / ar + 0.5};
  return {(u - 0.5) * ar + 0.5, v};
}

std::optional<std::vector<uint8_t>> readPicture(const std::string& path, std::string* error) {
  if (auto bytes = fetchAsset(path, error)) return bytes;
  // A picture the user chose from their own files.
  std::ifstream in(path, std::ios::binary);
  // Adds no message of its own; the error keeps whatever the asset lookup left in it.
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    if (error) *error = "empty picture: " + path;
    return std::nullopt;
  }
  return bytes;
}

}  // namespace painting

namespace {

// The plane: each vertex shows the cover-fitted picture and comes forward by its depth.
constexpr const char* VERTEX = R"(
uniform sampler2D uDepth;
uniform float uHasDepth;
uniform float uImageAspect;
uniform float uScreenAspect;
uniform float uDepthScale;
out vec2 vPicUv;
out float vViewDistance;
void main() {
  vec2 uv = aUv;
  float ar = uScreenAspect / uImageAspect;
  if (ar > 1.0) uv.y = (uv.y - 0.5) / ar + 0.5;
  else uv.x = (uv.x - 0.5) * ar + 0.5;
  float depth = uHasDepth > 0.5 ? clamp(texture(uDepth, uv).r, 0.0, 1.0) : 0.4;
  vec3 p = aPosition;
  p.z += (depth - 0.4) * uDepthScale;
  vec4 mv = uView * uModel * vec4(p, 1.0);
  vPicUv = uv;
  vViewDistance = -mv.z;
  gl_Position = uProjection * mv;
}
)";

// The picture, its bright parts flaring with the beat, fogged with distance.
constexpr const char* FRAGMENT = R"(
uniform sampler2D uTex;
uniform float uPulse;
uniform float uEnergy;
uniform float uReady;
uniform float uFogDensity;
uniform vec3 uFogColor;
in vec2 vPicUv;
in float vViewDistance;
out vec4 fragColor;
vec3 decode(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(0.04045, c));
}
void main() {
  vec3 c = decode(texture(uTex, clamp(vPicUv, 0.0, 1.0)).rgb);
  vec3 shown = pow(c, vec3(1.0 / 2.2));
  float luma = dot(shown, vec3(0.299, 0.587, 0.114));
  float mask = smoothstep(0.5, 0.92, luma);
  c += c * mask * (1.3 * uPulse + 0.45 * uEnergy);
  float f = clamp(1.0 - exp(-uFogDensity * max(vViewDistance, 0.0)), 0.0, 0.8);
  c = mix(c, uFogColor, f);
  fragColor = vec4(c * uReady, 1.0);
}
)";

}  // namespace

LivingPaintingWorld::LivingPaintingWorld() {
  look_.bloomStrength = 0.5;
  look_.bloomThreshold = 0.6;
  look_.grade = true;
  look_.gradeSettings.contrast = 1.12f;
  look_.gradeSettings.saturation = 1.2f;
  look_.gradeSettings.vignette = 0.6f;
  look_.gradeSettings.lift = 0;
  look_.gradeSettings.tint = {1, 1, 1.02f};
  // A starting pose only; tick() places the camera anew each frame.
  camera->position = {0, 0, f32(BASE_DISTANCE)};
  camera->lookAt({0, 0, 0});
}

std::vector<std::function<void()>> LivingPaintingWorld::buildStaged() {
  return {[this] { buildPlane(); }, [this] { buildSpores(); }};
}

void LivingPaintingWorld::buildPlane() {
  scene->background = Color::hex(FOG_COLOUR);
  scene->fog.reset();
  material_ = std::make_shared<Material>(gfx::MaterialKind::Shader);
  material_->vertexShader = VERTEX;
  material_->fragmentShader = FRAGMENT;
  // The shader mixes in its own distance fog from uFogDensity and uFogColor, so the scene's and
  // the material's fog are both off.
  material_->fog = false;
  auto& u = material_->uniforms;
  // Each uniform gets a working default before any loading, so a failed load needs no cleanup.
  // With uReady at 0 the shader multiplies the picture to black.
  u["uHasDepth"] = UniformValue::f(0);
  u["uImageAspect"] = UniformValue::f(1);
  u["uScreenAspect"] = UniformValue::f(16.0f / 9);
  u["uDepthScale"] = UniformValue::f(f32(DEPTH_SCALE));
  u["uPulse"] = UniformValue::f(0);
  u["uEnergy"] = UniformValue::f(0);
  u["uReady"] = UniformValue::f(0);
  u["uFogDensity"] = UniformValue::f(f32(FOG_DENSITY));
  u["uFogColor"] = UniformValue::color(Color::hex(FOG_COLOUR));
  const std::string path = picture();
  std::string why;
  if (auto bytes = readPicture(path, &why)) {
    if (auto tex = gfx::loadImageTexture(*bytes, &why)) {
      tex->colorSpace = gfx::ColorSpace::Srgb;
      tex->mipmaps = false;
      // The cast to double keeps the fraction that integer division would drop, and max avoids
      // dividing by a zero height.
      u["uImageAspect"] = UniformValue::f(f32(double(tex->width()) / std::max(1, tex->height())));
      material_->textures["uTex"] = tex;
      u["uReady"] = UniformValue::f(1);
    }
  }
  // This test must come before the depth map is loaded, because a depth texture in the same map
  // would hide a missing picture.
  if (material_->textures.empty()) {
    std::fprintf(stderr, "[painting] picture %s not loaded: %s\n", path.c_str(), why.c_str());
  }
  // A depth map that fails to load leaves the picture flat.
  if (auto bytes = readPicture(depthPathFor(path), nullptr)) {
    if (auto tex = gfx::loadImageTexture(*bytes, nullptr)) {
      tex->mipmaps = false;
      material_->textures["uDepth"] = tex;
      // Set only once the texture is in place. Until then the shader uses depth 0.4, which is the
      // rest depth and so displaces nothing.
      u["uHasDepth"] = UniformValue::f(1);
    }
  }
  plane_ = gfx::makeMesh(geo::plane(1, 1, SEGMENTS, SEGMENTS), material_);
  // The relief is made in the vertex shader, up to 2.52 units forward at depth 1, so bounds taken
  // from the flat geometry would not cover it.
  plane_->frustumCulled = false;
  scene->add(plane_);
}

void LivingPaintingWorld::buildSpores() {
  std::vector<float> pos;
  for (int i = 0; i < SPORES; ++i) {
    pos.push_back(f32((r() - 0.5) * 18));
    pos.push_back(f32((r() - 0.5) * 11));
    pos.push_back(f32(1 + r() * 8));
    // One phase per point, in the same order as the positions, because tick() uses one index for
    // both.
    sporePhase_.push_back(r() * 2 * M_PI);
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  spores_ = addGlowPoints(*scene, g, glowTexture(), Color::hex(0x8FF0D8), 0.16);
  spores_->material->opacity = 0.45f;
}

bool LivingPaintingWorld::ready() const {
  return uniform("uReady") > 0.5f;
}

bool LivingPaintingWorld::hasDepth() const {
  return uniform("uHasDepth") > 0.5f;
}

// An unknown name reads as 0, and a colour yields just its first component. The material must
// already exist, so this and the queries built on it need buildPlane() to have run.
float LivingPaintingWorld::uniform(const std::string& name) const {
  const auto it = material_->uniforms.find(name);
  return it == material_->uniforms.end() ? 0 : it->second.v[0];
}

Color LivingPaintingWorld::fogColour() const {
  const auto& v = material_->uniforms.at("uFogColor").v;
  return {v[0], v[1], v[2]};
}

void LivingPaintingWorld::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t, intensity = ctx.intensity(), pulse = ctx.env.pulse;
  auto& u = material_->uniforms;
  // 1. The screen's shape.
  u["uScreenAspect"] = UniformValue::f(camera->aspect);
  // 2. Sources and beat.
  const SourceReactor& src = ctx.sources;
  const bool sources = src.hasSources();
  const double kick = sources ? std::max(src.flash("kick"), src.flash("drums")) : 0;
  // The cap holds back loud passages: high and mid both at 1 would give 0.8 but count as 0.5.
  const double stroke =
      sources ? std::min(0.5, 0.4 * src.high() + 0.4 * src.mid() + 0.3 * src.amp("air")) : 0;
  const auto& beat = ctx.frame.beat;
  if (sources && beat && beat->onDownbeat && beat->confidence > 0.4 && ctx.frame.energy > 0.02) {
    // The shift stays below 1 by wrapping: 0.96 + 0.08 becomes 0.04.
    paletteShift = std::fmod(paletteShift + 0.08, 1.0);
    paintingFlare = 1;
  }
  // Decay by elapsed time makes the fade independent of frame rate; about 37% is left after half a
  // second.
  paintingFlare *= std::exp(-dt / 0.5);
  // 3. Flare drives.
  u["uPulse"] = UniformValue::f(f32(pulse + std::min(0.5, 0.5 * kick + 0.4 * paintingFlare)));
  u["uEnergy"] = UniformValue::f(f32(intensity + stroke));
  // 4. The fog takes a tint of the palette shift while instruments play.
  if (sources) {
    const Color tint = Color::hsl(f32(paletteShift), 0.55f, 0.14f);
    // The blend starts from the base colour each frame, so the tint never builds up. Without
    // sources the last colour stays.
    u["uFogColor"] = UniformValue::color(Color::hex(FOG_COLOUR).lerp(tint, 0.22f));
  }
  // 5. The plane exactly fills the view at the base distance.
  const double fill = 2 * std::tan(camera->fov * M_PI / 360) * BASE_DISTANCE;
  // The field of view is in degrees, so dividing by 360 yields half the angle in radians. At 90
  // degrees the plane is 2 x 1 x 12 = 24 units high.
  plane_->scale = {f32(fill * camera->aspect), f32(fill), 1};
  // 6. A slow dolly and a gentle drift show the relief as parallax.
  const double push = dollyPush(t, intensity);
  // At intensity 1 the push swings between 0 and 6.6, taking the camera from z 12 to 5.4 and back.
  camera->position = {f32(0.9 * std::sin(0.12 * t) + 0.25 * pulse), f32(0.6 * std::cos(0.1 * t)),
                      f32(BASE_DISTANCE - push)};
  // Aiming comes after the move, so the picture's centre stays in the middle of the view while the
  // camera drifts.
  camera->lookAt({0, 0, 0});
  // 7. Spores rise, sway and wrap.
  gfx::BufferAttribute& pos = *spores_->geometry->attribute("position");
  const double rise = (0.3 + 0.5 * intensity) * dt;
  for (int i = 0; i < pos.count(); ++i) {
    float* p = &pos.data[i * 3];
    p[1] += f32(rise);
    // This adds a velocity, not an offset: summed over time, 0.3 / 0.6 gives a sway of about 0.5
    // units to either side of its middle.
    p[0] += f32(0.3 * std::sin(0.6 * t + sporePhase_[i]) * dt);
    if (p[1] > 6) p[1] = -6;
  }
  // The loop writes straight into the array, so the change has to be flagged for the new positions
  // to be drawn.
  pos.needsUpdate();
  spores_->material->opacity = f32(0.32 + 0.4 * pulse + std::min(0.3, 0.3 * kick + 0.2 * stroke));
}

}  // namespace velqa::worlds

/*
 * Turns a ProgramKey into GLSL text and records where the linked program keeps its uniforms.
 * generateSources joins the prologue, the #defines and a stage body, with three outcomes:
 * depth-only sources, a material's own stages behind a common head, or the standard stages with
 * injections put in. toString gives the key as text, so it has to tell apart all keys whose
 * sources differ. lookUp runs once the program exists, with its GL context current.
 */
#include "gfx/shaders.h"

#include <epoxy/gl.h>

#include <sstream>

namespace velqa::gfx {

using platform::gpu::shaderSource;

namespace {

// The shader files a program is assembled from: the prologue (#version and precision), the
// #defines of the program key, then the stage's body. The standard stages carry
// "//INJECT_..." marker comments where a material's injections go.
constexpr const char* PROLOGUE = "/shaders/gfx/prologue.glsl";
constexpr const char* VERTEX_MAIN = "/shaders/gfx/standard.vert";
constexpr const char* FRAGMENT_MAIN = "/shaders/gfx/standard.frag";
constexpr const char* DEPTH_VERTEX = "/shaders/gfx/depth.vert";
constexpr const char* DEPTH_FRAGMENT = "/shaders/gfx/depth.frag";
// What a custom (MaterialKind::Shader) stage gets in front of its own text: the built-in
// stages' attributes and standard uniforms.
constexpr const char* CUSTOM_VERTEX_HEAD = "/shaders/gfx/custom_head.vert";
constexpr const char* CUSTOM_FRAGMENT_HEAD = "/shaders/gfx/custom_head.frag";

// Replaces the first occurrence only, and leaves the source unchanged when the marker is absent.
// An empty text simply removes the marker.
void replaceMarker(std::string& src, const std::string& marker, const std::string& text) {
  const size_t at = src.find(marker);
  if (at != std::string::npos) src.replace(at, marker.size(), text);
}

}  // namespace

// Each flag prints as one digit in a fixed order, so the flags need no separators; the counts do,
// and the free-form id goes last. One directional and two point lights with id "x" end in
// ":1:2:x". A field added to the key must be added here too, or keys differing only in it would
// share a string.
std::string ProgramKey::toString() const {
  std::ostringstream o;
  o << static_cast<int>(draw) << ':' << static_cast<int>(material) << ':' << map << mapSrgb
    << alphaMap << emissiveMap << emissiveMapSrgb << bumpMap << roughnessMap << vertexColors
    << instanceColor << flatShading << fog << additive << environment << shadows << doubleSided
    << sizeAttenuation << mapPremultiplied << envAmbientCube << envRoughReflection << hemisphere
    << ':' << dirLights << ':' << pointLights << ':' << injectionId;
  return o.str();
}

GeneratedSources generateSources(const ProgramKey& k, const Material& m) {
  std::ostringstream defs;
  // The prologue goes first because GLSL allows nothing but comments and white space before
  // #version.
  defs << shaderSource(PROLOGUE);
  defs << "#define MAX_DIR " << MAX_DIR_LIGHTS << "\n#define MAX_POINT " << MAX_POINT_LIGHTS
       << "\n";
  // A flag that is off leaves its name undefined instead of defining it as 0, so shader code has
  // to test it with #ifdef or defined().
  const auto def = [&](bool on, const char* name) {
    if (on) defs << "#define " << name << "\n";
  };
  const bool instanced = k.draw == DrawKind::Instanced || k.draw == DrawKind::ShadowDepthInstanced;
  def(instanced, "INSTANCED");
  def(k.instanceColor && instanced, "INSTANCE_COLOR");
  // Depth programs leave here with no material features, light counts or injections; nothing in
  // their text comes from `m`.
  if (k.draw == DrawKind::ShadowDepth || k.draw == DrawKind::ShadowDepthInstanced) {
    return {defs.str() + shaderSource(DEPTH_VERTEX), defs.str() + shaderSource(DEPTH_FRAGMENT)};
  }
  def(k.draw == DrawKind::Points, "POINTS");
  def(k.draw == DrawKind::Sprite, "SPRITE");
  def(k.sizeAttenuation, "SIZE_ATTENUATION");
  def(k.map, "USE_MAP");
  def(k.map && k.mapPremultiplied, "MAP_PREMULTIPLIED");
  def(k.hemisphere, "HEMI_LIGHT");
  def(k.environment && k.envAmbientCube, "ENV_AMBIENT_CUBE");
  // Depends on the two flags before it: with envRoughReflection set but envAmbientCube off,
  // neither name is defined.
  def(k.environment && k.envAmbientCube && k.envRoughReflection, "ENV_ROUGH_REFLECTION");
  // The counts are written as given, even when 0, so whoever fills in the key must keep them
  // within MAX_DIR and MAX_POINT.
  defs << "#define NUM_DIR " << k.dirLights << "\n#define NUM_POINT " << k.pointLights << "\n";
  def(k.mapSrgb, "MAP_SRGB");
  def(k.alphaMap, "USE_ALPHAMAP");
  def(k.emissiveMap, "USE_EMISSIVEMAP");
  def(k.emissiveMapSrgb, "EMISSIVEMAP_SRGB");
  def(k.bumpMap, "USE_BUMPMAP");
  def(k.roughnessMap, "USE_ROUGHNESSMAP");
  def(k.vertexColors, "VERTEX_COLORS");
  def(k.flatShading, "FLAT_SHADING");
  def(k.fog, "USE_FOG");
  def(k.additive, "ADDITIVE");
  def(k.environment, "USE_ENV");
  def(k.shadows, "SHADOWS");
  def(k.doubleSided, "DOUBLE_SIDED");
  // Any kind other than Standard or Lambert gets neither LIT_ name.
  def(k.material == MaterialKind::Standard, "LIT_STANDARD");
  def(k.material == MaterialKind::Lambert, "LIT_LAMBERT");
  GeneratedSources s;
  // Custom stages return before the markers are handled, so m.injection has no effect on them.
  // Their text reaches the key only through injectionId, which therefore has to change whenever
  // the text does.
  if (k.material == MaterialKind::Shader) {
    // Custom stages get the same header, attributes and standard uniforms as the built-in ones.
    s.vertex = defs.str() + shaderSource(CUSTOM_VERTEX_HEAD) + m.vertexShader;
    s.fragment = defs.str() + shaderSource(CUSTOM_FRAGMENT_HEAD) + m.fragmentShader;
    return s;
  }
  s.vertex = defs.str() + shaderSource(VERTEX_MAIN);
  s.fragment = defs.str() + shaderSource(FRAGMENT_MAIN);
  replaceMarker(s.vertex, "//INJECT_VERTEX_HEAD", m.injection.vertexHead);
  replaceMarker(s.vertex, "//INJECT_VERTEX_TRANSFORM", m.injection.vertexTransform);
  replaceMarker(s.vertex, "//INJECT_VERTEX_END", m.injection.vertexEnd);
  replaceMarker(s.fragment, "//INJECT_FRAGMENT_HEAD", m.injection.fragmentHead);
  replaceMarker(s.fragment, "//INJECT_FRAGMENT_COLOR", m.injection.fragmentColor);
  return s;
}

// Needs `program` to be set. A uniform the program doesn't use has a negative location, which is
// normal here, as many names exist only under certain #defines.
void ProgramInfo::lookUp() {
  const auto u = [&](const char* name) { return program->uniform(name); };
  const auto ua = [&](const char* name) { return program->uniformArray(name); };
  uModel = u("uModel");
  uView = u("uView");
  uProjection = u("uProjection");
  uNormalMatrix = u("uNormalMatrix");
  uViewToWorld = u("uViewToWorld");
  uColor = u("uColor");
  uOpacity = u("uOpacity");
  uEmissive = u("uEmissive");
  uRoughness = u("uRoughness");
  uMetalness = u("uMetalness");
  uMap = u("uMap");
  uMapPremultiplied = u("uMapPremultiplied");
  uMapTransform = u("uMapTransform");
  uAlphaMap = u("uAlphaMap");
  uEmissiveMap = u("uEmissiveMap");
  uBumpMap = u("uBumpMap");
  uBumpScale = u("uBumpScale");
  uRoughnessMap = u("uRoughnessMap");
  uPointSize = u("uPointSize");
  uPointScale = u("uPointScale");
  uSpriteRotation = u("uSpriteRotation");
  uAmbient = u("uAmbient");
  uHemiSky = u("uHemiSky");
  uHemiGround = u("uHemiGround");
  uHemiUp = u("uHemiUp");
  uDirColor = ua("uDirColor");
  uDirDirection = ua("uDirDirection");
  uPointColor = ua("uPointColor");
  uPointPosition = ua("uPointPosition");
  uPointRange = ua("uPointRange");
  uEnv = u("uEnv");
  uEnvIntensity = u("uEnvIntensity");
  uEnvMaxLod = u("uEnvMaxLod");
  uEnvAmbient = ua("uEnvAmbient");
  uShadowMap = u("uShadowMap");
  uShadowMatrix = u("uShadowMatrix");
  uShadowBias = u("uShadowBias");
  uShadowTexel = u("uShadowTexel");
  uFogColor = u("uFogColor");
  uFogDensity = u("uFogDensity");
  uTime = u("uTime");
  // Samplers sit on fixed units.
  glUseProgram(program->id());
  // glUniform1i writes to the program in use, hence the bind above. The values stay with the
  // program, so once is enough: uEnv reads unit 5 and uShadowMap unit 6. Left alone, samplers
  // would all default to unit 0.
  const auto unit = [&](int loc, int value) {
    if (loc >= 0) glUniform1i(loc, value);
  };
  unit(uMap, UNIT_MAP);
  unit(uAlphaMap, UNIT_ALPHA);
  unit(uEmissiveMap, UNIT_EMISSIVE);
  unit(uBumpMap, UNIT_BUMP);
  unit(uRoughnessMap, UNIT_ROUGHNESS);
  unit(uEnv, UNIT_ENV);
  unit(uShadowMap, UNIT_SHADOW);
  // No program is in use after this call, so a caller that had one bound must bind it again before
  // drawing.
  glUseProgram(0);
}

}  // namespace velqa::gfx

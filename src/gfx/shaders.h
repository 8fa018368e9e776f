// Generation of the scene renderer's shader programs. One program per combination of the
// features a draw needs; the combination is described by a ProgramKey and turned into GLSL ES
// 3.00 sources with #defines. Sources are cached by the platform's program cache, so worlds
// that draw alike share programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gfx/material.h"
#include "platform/gpu/program.h"

namespace velqa::gfx {

enum class DrawKind { Mesh, Instanced, Points, Lines, Sprite, ShadowDepth, ShadowDepthInstanced };

struct ProgramKey {
  DrawKind draw = DrawKind::Mesh;
  MaterialKind material = MaterialKind::Basic;
  bool map = false, mapSrgb = false;
  bool alphaMap = false;
  bool emissiveMap = false, emissiveMapSrgb = false;
  bool bumpMap = false;
  bool roughnessMap = false;
  bool vertexColors = false;
  bool instanceColor = false;
  bool flatShading = false;
  bool fog = false;
  bool additive = false;
  bool environment = false;
  bool shadows = false;  // receives the directional light's shadow
  bool doubleSided = false;
  bool sizeAttenuation = false;
  bool mapPremultiplied = false;
  // The lights a lit program is made for. The light loops are unrolled to exactly these counts,
  // so a scene pays only for the lights it has (a software rasteriser runs every instruction
  // of a loop or branch for every pixel, taken or not).
  int dirLights = 0, pointLights = 0;
  bool hemisphere = false;
  // Diffuse fill from the environment's six-axis average instead of a cube-map lookup.
  bool envAmbientCube = false;
  // Rough surfaces take their reflection from the same six-axis average, looked up along the
  // reflected ray: their prefiltered level is nearly that blurry anyway.
  bool envRoughReflection = false;
  std::string injectionId;  // identifies the injection / custom source text
  std::string toString() const;
};

struct GeneratedSources {
  std::string vertex, fragment;
};
// Assembles a program's sources from the shader files under /shaders/gfx/ in the asset bundle;
// throws std::runtime_error naming the file when one is missing.
GeneratedSources generateSources(const ProgramKey& key, const Material& material);

// Uniform locations of a generated program, looked up once.
struct ProgramInfo {
  std::shared_ptr<platform::gpu::Program> program;
  int uModel = -1, uView = -1, uProjection = -1, uNormalMatrix = -1, uViewToWorld = -1;
  int uColor = -1, uOpacity = -1, uEmissive = -1, uRoughness = -1, uMetalness = -1;
  int uMap = -1, uMapPremultiplied = -1, uMapTransform = -1, uAlphaMap = -1, uEmissiveMap = -1;
  int uBumpMap = -1, uBumpScale = -1, uRoughnessMap = -1;
  int uPointSize = -1, uPointScale = -1, uSpriteRotation = -1;
  int uAmbient = -1, uHemiSky = -1, uHemiGround = -1, uHemiUp = -1;
  int uDirColor = -1, uDirDirection = -1;
  int uPointColor = -1, uPointPosition = -1, uPointRange = -1;
  int uEnv = -1, uEnvIntensity = -1, uEnvMaxLod = -1, uEnvAmbient = -1;
  int uShadowMap = -1, uShadowMatrix = -1, uShadowBias = -1, uShadowTexel = -1;
  int uFogColor = -1, uFogDensity = -1;
  int uTime = -1;
  // The frame whose camera, light and fog uniforms the program holds.
  uint64_t frame = 0;
  void lookUp();
};

inline constexpr int MAX_DIR_LIGHTS = 4;
inline constexpr int MAX_POINT_LIGHTS = 8;

// Texture units the generated programs use.
enum TextureUnit : int {
  UNIT_MAP = 0,
  UNIT_ALPHA = 1,
  UNIT_EMISSIVE = 2,
  UNIT_BUMP = 3,
  UNIT_ROUGHNESS = 4,
  UNIT_ENV = 5,
  UNIT_SHADOW = 6,
  UNIT_CUSTOM_FIRST = 7,
};

}  // namespace velqa::gfx

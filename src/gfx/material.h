// Materials: how a surface is shaded. One record covers every kind; the renderer builds one
// shader program per combination of features in use (maps, vertex colours, instancing, fog,
// flat shading, lights) and caches it.
//
// Kinds:
//  - Standard: physically based metallic-roughness shading with image-based lighting.
//  - Lambert: diffuse only.
//  - Basic: unlit colour (also what lines use).
//  - Sprite: unlit, for camera-facing sprites.
//  - Points: unlit point sprites, screen-size or distance-attenuated.
//  - Shader: custom GLSL ES 3.00 stages with the renderer's standard inputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gfx/math.h"
#include "gfx/texture.h"

namespace velqa::gfx {

enum class MaterialKind { Standard, Lambert, Basic, Sprite, Points, Shader };
enum class Side { Front, Back, Double };
enum class Blending { Normal, Additive };

// GLSL injected into the generated shader of a physically based material before it compiles.
// `vertexHead` / `fragmentHead` go after the declarations; `vertexTransform` runs first in the
// vertex stage and may change `transformed` (the object-space position) and `objectNormal`;
// `vertexEnd` runs last (it may change vUv, vColor); `fragmentColor` may change `color` and
// `alpha` (linear light, before fog).
struct ShaderInjection {
  std::string vertexHead, vertexTransform, vertexEnd, fragmentHead, fragmentColor;
  bool empty() const {
    return vertexHead.empty() && vertexTransform.empty() && vertexEnd.empty() &&
           fragmentHead.empty() && fragmentColor.empty();
  }
  std::string id() const {
    return vertexHead + "\x1f" + vertexTransform + "\x1f" + vertexEnd + "\x1f" + fragmentHead +
           "\x1f" + fragmentColor;
  }
};

// A uniform value for custom shaders and injections.
struct UniformValue {
  int size = 1;  // 1..4 floats, or 16 for a matrix
  float v[16] = {};
  static UniformValue f(float x) {
    UniformValue u;
    u.v[0] = x;
    return u;
  }
  static UniformValue vec3(const Vec3& p) {
    UniformValue u;
    u.size = 3;
    u.v[0] = p.x;
    u.v[1] = p.y;
    u.v[2] = p.z;
    return u;
  }
  static UniformValue color(const Color& c) { return vec3({c.r, c.g, c.b}); }
};

class Material {
 public:
  explicit Material(MaterialKind k = MaterialKind::Basic) : kind(k) {}

  MaterialKind kind;
  std::string name;

  // Every kind.
  Color color{1, 1, 1};
  float opacity = 1;
  bool transparent = false;
  Blending blending = Blending::Normal;
  bool depthWrite = true;
  bool depthTest = true;
  Side side = Side::Front;
  bool vertexColors = false;
  bool fog = true;
  bool wireframe = false;
  bool visible = true;
  // A wet or glassy surface that shows `mirrored` materials drawn over it; opaque only.
  bool mirrorSurface = false;
  // Drawn only where a mirror surface is the nearest opaque surface, whatever the depth (a
  // reflection placed below the mirror).
  bool mirrored = false;
  TexturePtr map;       // colour map (sRGB when its texture says so)
  TexturePtr alphaMap;  // green channel scales opacity

  // Standard and Lambert.
  float roughness = 1;
  float metalness = 0;
  Color emissive{0, 0, 0};
  float emissiveIntensity = 1;
  TexturePtr emissiveMap;
  TexturePtr bumpMap;
  float bumpScale = 1;
  TexturePtr roughnessMap;  // green channel scales roughness
  bool flatShading = false;
  float envMapIntensity = 1;

  // Sprite.
  float rotation = 0;
  // Points: size in pixels, or in world units seen at distance 1 when attenuated.
  float size = 1;
  bool sizeAttenuation = true;

  // Shader kind: complete vertex and fragment stages (GLSL ES 3.00 bodies; the renderer adds
  // the version line, precision, standard inputs and uniforms), and custom uniforms.
  std::string vertexShader, fragmentShader;
  std::map<std::string, UniformValue> uniforms;
  // Shader kind: sampler uniforms by name, bound to texture units of their own.
  std::map<std::string, TexturePtr> textures;
  // Standard kind: GLSL injected before compiling.
  ShaderInjection injection;

  // Render in the transparent pass (sorted back to front) rather than the opaque pass.
  bool isTransparent() const {
    return transparent || opacity < 1 || blending == Blending::Additive;
  }

  // Releases the GPU copies of this material's textures that are not shared.
  void disposeTextures();
  // Every texture-valued property, in a fixed order.
  std::vector<TexturePtr*> textureSlots();

  static std::shared_ptr<Material> standard(const Color& color, float roughness = 1,
                                            float metalness = 0);
  static std::shared_ptr<Material> lambert(const Color& color);
  static std::shared_ptr<Material> basic(const Color& color, float opacity = 1);
  static std::shared_ptr<Material> sprite(const TexturePtr& map, const Color& color,
                                          float opacity = 1,
                                          Blending blending = Blending::Additive);
  static std::shared_ptr<Material> points(const Color& color, float size, bool sizeAttenuation);
};

using MaterialPtr = std::shared_ptr<Material>;

}  // namespace velqa::gfx

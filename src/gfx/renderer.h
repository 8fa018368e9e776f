// The scene renderer: draws a scene graph seen by a perspective camera into a linear
// half-float target (with depth), ready for the post chain. Opaque objects are drawn first
// (grouped by program, front to back), then transparent ones back to front. A directional
// light that casts shadows gets a depth map filtered by percentage-closer sampling.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gfx/scene.h"
#include "gfx/shaders.h"

namespace velqa::gfx {

// Which program family draws an object of this kind.
DrawKind drawKindOf(ObjectKind kind);

// Whether the current GL context rasterises on the CPU (Mesa's llvmpipe and the like), where
// multisampling costs more than it gives.
bool isSoftwareRenderer();

// The linear colour and depth a scene is drawn into. With samples > 1 drawing goes to
// multisampled buffers that resolve() copies into the textures.
class SceneTarget {
 public:
  SceneTarget() = default;
  ~SceneTarget();
  SceneTarget(const SceneTarget&) = delete;
  SceneTarget& operator=(const SceneTarget&) = delete;

  // (Re)allocates when the size or sample count differs. Throws std::runtime_error when the
  // framebuffer cannot be completed.
  void resize(int width, int height, int samples = 1);
  void bindForDrawing() const;
  void resolve() const;
  void dispose();

  int width() const { return width_; }
  int height() const { return height_; }
  int samples() const { return samples_; }
  unsigned colorTexture() const { return color_; }
  unsigned depthTexture() const { return depth_; }
  unsigned framebuffer() const { return fbo_; }

 private:
  int width_ = 0, height_ = 0, samples_ = 1;
  unsigned color_ = 0, depth_ = 0, fbo_ = 0;
  unsigned msFbo_ = 0, msColor_ = 0, msDepth_ = 0;
};

struct RenderStats {
  int drawCalls = 0;
  int triangles = 0;
  int points = 0;
  int lines = 0;
  int culled = 0;
};

class Renderer {
 public:
  // Needs a current GL context; throws std::runtime_error without one.
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Shadow maps for directional lights that cast shadows.
  bool shadowsEnabled = true;

  void render(Scene& scene, PerspectiveCamera& camera, SceneTarget& target);
  // Builds every program the scene's objects need and paints or uploads their textures, so the
  // first frame does not stall. Returns how many programs the renderer holds.
  int compile(Scene& scene, PerspectiveCamera& camera);
  // The same work cut into steps (one program or one texture each), for spreading over frames.
  std::vector<std::function<void()>> preparationSteps(Scene& scene, PerspectiveCamera& camera);
  // Gives back every GL object the renderer made itself (programs, shadow map, wireframe
  // indices). Scene resources are released through their own dispose().
  void dispose();
  bool disposed() const { return disposed_; }

  const RenderStats& stats() const { return stats_; }
  size_t programCount() const { return programs_.size(); }

 private:
  struct Item {
    Drawable* object;
    Material* material;
    DrawKind draw;
    float viewZ;
    ProgramInfo* program;
  };
  struct FrameLights;
  struct WireIndex {
    unsigned buffer = 0;
    int count = 0;
    uint32_t version = 0;
  };

  // The visible lights a frame gathers, capped as the programs take them, and the first
  // visible directional light that casts a shadow (none while shadows are off): whether a
  // shadow map is drawn and how many lights there are both decide the programs.
  struct LightCounts {
    int dir = 0, point = 0;
    bool hemisphere = false;
    DirectionalLight* shadowLight = nullptr;
  };
  LightCounts scanLights(Scene& scene) const;
  ProgramKey keyFor(const Drawable& obj, const Material& m, DrawKind draw, const Scene& scene,
                    bool shadowsOn) const;
  ProgramInfo* programFor(const ProgramKey& key, const Material& m);
  void collect(Scene& scene, PerspectiveCamera& camera, bool shadowsOn, bool cull);
  void renderShadows(Scene& scene, FrameLights& lights);
  void drawItem(const Item& item, const Scene& scene, const FrameLights& lights,
                PerspectiveCamera& camera, const SceneTarget& target);
  void drawBackground(Scene& scene);
  void applyMaterialState(const Material& m);
  unsigned wireframeIndex(Geometry& g, int& count);

  std::map<std::string, ProgramInfo> programs_;
  std::vector<Item> opaque_, transparent_;
  std::vector<Light*> lights_;
  LightCounts lightCounts_;
  std::map<uint64_t, WireIndex> wire_;
  unsigned shadowTexture_ = 0, shadowFbo_ = 0;
  int shadowSize_ = 0;
  std::shared_ptr<platform::gpu::Program> backgroundProgram_;
  std::unique_ptr<platform::gpu::FullscreenTriangle> triangle_;
  RenderStats stats_;
  uint64_t frame_ = 0;
  Mat4 view_, projection_;
  bool disposed_ = false;
};

}  // namespace velqa::gfx

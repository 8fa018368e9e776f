// The post-processing chain that finishes a 3D frame: the scene render pass into linear
// half-float, optional ambient occlusion from the depth buffer, a five-level bloom, then
// exposure, ACES filmic tone mapping, sRGB encoding and an optional colour grade into the
// output framebuffer.
//
// The final steps share one full-screen pass: bloom is added, the frame tone mapped and
// encoded, and graded in the same shader, so the chain costs one scene pass, the bloom
// pyramid (from a quarter of the resolution down) and one output pass.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gfx/math.h"
#include "gfx/renderer.h"
#include "platform/gpu/program.h"

namespace velqa::gfx {

struct BloomSettings {
  float strength = 0.6f;
  float radius = 0.5f;
  float threshold = 0.35f;
};

struct GradeSettings {
  float contrast = 1.12f;
  float saturation = 1.18f;
  float vignette = 0.6f;
  float lift = 0;
  Color tint{1, 1, 1};
};

struct AoSettings {
  float radius = 1.2f;  // world units around each pixel
  float intensity = 1.0f;
  int samples = 12;
};

// The weight of bloom level i (0..4) for a given radius: the level weights 1.0, 0.8, 0.6,
// 0.4, 0.2, each mixed toward (1.2 - w) by the radius.
float bloomLevelWeight(int level, float radius);
// Kernel radius in taps of bloom level i: 3, 5, 7, 9, 11.
int bloomKernelRadius(int level);
// The ACES filmic curve used for tone mapping (input already multiplied by the exposure).
Vec3 acesFilmic(const Vec3& c);
// What the output pass makes of a linear colour without bloom or grade: exposure, ACES filmic
// and sRGB encoding, in 0..1.
Vec3 displayColour(const Vec3& linear, float exposure);
// The colour grade applied to one pixel in display space, at texture position (u, v).
Vec3 applyGrade(const Vec3& c, const GradeSettings& g, float u, float v);

class PostChain {
 public:
  // Needs a current GL context. Throws std::runtime_error when a program cannot be built.
  PostChain(int width, int height);
  ~PostChain();
  PostChain(const PostChain&) = delete;
  PostChain& operator=(const PostChain&) = delete;

  // Resizes the scene target and every pass.
  void setSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  // Passes. Ambient occlusion and the grade are absent until enabled.
  BloomSettings bloom;
  bool bloomEnabled = true;
  std::optional<AoSettings> ao;
  std::optional<GradeSettings> grade;
  float exposure = 1;
  int samples = 1;  // multisampling of the scene pass

  // Renders the scene through every pass into `outFbo` (size width x height).
  void render(Renderer& renderer, Scene& scene, PerspectiveCamera& camera, unsigned outFbo);
  SceneTarget& sceneTarget() { return scene_; }
  void dispose();

 private:
  struct Level {
    platform::gpu::RenderTarget* a;
    platform::gpu::RenderTarget* b;
  };
  void renderBloom();
  // The output pass compiled for the passes in use, built on first need.
  std::shared_ptr<platform::gpu::Program>& finalProgram(bool useAo, bool useBloom, bool useGrade);
  void renderAo(PerspectiveCamera& camera);
  void ensureTargets();

  int width_, height_;
  SceneTarget scene_;
  std::vector<std::unique_ptr<platform::gpu::RenderTarget>> bloomA_, bloomB_;
  std::unique_ptr<platform::gpu::RenderTarget> aoTarget_;
  std::shared_ptr<platform::gpu::Program> bright_, combine_, ao_;
  std::vector<std::shared_ptr<platform::gpu::Program>> blur_;  // one per level
  std::shared_ptr<platform::gpu::Program> final_[8];
  std::unique_ptr<platform::gpu::FullscreenTriangle> tri_;
  bool disposed_ = false;
};

}  // namespace velqa::gfx

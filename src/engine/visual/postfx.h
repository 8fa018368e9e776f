// The finishing stage: bloom from a quarter-resolution bright pass and a separable blur, then
// a composite with chromatic aberration that kicks on hits, exposure breathing, a soft
// highlight roll-off, a vignette and film grain. A small probe of each frame feeds the
// automatic exposure and the flash guard (engine/visual/exposure.h), whose gain the composite
// applies. Also the performance governor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/visual/exposure.h"
#include "platform/gpu/program.h"

namespace velqa::visual {

struct PostParams {
  double time = 0;
  double intensity = 0;
  double pulse = 0;
  std::optional<double> threshold;   // 0.45
  std::optional<double> bloom;       // 0.85
  std::optional<double> vignette;    // 0.42
  std::optional<double> grain;       // 0.05
  std::optional<double> aberration;  // 1.6 px
  // Exposure lift on top of the exposure breathing (the host passes the mode's beat lift
  // times the hit pulse).
  double lift = 0;
  // The frame time, for the flash guard's and the automatic exposure's rates.
  double dt = 1.0 / 60;
};

// The aberration's displacement is capped at this many pixels at rest, twice that on a full
// hit: a larger split turns small bright points near the edges (stars, windows) into separate
// red, green and blue dots.
inline constexpr double ABERRATION_CAP_PX = 0.7;
// The composite's vertex grid: its smooth terms (vignette, aberration offset) are computed
// per vertex, about 40 pixels apart on a 720p frame.
inline constexpr int COMPOSITE_GRID_COLUMNS = 32;
inline constexpr int COMPOSITE_GRID_ROWS = 18;
// The probe's grid of cells.
inline constexpr int PROBE_COLUMNS = 48;
inline constexpr int PROBE_ROWS = 27;

struct ResolvedPostParams {
  double time, intensity, pulse, threshold, bloom, vignette, grain, aberration;
};
ResolvedPostParams resolvePostParams(const PostParams& p);

class PostFX {
 public:
  // Builds the three passes. Throws std::runtime_error with "PostFX: WebGL unavailable",
  // "PostFX bright: <log>", "PostFX blur: <log>", "PostFX composite: <log>",
  // "PostFX: program link failed", "PostFX: texture alloc failed" or "PostFX: fbo alloc failed".
  PostFX();
  ~PostFX();
  PostFX(const PostFX&) = delete;
  PostFX& operator=(const PostFX&) = delete;

  // Draws `source` finished into framebuffer `outFbo` (0: the window) at w x h.
  void render(const platform::gpu::RenderTarget& source, unsigned outFbo, int w, int h,
              const PostParams& params);
  void dispose();
  // The automatic exposure and the flash guard (both on unless switched off here).
  void setExposureOptions(const ExposureOptions& o) { exposure_.setOptions(o); }
  const ExposureControl& exposure() const { return exposure_; }
  // Size of the bloom targets (for tests).
  int bloomWidth() const { return ping_ ? ping_->width() : 0; }
  int bloomHeight() const { return ping_ ? ping_->height() : 0; }

 private:
  double probe(const platform::gpu::RenderTarget& source, double bloomGain, double base, double dt);

  std::shared_ptr<platform::gpu::Program> bright_, blur_, composite_, probe_;
  std::unique_ptr<platform::gpu::FullscreenTriangle> tri_;
  std::unique_ptr<platform::gpu::ScreenGrid> grid_;
  std::unique_ptr<platform::gpu::RenderTarget> ping_, pong_, probeTarget_;
  ExposureControl exposure_;
  std::vector<std::uint8_t> probePixels_;
  std::vector<ProbeCell> cells_;
  double resolvedVignette_ = 0.42;
};

struct PerfGovernorOptions {
  double floor = 0.6;
  double start = 1;
  double lowFps = 50;
  double highFps = 57;
  double warmupSec = 2.5;
  double intervalSec = 0.5;
  double dropStep = 0.08;
  double riseStep = 0.04;
};

class PerfGovernor {
 public:
  explicit PerfGovernor(PerfGovernorOptions options = {});
  // One frame's real elapsed time (never a capped step); returns the render-resolution factor.
  double tick(double realDtSec);
  double quality() const { return quality_; }
  double fps() const { return fps_; }

 private:
  PerfGovernorOptions o_;
  double quality_;
  double fps_ = 0;
  double elapsed_ = 0, acc_ = 0;
  int frames_ = 0;
};

}  // namespace velqa::visual

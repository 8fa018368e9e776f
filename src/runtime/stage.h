// What the frame loops put on screen: the performance governor, the surface size, the
// sensitivity gain and the visual host, driven by the loop's decision for each refresh.
#pragma once

#include <memory>
#include <string>

#include "engine/visual/postfx.h"
#include "engine/visual/visual_host.h"
#include "runtime/frame_loop.h"

namespace velqa::runtime {

// The slider's gain on the render intensity and density: 0.2x at 0.1, 1x at 0.55, 1.7x at 0.9.
double sensitivityGain(double sensitivity);
void applySensitivity(visual::DirectorState& dir, double sensitivity);

// The mode factory of the player: the built-in families, and the 3D family routed to the
// world renderer (reported as unavailable until a 3D renderer is registered for it).
std::unique_ptr<visual::VisualMode> playerModeFactory(const visual::World& world);

struct StageOptions {
  bool governor = true;       // false: always full resolution ("velqa.adapt" = "0", renders)
  double sensitivity = 0.55;  // 0.1..0.9
  visual::PerfGovernorOptions governorOptions;  // see governorForRenderer
  // The flash guard and the automatic exposure of the post stage.
  bool flashGuard = true;
  bool autoExposure = true;
  // The longest simulation step one refresh takes. The window keeps 0.05 s so that a stall
  // does not jump the worlds ahead; a render on a fixed clock passes its frame time (up to
  // 0.1 s, the longest step the worlds' smoothers take), so that a slow frame rate still shows
  // the music's own time.
  double maxStepSec = 0.05;
};

// The governor for the current GL renderer and display refresh. A GPU keeps the defaults. A
// software rasteriser cannot hold the display rate at 60 % resolution, so it may go down to
// 25 %, and it aims at the display rate itself (95 to 99 % of it): the default band of 50 to
// 57 fps would settle a few frames short of every refresh for good, and a frame that misses
// its refresh is a visible stutter.
visual::PerfGovernorOptions governorForRenderer(const std::string& renderer, double refreshHz);

// The world families are registered before a stage is made (each executable does it at start);
// a world whose family is missing shows as unavailable.
class Stage {
 public:
  // `outputFbo`: where finished frames go (0 for the window's back buffer).
  Stage(unsigned outputFbo, StageOptions options = {});
  ~Stage();

  // One refresh. `realDt` is the real time since the previous refresh (fed to the governor);
  // the simulation step is min(maxStepSec, realDt). `outW` x `outH` is the output's size in pixels.
  void present(const LoopStep& step, double realDt, int outW, int outH);

  visual::VisualHost& host() { return *host_; }
  double quality() const { return quality_; }
  void setSensitivity(double s) { options_.sensitivity = s; }
  // Errors reported by the host, for the caller's log and for tests.
  int errorCount() const { return errors_; }

 private:
  unsigned outputFbo_;
  StageOptions options_;
  std::unique_ptr<visual::PerfGovernor> governor_;
  std::unique_ptr<visual::VisualHost> host_;
  std::unique_ptr<platform::gpu::RenderTarget> scaled_;
  double quality_ = 1;
  int errors_ = 0;
};

}  // namespace velqa::runtime

// What the TV puts on screen: a visual host with frozen outgoing worlds and a timing wrapper
// around its mode factory, the TV's governor (or a pinned quality), the longest-side cap and
// an optional bypass of the outer post chain.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/visual/postfx.h"
#include "engine/visual/visual_host.h"
#include "platform/gpu/program.h"
#include "runtime/frame_loop.h"
#include "tv/render_policy.h"

namespace velqa::tv {

visual::PerfGovernorOptions tvGovernorOptions();

class TvStage {
 public:
  // `outputFbo`: where finished frames go (0: the window's back buffer).
  TvStage(const TvOptions& options, std::function<void(const std::string&)> log,
          unsigned outputFbo = 0);
  ~TvStage();

  // One rendered refresh into the output of `outW` x `outH` pixels.
  void present(const runtime::LoopStep& step, double realDt, int outW, int outH);
  bool awaitingBuild() const { return host_->awaitingBuild(); }
  double quality() const { return quality_; }
  RenderSize renderSize() const { return size_; }
  void pinQuality(std::optional<double> q) { pinned_ = q; }
  // Milliseconds the last present spent in the host's update and in rendering.
  double updateMs() const { return updateMs_; }
  double renderMs() const { return renderMs_; }

 private:
  TvOptions options_;
  unsigned outputFbo_;
  std::function<void(const std::string&)> log_;
  visual::PerfGovernor governor_;
  std::optional<double> pinned_;
  std::unique_ptr<visual::VisualHost> host_;
  std::unique_ptr<platform::gpu::RenderTarget> scaled_;
  double quality_ = TV_GOVERNOR_START;
  double updateMs_ = 0, renderMs_ = 0;
  RenderSize size_;
};

}  // namespace velqa::tv

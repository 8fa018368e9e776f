/*
 * Turns the loop's decision for a refresh into a picture in the output framebuffer. Each present()
 * asks the governor for a quality factor, sizes the drawing by it, applies the sensitivity gain to
 * a copy of the director state, and runs the visual host. Below full size the host draws into an
 * intermediate target that is then stretched over the output.
 */
#include "runtime/stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/analysis/numeric.h"
#include "ota/client.h"

namespace velqa::runtime {

double sensitivityGain(double sensitivity) {
  // The clamp cuts in below 0.15 and above 0.95: at 0.1 the line gives 0.1, which is raised to
  // 0.2.
  return clampRange(1 + (sensitivity - 0.55) * 2, 0.2, 1.8);
}

void applySensitivity(visual::DirectorState& dir, double sensitivity) {
  const double sg = sensitivityGain(sensitivity);
  // Capped at 1 after the gain: 0.8 at sensitivity 0.9 is 0.8 · 1.7 = 1.36, so 1.
  dir.render.intensity = std::min(1.0, dir.render.intensity * sg);
  dir.render.density = std::min(1.0, dir.render.density * sg);
}

std::unique_ptr<visual::VisualMode> playerModeFactory(const visual::World& world) {
  if (world.mode == "three" && !visual::hasVisualFactory("three")) {
    return visual::makeUnavailableMode(
        "three", "no 3D renderer for '" + world.threeId.value_or("default") + "' in this build");
  }
  return ota::otaModeFactory(world);
}

visual::PerfGovernorOptions governorForRenderer(const std::string& renderer, double refreshHz) {
  visual::PerfGovernorOptions o;
  for (const char* soft : {"llvmpipe", "softpipe", "SwiftShader", "Software Rasterizer"}) {
    if (renderer.find(soft) == std::string::npos) continue;
    // A NaN, infinite or under 30 Hz refresh counts as 60, giving a band of 57 to 59.4 fps.
    const double hz = std::isfinite(refreshHz) && refreshHz >= 30 ? refreshHz : 60;
    o.floor = 0.25;
    o.lowFps = 0.95 * hz;
    o.highFps = 0.99 * hz;
    break;
  }
  return o;
}

Stage::Stage(unsigned outputFbo, StageOptions options) : outputFbo_(outputFbo), options_(options) {
  if (options_.governor) {
    governor_ = std::make_unique<visual::PerfGovernor>(options_.governorOptions);
  }
  visual::VisualHostOptions ho;
  ho.modeFactory = playerModeFactory;
  ho.exposure.flashGuard = options_.flashGuard;
  ho.exposure.autoExposure = options_.autoExposure;
  ho.onModeError = [this](const std::string& key, const std::string& err) {
    ++errors_;
    std::fprintf(stderr, "[velqa] renderer '%s' failed, using fallback: %s\n", key.c_str(),
                 err.c_str());
  };
  host_ = std::make_unique<visual::VisualHost>(std::move(ho));
  host_->attach(outputFbo_);
}

Stage::~Stage() {
  // The host goes first, since its output may still be the scaled target's framebuffer; default
  // member destruction would free that target before the host.
  host_->dispose();
  scaled_.reset();
}

void Stage::present(const LoopStep& step, double realDt, int outW, int outH) {
  quality_ = governor_ ? governor_->tick(realDt) : 1.0;
  const int w = std::max(1, static_cast<int>(std::floor(outW * quality_)));
  const int h = std::max(1, static_cast<int>(std::floor(outH * quality_)));
  // The governor gets the raw time; only the simulation step is held to 0..maxStepSec.
  const double dt = std::min(options_.maxStepSec, std::max(0.0, realDt));

  visual::DirectorState dir = step.state;
  applySensitivity(dir, options_.sensitivity);

  // Below full quality the picture is drawn small and scaled up into the output.
  const bool scaled = w != outW || h != outH;
  if (scaled) {
    if (!scaled_) scaled_ = std::make_unique<platform::gpu::RenderTarget>(w, h);
    scaled_->resize(w, h);
    host_->setOutput(scaled_->framebuffer());
  } else {
    scaled_.reset();
    host_->setOutput(outputFbo_);
  }
  // The output must be set by now. At quality 0.6, a 1920x1080 output is drawn at 1152x648.
  host_->update(step.frame, dir, dt, step.frame.timeSec, w, h);
  host_->render();
  if (scaled) {
    platform::gpu::blitScaled(scaled_->framebuffer(), w, h, outputFbo_, outW, outH);
  }
}

}  // namespace velqa::runtime

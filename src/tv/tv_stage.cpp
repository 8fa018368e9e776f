/*
 * Draws the TV's picture: each refresh settles a quality, turns it into a render size, and has the
 * visual host update and render at that size. When the size equals the output the host draws
 * straight into it; otherwise it draws into an intermediate target that is then stretched over the
 * output. The worlds the host asks for come from the player's factory wrapped in a timing layer,
 * which passes calls through and logs slow phases. The log callback is copied into those wrappers,
 * so they do not depend on the stage object.
 */
#include "tv/tv_stage.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/gpu/program.h"
#include "runtime/stage.h"

namespace velqa::tv {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Times a mode's attach, dispose and first render; a phase above 60 ms is logged with the
// world's id.
class TimedMode : public visual::VisualMode {
 public:
  TimedMode(std::unique_ptr<visual::VisualMode> inner, std::string worldId,
            std::function<void(const std::string&)> log)
      : inner_(std::move(inner)), worldId_(std::move(worldId)), log_(std::move(log)) {}
  std::string id() const override { return inner_->id(); }
  void attach(visual::Canvas& canvas) override {
    const auto t = Clock::now();
    inner_->attach(canvas);
    report("attach", msSince(t));
  }
  void update(const visual::ModeInput& input) override { inner_->update(input); }
  void render() override {
    const auto t = Clock::now();
    inner_->render();
    // Only the first render is reported; the flag keeps later slow frames out of the log.
    if (!rendered_) {
      rendered_ = true;
      report("first-render", msSince(t));
    }
  }
  void dispose() override {
    const auto t = Clock::now();
    inner_->dispose();
    report("DISPOSE", msSince(t));
  }
  bool isReady() const override { return inner_->isReady(); }
  double beatLift() const override { return inner_->beatLift(); }
  bool hasAttachChunked() const override { return inner_->hasAttachChunked(); }
  bool attachChunked(visual::Canvas& canvas, double budgetMs) override {
    const auto t = Clock::now();
    const bool done = inner_->attachChunked(canvas, budgetMs);
    // A chunked attach is spread over several calls, so their times are summed and judged once at
    // the end. With the 60 ms limit, ten slices of 8 ms are logged as one attach of 80 ms, though
    // no slice is slow by itself.
    building_ += msSince(t);
    if (done) report("attach", building_);
    return done;
  }
  bool hasDisposeChunked() const override { return inner_->hasDisposeChunked(); }
  bool disposeChunked(double budgetMs) override {
    const auto t = Clock::now();
    const bool done = inner_->disposeChunked(budgetMs);
    tearing_ += msSince(t);
    if (done) report("DISPOSE", tearing_);
    return done;
  }

 private:
  void report(const char* phase, double ms) {
    // The limit is tested on the unrounded time, so 60.4 ms is logged and reads "60 ms".
    if (ms <= PHASE_LOG_MS || !log_) return;
    log_(std::string("[velqa\u00b7tv] ") + phase + " " + worldId_ + " " +
         std::to_string(std::lround(ms)) + " ms");
  }
  std::unique_ptr<visual::VisualMode> inner_;
  std::string worldId_;
  std::function<void(const std::string&)> log_;
  bool rendered_ = false;
  double building_ = 0, tearing_ = 0;
};

}  // namespace

visual::PerfGovernorOptions tvGovernorOptions() {
  visual::PerfGovernorOptions o;
  o.start = TV_GOVERNOR_START;
  o.lowFps = TV_GOVERNOR_LOW_FPS;
  o.highFps = TV_GOVERNOR_HIGH_FPS;
  o.floor = TV_GOVERNOR_FLOOR;
  o.warmupSec = TV_GOVERNOR_WARMUP_SEC;
  o.riseStep = TV_GOVERNOR_RISE;
  return o;
}

TvStage::TvStage(const TvOptions& options, std::function<void(const std::string&)> log,
                 unsigned outputFbo)
    : options_(options),
      outputFbo_(outputFbo),
      log_(std::move(log)),
      governor_(tvGovernorOptions()),
      pinned_(options.quality) {
  visual::VisualHostOptions ho;
  ho.freezeOutgoing = true;
  ho.modeFactory = [log = log_](const visual::World& world) -> std::unique_ptr<visual::VisualMode> {
    // A null mode is handed back unwrapped, so the host sees the null itself and not a wrapper
    // around nothing.
    auto inner = runtime::playerModeFactory(world);
    if (!inner) return inner;
    // The log names the world by its threeId, then its shaderId, and falls back to the mode's own
    // id when it has neither.
    const std::string id = world.threeId    ? *world.threeId
                           : world.shaderId ? *world.shaderId
                                            : inner->id();
    return std::make_unique<TimedMode>(std::move(inner), id, log);
  };
  ho.onModeError = [log = log_](const std::string& key, const std::string& err) {
    if (key == "postfx") return;  // the bypass below
    if (log) log("[velqa\u00b7tv] renderer " + key + " failed, using fallback: " + err);
  };
  if (!options_.postfx) {
    if (log_) log_("[velqa\u00b7tv] postfx bypass ON (postfx=0)");
    // Without a post stage the host copies the scene canvas straight to the output.
    ho.postfxFactory = []() -> std::unique_ptr<visual::PostStage> {
      throw std::runtime_error("bypassed");
    };
  }
  host_ = std::make_unique<visual::VisualHost>(std::move(ho));
  host_->attach(outputFbo_);
}

TvStage::~TvStage() {
  // The host may still have the scaled target's framebuffer as its output, so it is disposed
  // first. Left to the members' own destruction, which runs in reverse order of declaration, the
  // target would go before the host.
  host_->dispose();
  scaled_.reset();
}

void TvStage::present(const runtime::LoopStep& step, double realDt, int outW, int outH) {
  // The governor sees real time, never the capped step.
  const double governed = governor_.tick(realDt);
  // A pinned quality replaces the governor's value, but the governor has been ticked anyway, so
  // unpinning continues from a current value.
  quality_ = pinned_ ? *pinned_ : governed;
  size_ = tvRenderSize(outW, outH, quality_, options_.longestSide);
  // Negative time becomes 0 and a long stall is cut to MAX_SIM_DT, so the animation neither runs
  // backwards nor leaps.
  const double dt = std::min(MAX_SIM_DT, std::max(0.0, realDt));
  const bool scaled = size_.width != outW || size_.height != outH;
  if (scaled) {
    if (!scaled_)
      scaled_ = std::make_unique<platform::gpu::RenderTarget>(size_.width, size_.height);
    // Runs on every scaled refresh, because the quality or the window may have changed the size
    // since the last one.
    scaled_->resize(size_.width, size_.height);
    host_->setOutput(scaled_->framebuffer());
  } else {
    scaled_.reset();
    host_->setOutput(outputFbo_);
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  host_->update(step.frame, step.state, dt, step.frame.timeSec, size_.width, size_.height);
  const auto t1 = Clock::now();
  host_->render();
  if (scaled)
    platform::gpu::blitScaled(scaled_->framebuffer(), size_.width, size_.height, outputFbo_, outW,
                              outH);
  // The update time covers the host's update alone; the render time also includes the stretch to
  // the output. Both measure how long the calls took, and the GPU may finish the drawing later.
  updateMs_ = std::chrono::duration<double, std::milli>(t1 - t0).count();
  renderMs_ = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
}

}  // namespace velqa::tv

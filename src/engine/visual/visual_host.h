// The visual host: turns a MusicalFrame and a DirectorState into a finished picture once per
// display refresh. It keeps one mode per mode key, builds prewarm worlds a few milliseconds
// per frame, retires unused modes with amortised teardown, composites cross-fades on a scene
// canvas and finishes the picture through the post stage.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/visual/postfx.h"
#include "engine/visual/visual_mode.h"
#include "platform/gpu/canvas2d.h"

namespace velqa::visual {

inline constexpr double BUILD_BUDGET_MS = 4;
inline constexpr double RETIRE_BUDGET_MS = 3;
inline constexpr size_t MAX_RETIRING = 2;
inline constexpr int MAX_DRAIN_CALLS = 10000;

// The post stage: renders the scene canvas into the output. Throws from its factory on
// failure, which selects a plain copy instead.
class PostStage {
 public:
  virtual ~PostStage() = default;
  virtual void render(const Canvas& scene, unsigned outFbo, int w, int h,
                      const PostParams& params) = 0;
  virtual void dispose() = 0;
};

struct VisualHostOptions {
  std::function<std::unique_ptr<Canvas>(int w, int h)> createCanvas;  // default: RGBA8 target
  ModeFactory modeFactory;                                            // default: createMode
  std::function<std::unique_ptr<PostStage>()> postfxFactory;          // default: PostFX
  std::function<void(const std::string& key, const std::string& err)> onModeError;
  bool freezeOutgoing = false;
  // The default post stage's automatic exposure and flash guard.
  ExposureOptions exposure;
  // Where one-shot disposals are deferred to (default: the main task queue).
  std::function<void(std::function<void()>)> defer;
};

class VisualHost {
 public:
  explicit VisualHost(VisualHostOptions options = {});
  ~VisualHost();
  VisualHost(const VisualHost&) = delete;
  VisualHost& operator=(const VisualHost&) = delete;

  // Takes the output: a framebuffer (0 for the window). Tries the post stage; on failure
  // reports "postfx" and falls back to a plain copy.
  void attach(unsigned outputFbo);
  // Points the output at another framebuffer (the window, or a scaled-down target).
  void setOutput(unsigned outputFbo) { output_ = outputFbo; }
  void update(const analysis::MusicalFrame& frame, const DirectorState& dir, double dt,
              double timeSec, int w, int h);
  void render();
  std::vector<std::string> activeModes() const;
  bool awaitingBuild() const;
  void dispose();

  // Introspection for tests and diagnostics.
  bool hasSlot(const std::string& key) const { return slots_.count(key) > 0; }
  VisualMode* slotMode(const std::string& key) const;
  size_t slotCount() const { return slots_.size(); }
  size_t retiringCount() const { return retiring_.size(); }
  size_t buildingCount() const { return building_.size(); }
  bool hasPostStage() const { return post_ != nullptr; }
  double pulse() const { return pulse_; }
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  struct Slot {
    std::unique_ptr<VisualMode> mode;  // null when even the fallback failed
    std::unique_ptr<Canvas> canvas;
  };
  struct Retiring {
    std::unique_ptr<VisualMode> mode;
    std::unique_ptr<Canvas> canvas;
  };
  struct Deferred;

  Slot* ensure(const World& world, bool staged);
  void attachFailed(const std::string& key, Slot& slot, const std::string& err);
  void retire(Slot slot);
  void retireStep();
  static void forceFinish(Retiring& r);
  void drainConstruction();
  void updateSlot(Slot& slot, const analysis::MusicalFrame& frame, const DirectorState& dir,
                  const RenderParams& render, double dt, double timeSec);
  void renderMode(Slot& slot);
  std::unique_ptr<Canvas> makeCanvas();

  VisualHostOptions opt_;
  std::map<std::string, Slot> slots_;
  std::map<std::string, bool> building_;  // keys whose slot is mid-construction
  std::deque<Retiring> retiring_;
  std::shared_ptr<Deferred> deferred_;
  std::unique_ptr<PostStage> post_;
  std::unique_ptr<platform::gpu::Canvas2D> ctx2d_;
  std::unique_ptr<Canvas> scene_;
  std::optional<unsigned> output_;
  int w_ = 1, h_ = 1;
  std::string fromKey_;
  std::optional<std::string> toKey_, prewarmKey_;
  double blend_ = 0, pulse_ = 0, intensity_ = 0, time_ = 0, dt_ = 1.0 / 60;
  RenderParams lastRender_;  // for painting a slot whose every renderer failed
};

// A mode that cannot be built in this program; its attach fails with `reason`.
std::unique_ptr<VisualMode> makeUnavailableMode(const std::string& family,
                                                const std::string& reason);

}  // namespace velqa::visual

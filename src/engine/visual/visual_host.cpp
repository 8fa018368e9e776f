/*
 * Keeps a map of slots, a renderer with its canvas under a mode key, and turns them into one
 * picture per frame. update() runs first: it records the frame's keys and blend, retires slots
 * that dropped out of use, advances staged builds and feeds the modes in play. render() then draws
 * from that recorded state, mixes two canvases during a cross-fade and hands the result to the
 * post stage or a plain copy. A renderer that fails to attach is replaced under its own key, so
 * the rest of the host carries on as usual.
 */
#include "engine/visual/visual_host.h"

#include "engine/visual/envelopes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/visual/canvas_modes.h"
#include "engine/visual/engine.h"
#include "engine/visual/envelopes.h"
#include "platform/task_queue.h"

namespace velqa::visual {

using platform::gpu::Canvas2D;
using platform::gpu::Composite;

namespace {

class PostFxStage : public PostStage {
 public:
  explicit PostFxStage(const ExposureOptions& exposure) { fx_.setExposureOptions(exposure); }
  void render(const Canvas& scene, unsigned outFbo, int w, int h,
              const PostParams& params) override {
    fx_.render(scene, outFbo, w, h, params);
  }
  void dispose() override { fx_.dispose(); }

 private:
  PostFX fx_;
};

// The failure is held back until attach(), so it takes the same route as a real renderer that
// cannot start: ensure() catches it, reports the reason and puts the fallback in the slot.
class UnavailableMode : public VisualMode {
 public:
  UnavailableMode(std::string family, std::string reason)
      : family_(std::move(family)), reason_(std::move(reason)) {}
  std::string id() const override { return family_; }
  void attach(Canvas&) override { throw std::runtime_error(reason_); }
  void update(const ModeInput&) override {}
  void render() override {}
  void dispose() override {}

 private:
  std::string family_, reason_;
};

// Teardown runs inside catch handlers and from the destructor, where another exception would
// abandon the remaining cleanup or end the program, so errors are dropped here.
void safeDispose(VisualMode* m) {
  if (!m) return;
  try {
    m->dispose();
  } catch (...) {
  }
}

}  // namespace

std::unique_ptr<VisualMode> makeUnavailableMode(const std::string& family,
                                                const std::string& reason) {
  return std::make_unique<UnavailableMode>(family, reason);
}

// One-shot disposals waiting for the next turn of the event loop. Shared with the posted
// tasks so a host disposed first can run them itself and the tasks then find nothing.
struct VisualHost::Deferred {
  std::map<int, Retiring> pending;
  int next = 0;
};

VisualHost::VisualHost(VisualHostOptions options)
    : opt_(std::move(options)), deferred_(std::make_shared<Deferred>()) {
  if (!opt_.createCanvas) {
    opt_.createCanvas = [](int w, int h) { return std::make_unique<Canvas>(w, h); };
  }
  if (!opt_.modeFactory) opt_.modeFactory = [](const World& w) { return createMode(w); };
  // The lambda captures its own copy of the exposure options rather than the host.
  if (!opt_.postfxFactory)
    opt_.postfxFactory = [exposure = opt_.exposure] {
      return std::make_unique<PostFxStage>(exposure);
    };
  if (!opt_.defer) {
    opt_.defer = [](std::function<void()> task) {
      platform::TaskQueue::main().post(std::move(task));
    };
  }
  // Gives renderMode() a background colour even before update() has supplied one.
  lastRender_ = fallbackRender();
}

VisualHost::~VisualHost() {
  dispose();
}

void VisualHost::attach(unsigned outputFbo) {
  output_ = outputFbo;
  try {
    post_ = opt_.postfxFactory();
  } catch (const std::exception& e) {
    post_.reset();
    if (opt_.onModeError) opt_.onModeError("postfx", e.what());
  }
}

std::unique_ptr<Canvas> VisualHost::makeCanvas() {
  return opt_.createCanvas(w_, h_);
}

VisualMode* VisualHost::slotMode(const std::string& key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : it->second.mode.get();
}

std::vector<std::string> VisualHost::activeModes() const {
  // Two worlds that share a mode key share one slot, so a transition between them lists a single
  // key and runs without a cross-fade.
  if (toKey_ && *toKey_ != fromKey_) return {fromKey_, *toKey_};
  return {fromKey_};
}

bool VisualHost::awaitingBuild() const {
  if (!toKey_ || *toKey_ == fromKey_) return false;
  auto it = slots_.find(*toKey_);
  return it != slots_.end() && it->second.mode && !it->second.mode->isReady();
}

// Rebuilds the slot in place with a starfield, keeping the original key. Later calls to ensure()
// find that key occupied and do not try the broken renderer again.
void VisualHost::attachFailed(const std::string& key, Slot& slot, const std::string& err) {
  if (opt_.onModeError) opt_.onModeError(key, err);
  building_.erase(key);
  retire(std::move(slot));
  // The failed mode took its canvas along into retirement, so the replacement starts with a new
  // one.
  slot = Slot{};
  slot.canvas = makeCanvas();
  World bare;
  bare.mode = "starfield";
  try {
    slot.mode = opt_.modeFactory(bare);
    if (!slot.mode) throw std::runtime_error("no starfield");
    slot.mode->attach(*slot.canvas);
  } catch (const std::exception& e) {
    // Even the fallback cannot draw: report once and paint the background colour under
    // this key instead of retrying on every frame.
    safeDispose(slot.mode.get());
    // A null mode is the marker that updateSlot() skips and renderMode() answers with the
    // background colour.
    slot.mode.reset();
    if (opt_.onModeError) opt_.onModeError(key, std::string("fallback failed: ") + e.what());
  }
}

// Returns the slot for a world, creating it if needed and matching its canvas to the current size.
// With staged set, a mode that supports chunked attachment is only registered in building_ and
// drainConstruction() does the work; otherwise the attachment is completed before returning.
VisualHost::Slot* VisualHost::ensure(const World& world, bool staged) {
  const std::string key = Engine().modeKey(world);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    Slot& slot = it->second;
    // The world is needed on screen now but its staged build is unfinished. Its key leaves
    // building_ first, so drainConstruction() no longer steps it, and a full attach completes the
    // job.
    if (!staged && building_.count(key)) {
      building_.erase(key);
      try {
        slot.mode->attach(*slot.canvas);
      } catch (const std::exception& e) {
        attachFailed(key, slot, e.what());
      }
    }
  } else {
    Slot slot;
    slot.canvas = makeCanvas();
    try {
      slot.mode = opt_.modeFactory(world);
      if (!slot.mode) throw std::runtime_error("no renderer for '" + key + "'");
      if (staged && slot.mode->hasAttachChunked()) {
        building_[key] = true;
      } else {
        slot.mode->attach(*slot.canvas);
      }
    } catch (const std::exception& e) {
      // The slot enters the map even after a failure, because attachFailed() repairs it there and
      // the key must be occupied to prevent a retry on the next frame.
      it = slots_.emplace(key, std::move(slot)).first;
      attachFailed(key, it->second, e.what());
      it->second.canvas->resize(w_, h_);
      return &it->second;
    }
    // Moving the slot into the map leaves the canvas at the same address, since the slot only
    // holds a pointer to it. Modes may therefore keep the canvas they were attached to, as
    // ShaderMode does.
    it = slots_.emplace(key, std::move(slot)).first;
  }
  if (it->second.canvas &&
      (it->second.canvas->width() != w_ || it->second.canvas->height() != h_)) {
    it->second.canvas->resize(w_, h_);
  }
  return &it->second;
}

// Takes ownership of the slot. Modes with chunked disposal queue in retiring_ and are taken down
// in small steps; the others are disposed whole in a deferred task. The canvas travels with its
// mode so that it still exists while the mode cleans up.
void VisualHost::retire(Slot slot) {
  if (!slot.mode) return;
  Retiring r{std::move(slot.mode), std::move(slot.canvas)};
  if (r.mode->hasDisposeChunked()) {
    // Bounds how many dying modes hold resources at once. With two already queued, a third
    // retirement finishes the oldest on the spot, trading a possible hitch for memory.
    while (retiring_.size() >= MAX_RETIRING) {
      forceFinish(retiring_.front());
      retiring_.pop_front();
    }
    retiring_.push_back(std::move(r));
    return;
  }
  // Dispose on the next turn of the event loop, off the frame that ends a cross-fade.
  const int id = deferred_->next++;
  deferred_->pending.emplace(id, std::move(r));
  // The task holds a weak pointer and an id instead of the host, so it finds nothing to do if the
  // host has gone or has already disposed the entry.
  std::weak_ptr<Deferred> weak = deferred_;
  opt_.defer([weak, id] {
    auto d = weak.lock();
    if (!d) return;
    auto it = d->pending.find(id);
    if (it == d->pending.end()) return;
    safeDispose(it->second.mode.get());
    d->pending.erase(it);
  });
}

void VisualHost::forceFinish(Retiring& r) {
  if (!r.mode) return;
  try {
    bool done = false;
    if (r.mode->hasDisposeChunked()) {
      // An infinite budget should finish in one call, but a mode may still report more work. The
      // cap keeps a mode that never reports completion from hanging the host, and plain dispose()
      // then takes over.
      for (int i = 0; i < MAX_DRAIN_CALLS && !done; ++i) {
        done = r.mode->disposeChunked(std::numeric_limits<double>::infinity());
      }
    }
    if (!done) r.mode->dispose();
  } catch (...) {
    safeDispose(r.mode.get());
  }
  r.mode.reset();
  r.canvas.reset();
}

// Works on the head of the queue only, so one frame spends a single budget here however many modes
// wait. A mode that throws counts as finished and cannot block those behind it.
void VisualHost::retireStep() {
  if (retiring_.empty()) return;
  Retiring& head = retiring_.front();
  bool done = true;
  try {
    done = head.mode->disposeChunked(RETIRE_BUDGET_MS);
  } catch (...) {
    safeDispose(head.mode.get());
    done = true;
  }
  if (done) retiring_.pop_front();
}

void VisualHost::drainConstruction() {
  // The keys are copied because both this loop and attachFailed() erase from building_ while it
  // runs.
  std::vector<std::string> keys;
  for (const auto& [k, v] : building_) keys.push_back(k);
  for (const auto& key : keys) {
    auto it = slots_.find(key);
    if (it == slots_.end() || !it->second.mode) {
      building_.erase(key);
      continue;
    }
    try {
      if (it->second.mode->attachChunked(*it->second.canvas, BUILD_BUDGET_MS)) building_.erase(key);
    } catch (const std::exception& e) {
      attachFailed(key, it->second, e.what());
    }
  }
}

void VisualHost::updateSlot(Slot& slot, const analysis::MusicalFrame& frame,
                            const DirectorState& dir, const RenderParams& render, double dt,
                            double timeSec) {
  if (!slot.mode) return;
  const ModeInput input{frame, render, dt, timeSec, w_, h_, &dir};
  slot.mode->update(input);
}

// Stale slots are retired before new ones are made. The prewarm world is registered before
// drainConstruction(), so it gets its first share of work in the same frame. The worlds on screen
// come last, and their unstaged ensure() completes whatever is still unfinished.
void VisualHost::update(const analysis::MusicalFrame& frame, const DirectorState& dir, double dt,
                        double timeSec, int w, int h) {
  w_ = std::max(1, w);
  h_ = std::max(1, h);
  time_ = timeSec;
  dt_ = dt;
  intensity_ = dir.intensity;
  pulse_ = stepKickPulse(pulse_, frame, dt);

  const auto& modeKeyOf = Engine().modeKey;
  fromKey_ = modeKeyOf(dir.world);
  toKey_ = dir.nextWorld ? std::optional<std::string>(modeKeyOf(*dir.nextWorld)) : std::nullopt;
  prewarmKey_ =
      dir.prewarmWorld ? std::optional<std::string>(modeKeyOf(*dir.prewarmWorld)) : std::nullopt;
  blend_ = dir.blend;
  lastRender_ = dir.render;
  const bool crossMode = toKey_ && *toKey_ != fromKey_;

  // Retire every slot that is no longer in play.
  const auto active = activeModes();
  for (auto it = slots_.begin(); it != slots_.end();) {
    const bool keep = std::find(active.begin(), active.end(), it->first) != active.end() ||
                      (prewarmKey_ && *prewarmKey_ == it->first);
    if (keep) {
      ++it;
      continue;
    }
    building_.erase(it->first);
    retire(std::move(it->second));
    it = slots_.erase(it);
  }
  retireStep();
  // A prewarm world that shares a key with a world on screen is left out, because the unstaged
  // ensure() below already builds that slot.
  if (dir.prewarmWorld && *prewarmKey_ != fromKey_ && (!toKey_ || *prewarmKey_ != *toKey_)) {
    ensure(*dir.prewarmWorld, true);
  }
  drainConstruction();

  if (crossMode) {
    Slot* incoming = ensure(*dir.nextWorld, false);
    const bool incomingReady = incoming->mode && incoming->mode->isReady();
    // Even with freezeOutgoing set, the outgoing mode keeps moving until the incoming one is
    // ready, since until then it is the only picture shown.
    if (!(opt_.freezeOutgoing && incomingReady)) {
      Slot* outgoing = ensure(dir.world, false);
      // During a cross-fade each side gets parameters derived from its own world; outside one, the
      // director's combined dir.render is used.
      updateSlot(*outgoing, frame, dir,
                 worldRenderParams(dir.world, dir.intensity, dir.density, dir.richness), dt,
                 timeSec);
    }
    // std::map keeps element addresses stable, but an attach failure in the outgoing ensure
    // rebuilds slots; look the incoming one up again.
    incoming = &slots_.at(*toKey_);
    updateSlot(*incoming, frame, dir,
               worldRenderParams(*dir.nextWorld, dir.intensity, dir.density, dir.richness), dt,
               timeSec);
  } else {
    Slot* current = ensure(dir.world, false);
    updateSlot(*current, frame, dir, dir.render, dt, timeSec);
  }
}

// GL state is reset on both sides of the draw, so a mode neither inherits settings from earlier
// drawing nor leaks its own into the compositing.
void VisualHost::renderMode(Slot& slot) {
  platform::gpu::resetGlState();
  if (slot.mode) {
    slot.mode->render();
  } else if (slot.canvas) {
    // Every renderer for this key failed: show the world's background colour.
    const auto& bg = lastRender_.bg;
    Canvas2D* c = ctx2d_.get();
    if (c) {
      c->begin(*slot.canvas);
      // Channels are scaled from 0..255 to 0..1, so 51 becomes 0.2.
      c->clear({static_cast<float>(bg.r / 255), static_cast<float>(bg.g / 255),
                static_cast<float>(bg.b / 255), 1});
      c->end();
    }
  }
  platform::gpu::resetGlState();
}

void VisualHost::render() {
  auto from = slots_.find(fromKey_);
  // output_ is an optional, so this tests whether an output was set, not its number; framebuffer
  // 0, the window, passes.
  if (from == slots_.end() || !output_) return;
  if (!ctx2d_) {
    try {
      ctx2d_ = std::make_unique<Canvas2D>();
    } catch (const std::exception&) {
      throw std::runtime_error("VisualHost: 2D context unavailable for the scene canvas");
    }
  }

  Slot* incoming = nullptr;
  if (toKey_ && *toKey_ != fromKey_) {
    auto it = slots_.find(*toKey_);
    // An incoming mode that is not ready is treated as absent, and the outgoing picture is shown
    // alone whatever the blend value says.
    if (it != slots_.end() && it->second.mode && it->second.mode->isReady()) incoming = &it->second;
  }
  if (incoming) {
    // The scene canvas is created at the first cross-fade and kept for later ones.
    if (!scene_) scene_ = opt_.createCanvas(w_, h_);
    scene_->resize(w_, h_);
    // A frozen outgoing mode is not redrawn; its canvas still holds its last picture, which is
    // what gets blended below.
    if (!opt_.freezeOutgoing) renderMode(from->second);
    renderMode(*incoming);
  } else {
    renderMode(from->second);
  }

  Canvas2D& c = *ctx2d_;
  const float fw = static_cast<float>(w_), fh = static_cast<float>(h_);
  // Without a cross-fade the scene is the current mode's canvas as it stands: it goes to the
  // post stage directly, saving a full-screen copy per frame.
  const Canvas* scene = from->second.canvas.get();
  if (incoming) {
    c.begin(*scene_);
    c.setComposite(Composite::SourceOver);
    c.clear({0, 0, 0, 0});
    c.drawImage(*from->second.canvas, 0, 0, fw, fh, static_cast<float>(1 - blend_));
    c.drawImage(*incoming->canvas, 0, 0, fw, fh, static_cast<float>(blend_));
    c.end();
    scene = scene_.get();
  }

  if (post_) {
    PostParams p;
    p.time = time_;
    p.intensity = intensity_;
    p.pulse = pulse_;
    p.dt = dt_;
    const double liftFrom = from->second.mode ? from->second.mode->beatLift() : 0;
    const double liftTo = incoming && incoming->mode ? incoming->mode->beatLift() : liftFrom;
    // The lift moves from one mode's value to the other's along the blend. With pulse 0.8, lifts
    // 0.5 and 1 and blend 0.25 it is 0.8 * 0.625 = 0.5. Without an incoming mode the blend counts
    // as 0.
    p.lift = pulse_ * (liftFrom + (liftTo - liftFrom) * (incoming ? blend_ : 0));
    // rfind with position 0 is a prefix test. Only the outgoing key is examined, so these two
    // settings switch when the cross-fade ends and fromKey_ changes.
    if (fromKey_.rfind("three:", 0) == 0) {
      p.bloom = 0.3;
      p.threshold = 0.82;
    }
    post_->render(*scene, *output_, w_, h_, p);
  } else {
    c.beginFramebuffer(*output_, w_, h_);
    c.clear({0, 0, 0, 1});
    c.drawImage(*scene, 0, 0, fw, fh, 1);
    c.end();
  }
  platform::gpu::resetGlState();
}

// Queued modes are finished first, then the deferred ones are run here, leaving their posted tasks
// nothing to find. Modes are disposed while their canvases still exist, before the map is cleared.
// The containers and pointers end up empty, so the destructor's call after an explicit one has
// nothing left to release.
void VisualHost::dispose() {
  for (auto& r : retiring_) forceFinish(r);
  retiring_.clear();
  for (auto& [id, r] : deferred_->pending) safeDispose(r.mode.get());
  deferred_->pending.clear();
  building_.clear();
  for (auto& [key, slot] : slots_) safeDispose(slot.mode.get());
  slots_.clear();
  if (post_) {
    try {
      post_->dispose();
    } catch (...) {
    }
    post_.reset();
  }
  scene_.reset();
  ctx2d_.reset();
  // With no output set, render() returns early until attach() or setOutput() supplies one.
  output_.reset();
}

}  // namespace velqa::visual

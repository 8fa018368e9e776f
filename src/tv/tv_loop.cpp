/*
 * Decides what the TV draws on one refresh. Each step first fills a musical frame, from the
 * attached analyser when connected and from the synthetic groove otherwise, then feeds it to the
 * section tracker, and last picks a visual state. That state comes from the director, from a
 * per-song index into the pool, or from one pinned world. The analyser, detection switch, director
 * and last section persist between steps, so the order of calls matters.
 */
#include "tv/tv_loop.h"

#include <algorithm>
#include <span>

#include "engine/analysis/sources.h"
#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"
#include "engine/visual/world_registry.h"

namespace velqa::tv {

namespace {

// What a TV shows when its pool is empty: the host's own fallback.
const visual::World& starfieldWorld() {
  // Function-local static, so the returned reference stays valid for the callers.
  static const visual::World w = [] {
    visual::World s;
    s.id = "starfield";
    s.name = "Starfield";
    s.archetype = "ambient";
    s.mode = "starfield";
    return s;
  }();
  return w;
}

}  // namespace

std::vector<visual::World> tvPool(bool lowEnd) {
  std::vector<visual::World> pool = visual::builtWorlds(visual::tvJourneyPool(lowEnd));
  // The cheap worlds count only when at least three of them can be drawn here.
  if (lowEnd && pool.size() < 3) pool = visual::builtWorlds(visual::tvJourneyPool(false));
  return pool;
}

visual::DirectorOptions tvDirectorOptions(bool lowEnd, std::vector<visual::World> pool) {
  visual::DirectorOptions o;
  const TvDirectorTiming t = tvDirectorTiming(lowEnd);
  o.pool = std::move(pool);
  o.minHoldSec = t.minHoldSec;
  o.maxHoldSec = t.maxHoldSec;
  o.transitionSec = t.transitionSec;
  o.phraseLock = true;
  return o;
}

// The song boundary takes log_, not log, because the parameter has already been moved from by
// then.
TvLoop::TvLoop(const TvOptions& options, std::function<void(const std::string&)> log,
               std::optional<std::uint64_t> seed)
    : options_(options),
      log_(std::move(log)),
      groove_(Engine().makeSyntheticMusic()),
      tracker_(Engine().makeSectionTracker({})),
      detection_(options.detect),
      song_(log_),
      seed_(seed),
      sceneId_(options.world.value_or("")) {
  // An unknown world id falls back to the directed journey, just like no id at all.
  directed_ = !options.world || !findWorld(*options.world);
  if (!options.detect && log_) log_("[velqa\u00b7tv] source detection OFF (detect=0)");
  setPool(tvPool(options.lowEnd));
}

void TvLoop::setPool(std::vector<visual::World> pool) {
  pool_ = std::move(pool);
  director_.reset();
  // An empty pool would make the director journey through the whole table; the TV keeps its
  // fallback instead.
  if (pool_.empty()) return;
  // The pool is copied here, since the low-end song path still indexes pool_ itself.
  visual::DirectorOptions d = tvDirectorOptions(options_.lowEnd, pool_);
  d.seed = seed_;
  director_ = Engine().makeDirector(std::move(d));
}

TvFrame TvLoop::step(const TvFrameInput& in) {
  TvFrame out;
  runtime::LoopStep& s = out.step;
  s.sensitivity = TV_SENSITIVITY;
  // The analyser is a borrowed pointer, so it must outlive its use here or be replaced through
  // setAnalyser.
  const bool live = in.connected && analyser_ && analyser_->attached();
  if (live) {
    if (!musical_) {
      analysis::MusicalAnalyzerOptions mo;
      mo.sensitivity = TV_SENSITIVITY;
      mo.detectSources = detection_.on();
      musical_ = std::make_unique<analysis::MusicalAnalyzer>(mo);
    }
    // Queued samples go in before the analysis reads them, and are cleared so that no later frame
    // writes them twice.
    if (pending_ && !pending_->empty()) {
      analyser_->writeInterleaved(std::span<const float>(pending_->data(), pending_->size()));
      pending_->clear();
    }
    s.frame = musical_->updateFromAnalyser(*analyser_, in.timeSec);
    // The switch runs after the analysis, so a change affects the next frame; the first cast frame
    // may still carry local detections.
    switch (detection_.frame(in.castSources.has_value())) {
      case DetectionSwitch::Change::TurnOff:
        musical_->setDetectSources(false);
        break;
      case DetectionSwitch::Change::TurnOn:
        musical_->setDetectSources(true);  // a fresh detector
        break;
      case DetectionSwitch::Change::None:
        break;
    }
    if (in.stems) {
      s.frame.voices = in.stems->voices;
      s.frame.panEvents = in.stems->panEvents;
      s.frame.sources = analysis::sourcesFromStems(in.stems->stems);
      s.frame.stems = in.stems->stems;
      s.stemDriven = true;
    } else if (in.castSources) {
      s.frame.sources = *in.castSources;
      out.castDriven = true;
    }
    // Local detections become voices only when neither the wire nor stems drive the frame, so they
    // cannot overwrite stem voices.
    if (s.frame.detected && !s.frame.detected->empty() && !out.castDriven && !s.stemDriven) {
      analysis::FusedVoices fused = analysis::fuseDetectedToVoices(*s.frame.detected, in.timeSec);
      s.frame.voices = std::move(fused.voices);
      s.frame.panEvents = std::move(fused.panEvents);
      s.instrumentDriven = true;
    }
    // The sender surface shares its own sources, never those it received.
    if (options_.sender && s.frame.sources && !s.frame.sources->empty()) {
      out.castMessage = emitter_.frame(in.timeSec, in.playoutSample, *s.frame.sources,
                                       out.castDriven ? analysis::CastSourceEmitter::Origin::Wire
                                                      : analysis::CastSourceEmitter::Origin::Local);
    }
  } else {
    // The detection switch is not advanced here, so it keeps its state while disconnected.
    s.frame = groove_->frame(in.timeSec);
  }
  out.detectionOn = detection_.on();
  // A negative realDt becomes 0 and a long stall is capped at MAX_SIM_DT, so the director never
  // steps backwards or leaps.
  const double dt = std::min(MAX_SIM_DT, std::max(0.0, in.realDt));
  s.section = tracker_->update(s.frame, clock_.step(in.timeSec));
  // Kept across frames, so lastSection still names the latest change on frames without one.
  if (s.section.change) lastSection_ = s.section.kindName();
  s.lastSection = lastSection_;
  const analysis::CalibratedAxes& cal = s.frame.cal;
  const auto pinned = [&](const visual::World& w) {
    return visual::pinnedState(w, cal.energy, cal.onsetDensity, Engine().richnessOf(cal));
  };
  // Low-end boxes without prewarm bypass the director: the song index selects a world, with the
  // starfield if poolAt yields null.
  if (directed_ && options_.lowEnd && !options_.prewarm) {
    const size_t index = song_.update(cal.energy, in.realDt);
    const visual::World* w = poolAt(pool_, index);
    s.state = pinned(w ? *w : starfieldWorld());
  } else if (directed_) {
    if (director_) {
      // While a build is awaited the director still runs with a zero step, so state and events are
      // filled in.
      s.state = director_->update(s.frame, in.awaitingBuild ? 0.0 : dt);
      s.director = director_->lastEvents();
    } else {
      s.state = pinned(starfieldWorld());
    }
  } else {
    s.state = pinned(runtime::sceneWorld(sceneId_));
  }
  return out;
}

}  // namespace velqa::tv

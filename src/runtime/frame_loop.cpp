#include "runtime/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

#include "engine/analysis/sources.h"
#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"
#include "engine/visual/groove_arrangement.h"
#include "engine/visual/world_registry.h"

namespace velqa::runtime {

const visual::World& sceneWorld(const std::string& sceneId) {
  if (const visual::World* w = findWorld(sceneId)) return *w;
  // An unknown id shows the first Volume 1 world, looked up in the live table.
  for (const auto& w : visual::artWorlds()) {
    if (const visual::World* live = findWorld(w.id)) return *live;
  }
  const auto& table = WORLDS();
  if (table.empty()) throw std::runtime_error("the world table is empty");
  return table.front();
}

visual::DirectorOptions playerDirectorOptions() {
  visual::DirectorOptions o;
  // Only worlds this program can draw: the rest would show the starfield stand-in.
  o.pool = visual::builtWorlds(visual::journeyPool());
  o.minHoldSec = 22;
  o.maxHoldSec = 70;
  o.transitionSec = 3;
  o.phraseLock = true;
  return o;
}

FrameLoop::FrameLoop(std::string sceneId, FrameLoopOptions options)
    : sceneId_(std::move(sceneId)),
      directed_(options.directed),
      maxStepSec_(options.maxStepSec),
      arrangedGroove_(options.arrangedGroove),
      groove_(Engine().makeSyntheticMusic()),
      tracker_(Engine().makeSectionTracker({})) {
  visual::DirectorOptions d = playerDirectorOptions();
  d.seed = options.seed;
  director_ = Engine().makeDirector(std::move(d));
}

bool FrameLoop::requestTransition() {
  if (!directed_) return false;
  director_->requestTransition();
  return true;
}

FrameLoop::SliceBeats FrameLoop::liveAnalysis(double timeSec) {
  SliceBeats passed;
  if (!pending_ || pending_->empty()) return passed;
  // Every slice but the last is analysed at the moment its audio ended, counted back from
  // this refresh; the last one belongs to the refresh itself (the caller's update).
  const double rate = analyser_->sampleRate();
  const size_t frames = pending_->size() / 2;
  const size_t slice = std::max<size_t>(1, static_cast<size_t>(rate / LIVE_SLICES_PER_SEC));
  const size_t slices = (frames + slice - 1) / slice;
  const size_t firstUpdated = slices > MAX_LIVE_SLICES ? slices - MAX_LIVE_SLICES : 0;
  for (size_t k = 0; k < slices; ++k) {
    const size_t from = k * slice, to = std::min(frames, from + slice);
    analyser_->writeInterleaved(
        std::span<const float>(pending_->data() + 2 * from, 2 * (to - from)));
    if (k + 1 == slices || k < firstUpdated) continue;
    const double t = timeSec - static_cast<double>(frames - to) / rate;
    if (t <= lastLiveTime_ || t >= timeSec) continue;
    const analysis::MusicalFrame f = musical_->updateFromAnalyser(*analyser_, t);
    if (f.beat) {
      passed.beat = passed.beat || f.beat->onBeat;
      passed.downbeat = passed.downbeat || f.beat->onDownbeat;
    }
    lastLiveTime_ = t;
  }
  pending_->clear();
  return passed;
}

void FrameLoop::feedMap() {
  if (!mapFeed_) return;
  const MapFeed feed = mapFeed_();
  if (mapGeneration_ != feed.generation) {
    mapGeneration_ = feed.generation;
    musical_->setTrackMap(feed.map ? std::optional(*feed.map) : std::nullopt, feed.durationSec);
  }
  if (feed.positionSec) musical_->setPlaybackPosition(*feed.positionSec, feed.playing);
}

LoopStep FrameLoop::step(double timeSec) {
  LoopStep s;
  s.sensitivity = sensitivity_;
  if (live()) {
    if (!musical_) {
      analysis::MusicalAnalyzerOptions mo;
      mo.sensitivity = sensitivity_;
      mo.detectSources = true;
      musical_ = std::make_unique<analysis::MusicalAnalyzer>(mo);
    }
    musical_->setSensitivity(sensitivity_);
    const double refresh = lastTime_ ? std::clamp(timeSec - *lastTime_, 0.0, 0.05) : 1.0 / 60;
    // A beat is drawn on the first frame whose lead passes it, and seen a refresh later: one
    // refresh would show it between 0 and 1 refresh late, half a refresh on average. Half a
    // refresh more puts it on the frame seen nearest the sound.
    s.beatLead = inputLatency_ + 1.5 * refresh;
    musical_->setBeatLead(*s.beatLead);
    // Audio that came in a burst is analysed in several slices; a beat one of them passed is
    // this refresh's to show, or it would never be drawn.
    const SliceBeats passed = liveAnalysis(timeSec);
    // The position belongs to the audio analysed up to now, so it is fed for this refresh's
    // own update.
    feedMap();
    s.frame = musical_->updateFromAnalyser(*analyser_, timeSec);
    lastLiveTime_ = timeSec;
    if (s.frame.beat) {
      s.frame.beat->onBeat = s.frame.beat->onBeat || passed.beat;
      s.frame.beat->onDownbeat = s.frame.beat->onDownbeat || passed.downbeat;
    }
    // The aggregate members (calibrated axes, beat, energy) stay the mix's own. Real stems
    // win over the estimated instruments.
    std::optional<analysis::StemVoicesFrame> fusion;
    if (stemReader_) fusion = stemReader_(timeSec);
    if (fusion) {
      s.frame.voices = std::move(fusion->voices);
      s.frame.panEvents = std::move(fusion->panEvents);
      s.frame.sources = analysis::sourcesFromStems(fusion->stems);
      s.frame.stems = std::move(fusion->stems);
      s.stemDriven = true;
    } else if (instrumentDrive_ && s.frame.detected && !s.frame.detected->empty()) {
      analysis::FusedVoices fused = analysis::fuseDetectedToVoices(*s.frame.detected, timeSec);
      s.frame.voices = std::move(fused.voices);
      s.frame.panEvents = std::move(fused.panEvents);
      s.instrumentDriven = true;
    }
  } else {
    s.frame = groove_->frame(timeSec);
    if (arrangedGroove_) visual::GrooveArrangement::apply(s.frame);
  }
  const double dt = clock_.step(timeSec);
  // The simulation step is capped so that a stall does not jump the journey ahead.
  std::optional<double> stepSec;
  if (lastTime_) stepSec = std::min(maxStepSec_, timeSec - *lastTime_);
  lastTime_ = timeSec;
  s.section = tracker_->update(s.frame, dt);
  if (s.section.change) lastSection_ = s.section.kindName();
  s.lastSection = lastSection_;
  const analysis::CalibratedAxes& cal = s.frame.cal;
  if (directed_) {
    s.state = director_->update(s.frame, stepSec);
    s.director = director_->lastEvents();
  } else {
    s.state = visual::pinnedState(sceneWorld(sceneId_), cal.energy, cal.onsetDensity,
                                  Engine().richnessOf(cal));
  }
  if (s.frame.beat && s.frame.beat->bpm > 0) {
    const auto& b = *s.frame.beat;
    const long long inBar = std::min<long long>(
        analysis::BEATS_PER_BAR - 1,
        static_cast<long long>(std::floor(b.barPhase * analysis::BEATS_PER_BAR)));
    s.beatIndex = static_cast<long long>(b.barIndex) * analysis::BEATS_PER_BAR + inBar;
  }
  return s;
}

}  // namespace velqa::runtime

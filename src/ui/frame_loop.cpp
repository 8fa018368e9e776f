/*
 * Turns a clock reading into one step of the show: the groove yields a musical frame, the section
 * tracker reads it, and then either the director or the pinned world supplies the visual state.
 * Groove, tracker and director live as long as the loop, so steps build on each other and expect
 * times in rising order.
 */
#include "ui/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"

namespace velqa::ui {

const visual::World& sceneWorld(const std::string& sceneId) {
  if (const visual::World* w = findWorld(sceneId)) return *w;
  const auto& table = WORLDS();
  if (table.empty()) throw std::runtime_error("the world table is empty");
  return table.front();
}

visual::DirectorOptions playerDirectorOptions() {
  visual::DirectorOptions o;
  o.pool = visual::journeyPool();
  o.minHoldSec = 22;
  o.maxHoldSec = 70;
  o.transitionSec = 3;
  o.phraseLock = true;
  return o;
}

FrameLoop::FrameLoop(std::string sceneId, FrameLoopOptions options)
    : sceneId_(std::move(sceneId)),
      directed_(options.directed),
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

LoopStep FrameLoop::step(double timeSec) {
  LoopStep s;
  s.frame = groove_->frame(timeSec);
  const double dt = clock_.step(timeSec);
  // The simulation step is capped at 0.05 s so a stall does not jump the journey ahead.
  std::optional<double> stepSec;
  // The first step has no predecessor, so the director gets no step length; later a gap of 0.4 s
  // counts as 0.05. The tracker takes the clock's own dt instead.
  if (lastTime_) stepSec = std::min(0.05, timeSec - *lastTime_);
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
    // With four beats to a bar, phase 0.8 gives floor(3.2) = 3, so bar 5 yields beat 5 * 4 + 3 =
    // 23. The minimum keeps a phase of exactly 1.0 on beat 3 instead of spilling into the next
    // bar.
    const long long inBar = std::min<long long>(
        analysis::BEATS_PER_BAR - 1,
        static_cast<long long>(std::floor(b.barPhase * analysis::BEATS_PER_BAR)));
    s.beatIndex = static_cast<long long>(b.barIndex) * analysis::BEATS_PER_BAR + inBar;
  }
  return s;
}

}  // namespace velqa::ui

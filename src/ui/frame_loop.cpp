#include "ui/frame_loop.h"

#include <cmath>
#include <stdexcept>

#include "engine/visual/engine.h"

namespace velqa::ui {

const visual::World& sceneWorld(const std::string& sceneId) {
  if (const visual::World* w = findWorld(sceneId)) return *w;
  const auto& table = WORLDS();
  if (table.empty()) throw std::runtime_error("the world table is empty");
  return table.front();
}

FrameLoop::FrameLoop(std::string sceneId)
    : sceneId_(std::move(sceneId)),
      groove_(Engine().makeSyntheticMusic()),
      tracker_(Engine().makeSectionTracker({})) {}

LoopStep FrameLoop::step(double timeSec) {
  LoopStep s;
  s.frame = groove_->frame(timeSec);
  const double dt = clock_.step(timeSec);
  s.section = tracker_->update(s.frame, dt);
  if (s.section.change) lastSection_ = s.section.kindName();
  s.lastSection = lastSection_;
  const analysis::CalibratedAxes& cal = s.frame.cal;
  s.state = visual::pinnedState(sceneWorld(sceneId_), cal.energy, cal.onsetDensity,
                                Engine().richnessOf(cal));
  if (s.frame.beat && s.frame.beat->bpm > 0) {
    const auto& b = *s.frame.beat;
    const long long inBar = std::min<long long>(
        analysis::BEATS_PER_BAR - 1,
        static_cast<long long>(std::floor(b.barPhase * analysis::BEATS_PER_BAR)));
    s.beatIndex = static_cast<long long>(b.barIndex) * analysis::BEATS_PER_BAR + inBar;
  }
  return s;
}

}  // namespace velqa::ui

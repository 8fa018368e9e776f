// The frame loop's decision for one refresh, for a pinned world on the synthetic groove.
//
// Later the analyser and the director plug in here; the window and `velqa render` share it so
// both show the same thing for the same clock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/analysis/numeric.h"
#include "engine/analysis/section_tracker.h"
#include "engine/visual/synthetic_music.h"
#include "engine/visual/world.h"

namespace velqa::ui {

struct LoopStep {
  analysis::MusicalFrame frame;
  visual::DirectorState state;
  analysis::SectionEvent section;
  // The kind of the latest section change so far, if any.
  std::optional<std::string> lastSection;
  // Beats since the grid's anchor (bar index · 4 + beat within the bar), when a grid runs.
  std::optional<long long> beatIndex;
};

class FrameLoop {
 public:
  // `sceneId`: the pinned world's id. An id that is not in the world table shows the first
  // world of the table instead.
  explicit FrameLoop(std::string sceneId);

  LoopStep step(double timeSec);
  const std::string& sceneId() const { return sceneId_; }
  void setSceneId(std::string id) { sceneId_ = std::move(id); }

 private:
  std::string sceneId_;
  std::unique_ptr<visual::SyntheticMusic> groove_;
  std::unique_ptr<analysis::SectionTracker> tracker_;
  FrameClock clock_;
  std::optional<std::string> lastSection_;
};

// The world shown for a scene id: that world of the current table, or the table's first.
const visual::World& sceneWorld(const std::string& sceneId);

}  // namespace velqa::ui

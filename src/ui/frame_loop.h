// The frame loop's decision for one refresh on the synthetic groove: the director's journey
// when directed, else the pinned world.
//
// Later the analyser plugs in here; the window and `velqa render` share it so both show the
// same thing for the same clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/analysis/numeric.h"
#include "engine/analysis/section_tracker.h"
#include "engine/visual/director.h"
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
  // What the director did this refresh: the cut it fired and the worlds it chose. Empty while
  // a world is pinned.
  visual::DirectorEvents director;
};

struct FrameLoopOptions {
  bool directed = false;  // the director drives; false shows the pinned world
  // Seed of the director's random choices; unset: drawn from the system.
  std::optional<std::uint64_t> seed;
};

// The player's director: both volumes, holds of 22..70 s, 3 s fades, archetype shifts only on
// section changes.
visual::DirectorOptions playerDirectorOptions();

class FrameLoop {
 public:
  // `sceneId`: the pinned world's id. An id that is not in the world table shows the first
  // world of the table instead.
  explicit FrameLoop(std::string sceneId, FrameLoopOptions options = {});

  LoopStep step(double timeSec);
  const std::string& sceneId() const { return sceneId_; }
  void setSceneId(std::string id) { sceneId_ = std::move(id); }

  // While pinned the director is not updated at all; switched back on, it resumes from its
  // state, its hold counting from its last cut.
  void setDirected(bool on) { directed_ = on; }
  bool directed() const { return directed_; }
  // The space bar: asks the director for a transition on the next beat. Only while it
  // drives; returns whether the request was passed on.
  bool requestTransition();

 private:
  std::string sceneId_;
  bool directed_;
  std::unique_ptr<visual::Director> director_;
  std::optional<double> lastTime_;
  std::unique_ptr<visual::SyntheticMusic> groove_;
  std::unique_ptr<analysis::SectionTracker> tracker_;
  FrameClock clock_;
  std::optional<std::string> lastSection_;
};

// The world shown for a scene id: that world of the current table, or the table's first.
const visual::World& sceneWorld(const std::string& sceneId);

}  // namespace velqa::ui

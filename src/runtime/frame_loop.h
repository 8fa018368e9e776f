// The frame loop's decision for one refresh: the musical frame comes from the live analyser
// while a source feeds it, else from the synthetic groove; then the director's journey when
// directed, else the pinned world. The window and `velqa render` share it so both show the
// same thing for the same clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/numeric.h"
#include "engine/analysis/section_tracker.h"
#include "engine/analysis/spectrum.h"
#include "engine/visual/director.h"
#include "engine/visual/synthetic_music.h"
#include "engine/visual/world.h"
#include "runtime/track_map_file.h"

namespace velqa::runtime {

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
  // The live analyser's sensitivity this refresh (the slider's value), and whether the voices
  // and pan events came from the detected instruments instead of the raw spectrum.
  double sensitivity = 0;
  bool instrumentDriven = false;
  // Whether real stems replaced the voices, pan events, stems and sources this refresh.
  bool stemDriven = false;
  // How far ahead of the analysed sound the live beat was shown (the input path's latency
  // plus the display's), in seconds; unset when nothing live is analysed.
  std::optional<double> beatLead;
};

struct FrameLoopOptions {
  bool directed = false;  // the director drives; false shows the pinned world
  // Seed of the director's random choices; unset: drawn from the system.
  std::optional<std::uint64_t> seed;
  // The director's longest step per refresh: 0.05 s in the window, so a stall does not jump
  // the journey ahead; a render on a fixed clock passes its frame time, so that fades and
  // holds last their musical time at any frame rate.
  double maxStepSec = 0.05;
  // Renders lay a song's arrangement over the groove (builds and drops within seconds, see
  // GrooveArrangement); the player and the TV show the steady groove.
  bool arrangedGroove = false;
};

// The player's director: both volumes, holds of 22..70 s, 3 s fades, archetype shifts only on
// section changes.
visual::DirectorOptions playerDirectorOptions();

class FrameLoop {
 public:
  static constexpr double DEFAULT_SENSITIVITY = 0.55;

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

  // The sensitivity slider (0.1..0.9), handed to the live analyser every refresh.
  void setSensitivity(double value) { sensitivity_ = value; }
  double sensitivity() const { return sensitivity_; }
  // Instrument drive: while a source is connected and the analyser detects instruments, the
  // worlds' voices and pan events are fused from the detected instruments. On by default.
  void setInstrumentDrive(bool on) { instrumentDrive_ = on; }
  bool instrumentDrive() const { return instrumentDrive_; }

  // The live analyser and the rendered audio waiting for it (interleaved stereo), both owned
  // by the audio session; null: none. While the analyser is attached to a source, frames come
  // from it; when the source ends, the groove takes over again. The waiting audio is analysed
  // in slices of about 1/60 s of audio each, so onsets keep their timing even when the
  // display runs slowly; the step consumes (clears) it.
  void setAnalyser(analysis::StereoAnalyser* analyser, std::vector<float>* pending = nullptr) {
    analyser_ = analyser;
    pending_ = pending;
  }
  bool live() const { return analyser_ && analyser_->attached(); }
  // How long the live audio took from sounding to reaching the analyser (the audio session
  // knows its path); negative when it is heard only after it is analysed (played here). The
  // beat state is shown that much ahead, plus one refresh, the time until the frame drawn now
  // is seen, and half a refresh more, so a beat lands on the frame seen nearest the moment it
  // sounds rather than on the first one after it.
  void setInputLatency(double seconds) { inputLatency_ = seconds; }
  // Where the playing file's track map and position come from (the audio session's
  // mapFeed); asked once per refresh while live. Unset: no map.
  void setMapFeed(std::function<MapFeed()> feed) { mapFeed_ = std::move(feed); }
  // Where real stems come from (the audio session's readStems); asked once per refresh while
  // live. When it answers, the stems' voices, pan events and stems replace the frame's and
  // its sources become the stems; the aggregates stay the mix's. Unset: no stems.
  void setStemReader(std::function<std::optional<analysis::StemVoicesFrame>(double)> reader) {
    stemReader_ = std::move(reader);
  }

 private:
  static constexpr double LIVE_SLICES_PER_SEC = 60;
  static constexpr size_t MAX_LIVE_SLICES = 30;  // after a long stall only the latest are analysed
  // Beats the slices before the refresh's own update passed; the refresh shows them.
  struct SliceBeats {
    bool beat = false, downbeat = false;
  };
  SliceBeats liveAnalysis(double timeSec);
  void feedMap();

  std::string sceneId_;
  bool directed_;
  double maxStepSec_;
  bool arrangedGroove_;
  std::unique_ptr<visual::Director> director_;
  std::optional<double> lastTime_;
  std::unique_ptr<visual::SyntheticMusic> groove_;
  analysis::StereoAnalyser* analyser_ = nullptr;
  std::vector<float>* pending_ = nullptr;
  double lastLiveTime_ = -1;
  double inputLatency_ = 0;
  double sensitivity_ = DEFAULT_SENSITIVITY;
  bool instrumentDrive_ = true;
  std::unique_ptr<analysis::MusicalAnalyzer> musical_;
  std::unique_ptr<analysis::SectionTracker> tracker_;
  FrameClock clock_;
  std::optional<std::string> lastSection_;
  std::function<MapFeed()> mapFeed_;
  std::function<std::optional<analysis::StemVoicesFrame>(double)> stemReader_;
  std::optional<std::uint64_t> mapGeneration_;  // the generation the analyser holds
};

// The world shown for a scene id: that world of the current table, or the table's first.
const visual::World& sceneWorld(const std::string& sceneId);

}  // namespace velqa::runtime

// The TV render loop's decision for one rendered refresh, without GL: the musical frame from
// the received audio (or the synthetic groove while nothing is connected), the instrument drive
// (the sender's cast sources switch local detection off; it comes back when they stop), and
// what is on screen: the director over the TV journey pool, one world per song on a low-end
// box, or the pinned world. The TV applies no sensitivity gain.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/cast_protocol.h"
#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/numeric.h"
#include "engine/analysis/section_tracker.h"
#include "engine/analysis/spectrum.h"
#include "engine/visual/director.h"
#include "engine/visual/synthetic_music.h"
#include "runtime/frame_loop.h"
#include "tv/render_policy.h"

namespace velqa::tv {

// The worlds a TV journeys through that this build can draw: the TV pool, narrowed on a
// low-end box to the cheap worlds when at least three of them can be drawn.
std::vector<visual::World> tvPool(bool lowEnd);

// The director options of a TV over the given pool.
visual::DirectorOptions tvDirectorOptions(bool lowEnd, std::vector<visual::World> pool);

struct TvFrameInput {
  double timeSec = 0;
  double realDt = 1.0 / 60;
  bool connected = false;
  // The sender's snapshot for this frame (CastReceiver::read), if any.
  std::optional<std::vector<analysis::SourceFrame>> castSources;
  // A stem session's fused stems for this frame (AudioSession::readStems), if any: they win
  // over the sender's sources and the local detection.
  std::optional<analysis::StemVoicesFrame> stems;
  // The host is still building the incoming world: the director holds its step.
  bool awaitingBuild = false;
  // The playout position on the stream, in stream samples (the cast clock), if known.
  std::optional<double> playoutSample;
};

struct TvFrame {
  runtime::LoopStep step;
  bool castDriven = false;  // the sources came from the wire this frame
  bool detectionOn = false;
  // On the sender surface: the cast-protocol "sources" message to hand to the shell.
  std::optional<std::string> castMessage;
};

class TvLoop {
 public:
  TvLoop(const TvOptions& options, std::function<void(const std::string&)> log,
         std::optional<std::uint64_t> seed = std::nullopt);
  // Replaces the journey pool (tests give an empty one).
  void setPool(std::vector<visual::World> pool);

  void setAnalyser(analysis::StereoAnalyser* analyser, std::vector<float>* pending) {
    analyser_ = analyser;
    pending_ = pending;
  }
  void setDirected(bool on) { directed_ = on; }
  void setSceneId(const std::string& id) { sceneId_ = id; }
  bool directed() const { return directed_; }

  TvFrame step(const TvFrameInput& in);

 private:
  TvOptions options_;
  std::function<void(const std::string&)> log_;
  std::vector<visual::World> pool_;
  std::unique_ptr<visual::Director> director_;
  std::unique_ptr<visual::SyntheticMusic> groove_;
  std::unique_ptr<analysis::MusicalAnalyzer> musical_;
  std::unique_ptr<analysis::SectionTracker> tracker_;
  analysis::StereoAnalyser* analyser_ = nullptr;
  std::vector<float>* pending_ = nullptr;
  DetectionSwitch detection_;
  analysis::CastSourceEmitter emitter_;
  SongBoundary song_;
  FrameClock clock_;
  std::optional<std::uint64_t> seed_;
  bool directed_ = true;
  std::string sceneId_;
  std::optional<std::string> lastSection_;
};

}  // namespace velqa::tv

// The muted stem session: the stems of the song that the file player plays, rendered in step
// with it on a silent audio graph of their own, each stem into its own stereo analyser, and
// fused by the stem voicer into the voices, pan events and stems of a frame.
//
// The file player is the one the user hears and controls; the session follows it. Each
// refresh (pump) it compares the player with what it saw before: pause and the end suspend
// the graph and mark the session paused, play resumes and re-syncs, a seek re-syncs unless
// paused, and every DRIFT_CHECK_SEC, unless paused, a drift of more than MAX_DRIFT_SEC between
// the file's position and the stems' forces a re-sync. A re-sync moves the stems to the file's
// position (at most the stems' length minus END_MARGIN_SEC).
//
// Threads: the main thread owns the session; the graph's render thread writes each stem's
// rendered audio into a lock-free ring that pump() drains into the stem's analyser.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/spectrum.h"
#include "engine/analysis/stems.h"
#include "platform/audio/file_player.h"
#include "platform/audio/graph.h"

namespace velqa::runtime {

// One stem's audio: its kind and both channels at the session's rate.
struct StemTrack {
  analysis::StemId id;
  std::vector<float> l, r;
};

// A set of stem files of one song, decoded: the stems (named from their file names, padded
// to the longest) and their mix, both at the files' common rate.
struct StemSet {
  std::vector<StemTrack> tracks;
  double sampleRate = 0;
  std::vector<float> mixL, mixR;
};
// A set is refused when its files differ in length by more than this.
inline constexpr double STEM_LENGTH_TOLERANCE_SEC = 0.05;
// Decodes a stem set; none with the reason when a file cannot be read, there are more than
// MAX_STEMS files, or their rates or lengths differ.
std::optional<StemSet> decodeStemSet(const std::vector<std::string>& paths, std::string* error);

// Plays stems into their own analysers from the caller's thread, in step with a song that
// the caller plays itself (`velqa render` on its fixed clock), and fuses them.
class StemFeed {
 public:
  explicit StemFeed(const StemSet& set);
  // Hands each analyser its stem's frames [from, to).
  void feed(const StemSet& set, size_t from, size_t to);
  std::optional<analysis::StemVoicesFrame> read(double timeSec);

 private:
  std::vector<std::unique_ptr<analysis::StereoAnalyser>> analysers_;
  std::vector<analysis::StemInput> inputs_;
  std::vector<float> scratch_;
  analysis::StemVoicer voicer_;
};

class StemPlayback;

class StemSession {
 public:
  static constexpr double DRIFT_CHECK_SEC = 2.0;
  static constexpr double MAX_DRIFT_SEC = 0.15;
  static constexpr double END_MARGIN_SEC = 0.05;

  // `stems` must be equally long, at `sampleRate`. `loop`: the stems loop (a dropped set
  // loops like its mix). The player must outlive the session. False from started() when the
  // graph could not start.
  StemSession(std::vector<StemTrack> stems, double sampleRate, platform::audio::FilePlayer& player,
              platform::audio::ClockKind clock, bool loop);
  ~StemSession();
  StemSession(const StemSession&) = delete;
  StemSession& operator=(const StemSession&) = delete;
  bool started() const { return started_; }

  // Main thread, once per refresh, with a monotonic time in seconds for the drift check.
  void pump(double nowSec);
  // The fused stems, or none while paused or before any stem has a spectrum.
  std::optional<analysis::StemVoicesFrame> read(double timeSec);
  void setSensitivity(double v) { voicer_.setSensitivity(v); }

  bool paused() const { return paused_; }
  int resyncs() const { return resyncs_; }
  std::vector<analysis::StemId> ids() const;
  // Where the stems are now, in seconds.
  double position() const;
  double durationSec() const;
  platform::audio::AudioContext* context() { return context_.get(); }

 private:
  void resync();
  void pause();
  void play();

  platform::audio::FilePlayer& player_;
  double rate_;
  std::shared_ptr<StemPlayback> playback_;
  std::unique_ptr<platform::audio::AudioContext> context_;
  std::vector<std::unique_ptr<analysis::StereoAnalyser>> analysers_;
  std::vector<analysis::StemInput> inputs_;
  std::vector<float> drain_;
  analysis::StemVoicer voicer_;
  bool started_ = false;
  bool paused_ = false;
  bool sawPlaying_ = false;
  uint64_t sawSeeks_ = 0;
  double lastDriftCheck_ = -1;
  int resyncs_ = 0;
};

}  // namespace velqa::runtime

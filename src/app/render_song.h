// The song a `velqa render --audio FILE` plays in step with: decoded once, its track map (the
// valid FILE.map.json beside it, else one made now), and fed to the frame loop's analyser frame
// by frame on the render's fixed clock, as the player would hear it. `--audio A,B,...` names a
// stem set: the song is their mix, and each stem feeds its own analyser for the stem voices.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/spectrum.h"
#include "engine/analysis/track_map.h"
#include "runtime/audio/stem_session.h"
#include "runtime/frame_loop.h"

namespace velqa::app {

class RenderSong {
 public:
  // Decodes the file (or the stem set) and finds or makes its map; false after saying why on
  // `err`.
  bool load(const std::string& path, std::ostream& err);
  bool stems() const { return stemSet_.has_value(); }
  double durationSec() const { return duration_; }
  int sampleRate() const { return rate_; }
  const std::vector<float>& interleaved() const { return audio_; }
  const std::optional<analysis::TrackMap>& map() const { return map_; }

  // Connects the analyser and the map feed to the loop (both must outlive it).
  void attach(runtime::FrameLoop& loop);
  // Hands the loop the song's audio up to `timeSec` (call before each step).
  void advanceTo(double timeSec);

 private:
  std::vector<float> audio_;  // interleaved stereo
  int rate_ = 0;
  double duration_ = 0;
  std::optional<analysis::TrackMap> map_;
  analysis::StereoAnalyser stereo_;
  std::vector<float> pending_;
  size_t fed_ = 0;  // stereo frames handed over so far
  std::optional<runtime::StemSet> stemSet_;
  std::unique_ptr<runtime::StemFeed> stemFeed_;
  double position_ = 0;
};

}  // namespace velqa::app

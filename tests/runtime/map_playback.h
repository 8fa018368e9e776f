// Plays a generated signal through a frame loop the way the player plays a file with its track
// map beside it: the audio reaches the live analyser as it plays, and the map feed reports the
// file's map and the position of the audio played so far.
#pragma once

#include <cmath>
#include <vector>

#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/track_map.h"
#include "runtime/frame_loop.h"
#include "signal_gen.h"

namespace velqa::runtime {

class MapPlayback {
 public:
  MapPlayback(const tools::StereoSignal& signal, const analysis::TrackMap* map,
              FrameLoopOptions options = {})
      : signal_(signal), map_(map), loop_("", options) {
    stereo_.attachSamples(signal_.sampleRate);
    loop_.setAnalyser(&stereo_, &pending_);
    loop_.setMapFeed([this] {
      MapFeed feed;
      feed.generation = 1;
      feed.map = map_;
      feed.durationSec = signal_.seconds();
      feed.positionSec = position_;
      feed.playing = true;
      return feed;
    });
  }

  // Plays on to `positionSec` and steps the loop with its clock at `clockSec`.
  LoopStep step(double positionSec, double clockSec) {
    const size_t until = static_cast<size_t>(std::llround(positionSec * signal_.sampleRate));
    for (; fed_ < until && fed_ < signal_.l.size(); ++fed_) {
      pending_.push_back(signal_.l[fed_]);
      pending_.push_back(signal_.r[fed_]);
    }
    position_ = static_cast<double>(fed_) / signal_.sampleRate;
    return loop_.step(clockSec);
  }
  // Plays from the start at the loop's clock, as an uninterrupted playback does.
  LoopStep step(double sec) { return step(sec, sec); }

  // Jumps the file to `positionSec` without playing what lies between.
  void seek(double positionSec) {
    fed_ = static_cast<size_t>(std::llround(positionSec * signal_.sampleRate));
  }

  FrameLoop& loop() { return loop_; }

 private:
  const tools::StereoSignal& signal_;
  const analysis::TrackMap* map_;
  analysis::StereoAnalyser stereo_;
  std::vector<float> pending_;
  FrameLoop loop_;
  size_t fed_ = 0;
  double position_ = 0;
};

}  // namespace velqa::runtime

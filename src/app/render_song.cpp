/*
 * Turns a path into one interleaved stereo buffer and a track map, then hands that buffer out in
 * step with the caller's clock. load() fills the samples, rate and duration; attach() lends the
 * loop pointers into this object; each advanceTo() appends the next samples to pending_ and moves
 * position_, which the map feed reads whenever the loop asks for it. load() therefore has to
 * succeed first, and the object must stay at the same address while the loop uses it.
 */
#include "app/render_song.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>

#include "engine/analysis/map_maker.h"
#include "platform/audio/file_player.h"
#include "runtime/track_map_file.h"

namespace velqa::app {

namespace {
constexpr const char* TAG = "velqa render: ";
}

bool RenderSong::load(const std::string& path, std::ostream& err) {
  std::string error;
  size_t frames = 0;
  std::error_code ec;
  // A comma alone does not make a stem set: an existing file with a comma in its name is decoded
  // as one song.
  if (path.find(',') != std::string::npos && !std::filesystem::exists(path, ec)) {
    // A stem set: the song is the stems' mix.
    std::vector<std::string> paths;
    // Empty pieces are skipped, so "a,,b" gives a and b. After the last comma, min() turns npos
    // into the size, and at = size + 1 ends the loop.
    for (size_t at = 0; at <= path.size();) {
      const size_t comma = std::min(path.find(',', at), path.size());
      if (comma > at) paths.push_back(path.substr(at, comma - at));
      at = comma + 1;
    }
    stemSet_ = runtime::decodeStemSet(paths, &error);
    if (!stemSet_) {
      err << TAG << error << "\n";
      return false;
    }
    rate_ = static_cast<int>(stemSet_->sampleRate);
    frames = stemSet_->mixL.size();
    audio_.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      audio_[2 * i] = stemSet_->mixL[i];
      audio_[2 * i + 1] = stemSet_->mixR[i];
    }
    stemFeed_ = std::make_unique<runtime::StemFeed>(*stemSet_);
    std::string kinds;
    for (const auto& t : stemSet_->tracks) kinds += (kinds.empty() ? "" : ", ") + t.id;
    err << TAG << "stems: " << kinds << "\n";
  } else {
    auto decoded = platform::audio::decodeFile(path, &error);
    if (!decoded) {
      err << TAG << error << "\n";
      return false;
    }
    rate_ = decoded->sampleRate;
    frames = static_cast<size_t>(decoded->frames);
    const size_t ch = static_cast<size_t>(std::max(1, decoded->channels));
    audio_.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const float l = decoded->interleaved[i * ch];
      audio_[2 * i] = l;
      // Mono goes to both sides; channels past the second are dropped.
      audio_[2 * i + 1] = ch > 1 ? decoded->interleaved[i * ch + 1] : l;
    }
  }
  duration_ = static_cast<double>(frames) / rate_;
  if (!stemSet_) {
    map_ = runtime::loadTrackMapBeside(path, duration_,
                                       [&](const std::string& line) { err << line << "\n"; });
  }
  // A stem set gets here without a map, so its map is built from the mix.
  if (!map_) {
    std::vector<float> l(frames), r(frames);
    for (size_t i = 0; i < frames; ++i) {
      l[i] = audio_[2 * i];
      r[i] = audio_[2 * i + 1];
    }
    analysis::BuildTrackMapOptions o;
    int shown = -1;
    o.onProgress = [&](double f) {
      const int tenth = static_cast<int>(f * 10);
      if (tenth > shown) {
        shown = tenth;
        err << TAG << "track map " << tenth * 10 << "%\n";
      }
    };
    map_ = analysis::buildTrackMap(l, r, rate_, o);
    // Having no map is not a failure: load() still returns true and the feed carries a null map.
    if (!map_) err << TAG << "no track map for this song; the live analysis alone drives\n";
  }
  stereo_.attachSamples(rate_);
  return true;
}

void RenderSong::attach(runtime::FrameLoop& loop) {
  loop.setAnalyser(&stereo_, &pending_);
  loop.setMapFeed([this] {
    runtime::MapFeed feed;
    feed.generation = 1;
    feed.map = map_ ? &*map_ : nullptr;
    feed.durationSec = duration_;
    feed.positionSec = position_;
    feed.playing = true;
    return feed;
  });
  if (stemFeed_) loop.setStemReader([this](double t) { return stemFeed_->read(t); });
}

void RenderSong::advanceTo(double timeSec) {
  const size_t total = audio_.size() / 2;
  // Taken from the absolute time, so rounding does not add up: at 48000 Hz and 144 steps a second
  // the targets are 333, 667, 1000.
  const size_t until = std::min(total, static_cast<size_t>(std::llround(timeSec * rate_)));
  if (until > fed_) {
    pending_.insert(pending_.end(), audio_.begin() + static_cast<std::ptrdiff_t>(2 * fed_),
                    audio_.begin() + static_cast<std::ptrdiff_t>(2 * until));
    if (stemFeed_) stemFeed_->feed(*stemSet_, fed_, until);
    fed_ = until;
  }
  // Derived from the samples handed over, so it stops at the song's end even if timeSec runs on.
  position_ = static_cast<double>(fed_) / rate_;
}

}  // namespace velqa::app

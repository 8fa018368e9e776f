// The muted stem session (see stem_session.h).
//
// Sections: the stems on the render thread, the session.
#include "runtime/audio/stem_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

namespace velqa::runtime {

namespace pa = platform::audio;

// ---- stem sets ----

std::optional<StemSet> decodeStemSet(const std::vector<std::string>& paths, std::string* error) {
  const auto refuse = [&](const std::string& why) -> std::optional<StemSet> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (paths.empty()) return refuse("no files");
  if (paths.size() > analysis::MAX_STEMS)
    return refuse("at most " + std::to_string(analysis::MAX_STEMS) + " stems");
  StemSet set;
  std::vector<std::string> names;
  int rate = 0;
  size_t shortest = SIZE_MAX, longest = 0;
  for (const std::string& path : paths) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is
    // taken whole.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::string why;
    auto decoded = pa::decodeFile(path, &why);
    if (!decoded) return refuse(name + ": " + why);
    // The rate is 0 until one file has been decoded, so the first has nothing to match.
    if (rate && decoded->sampleRate != rate) return refuse("the stems differ in sample rate");
    rate = decoded->sampleRate;
    const size_t frames = static_cast<size_t>(decoded->frames);
    const size_t ch = static_cast<size_t>(std::max(1, decoded->channels));
    StemTrack t;
    t.l.resize(frames);
    t.r.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
      t.l[i] = decoded->interleaved[i * ch];
      t.r[i] = ch > 1 ? decoded->interleaved[i * ch + 1] : t.l[i];  // mono on both sides
    }
    shortest = std::min(shortest, frames);
    longest = std::max(longest, frames);
    names.push_back(name);
    set.tracks.push_back(std::move(t));
  }
  // Files within the tolerance are padded with silence to the longest one below; a larger gap
  // refuses the whole set.
  if (static_cast<double>(longest - shortest) > STEM_LENGTH_TOLERANCE_SEC * rate) {
    char why[160];
    std::snprintf(why, sizeof why, "the stems differ in length (%.2f s to %.2f s)",
                  static_cast<double>(shortest) / rate, static_cast<double>(longest) / rate);
    return refuse(why);
  }
  // Naming waits until all files are decoded, as nameStems takes the names together; ids[s]
  // belongs to tracks[s].
  const std::vector<analysis::StemId> ids = analysis::nameStems(names);
  set.sampleRate = rate;
  set.mixL.assign(longest, 0.0f);
  set.mixR.assign(longest, 0.0f);
  for (size_t s = 0; s < set.tracks.size(); ++s) {
    StemTrack& t = set.tracks[s];
    t.id = ids[s];
    // After this every track is as long as the mix. StemPlayback takes its length from the first
    // stem alone and relies on that.
    t.l.resize(longest, 0.0f);
    t.r.resize(longest, 0.0f);
    for (size_t i = 0; i < longest; ++i) {
      // A plain sum without gain or limit: 0.8 in two stems gives 1.6, so the mix may pass full
      // scale.
      set.mixL[i] += t.l[i];
      set.mixR[i] += t.r[i];
    }
  }
  return set;
}

// ---- StemFeed ----

namespace {

// Each analyser's spectra into its input; false when none has any.
bool readInputs(std::vector<std::unique_ptr<analysis::StereoAnalyser>>& analysers,
                std::vector<analysis::StemInput>& inputs) {
  bool any = false;
  for (size_t s = 0; s < analysers.size(); ++s) {
    const auto spectra = analysers[s]->readChannels();
    if (!spectra) {
      // Emptied, so that a stem without spectra does not repeat those of an earlier read.
      inputs[s].l.clear();
      inputs[s].r.clear();
      continue;
    }
    any = true;
    inputs[s].l.assign(spectra->l.begin(), spectra->l.end());
    inputs[s].r.assign(spectra->r.begin(), spectra->r.end());
  }
  return any;
}

}  // namespace

// One analyser and one input per track, in the set's order; feed() and read() pair them by index.
StemFeed::StemFeed(const StemSet& set) {
  for (const StemTrack& t : set.tracks) {
    auto a = std::make_unique<analysis::StereoAnalyser>();
    a->attachSamples(set.sampleRate);
    analysers_.push_back(std::move(a));
    analysis::StemInput in;
    in.id = t.id;
    inputs_.push_back(std::move(in));
  }
}

// Writes frames [from, to) of each track, cut at its end: 900 to 1100 of a 1000-frame track writes
// 100. The test on `from` also keeps the unsigned `end - from` from wrapping.
void StemFeed::feed(const StemSet& set, size_t from, size_t to) {
  for (size_t s = 0; s < set.tracks.size() && s < analysers_.size(); ++s) {
    const StemTrack& t = set.tracks[s];
    const size_t end = std::min(to, t.l.size());
    if (from >= end) continue;
    analysers_[s]->write(std::span<const float>(t.l).subspan(from, end - from),
                         std::span<const float>(t.r).subspan(from, end - from));
  }
}

// When no analyser has spectra the voicer is left as it was, with no update for this time.
std::optional<analysis::StemVoicesFrame> StemFeed::read(double timeSec) {
  if (!readInputs(analysers_, inputs_)) return std::nullopt;
  return voicer_.update(inputs_, timeSec);
}

// ---- the stems on the render thread ----

// Plays every stem from one position into its own ring; the graph's own output is silence.
class StemPlayback final : public pa::RenderSource {
 public:
  // 32768 frames, about 0.68 s at 48 kHz: what a ring can take between two pump() calls, which
  // drain it.
  static constexpr size_t RING_FRAMES = size_t{1} << 15;

  StemPlayback(std::vector<StemTrack> stems, bool loop)
      : stems_(std::move(stems)),
        frames_(stems_.empty() ? 0 : static_cast<int64_t>(stems_.front().l.size())),
        loop_(loop) {
    for (size_t s = 0; s < stems_.size(); ++s)
      rings_.push_back(std::make_unique<pa::SampleRing>(RING_FRAMES));
    // Sized here so that render() need not allocate; eight quanta is also the most that one call
    // copies.
    scratchL_.resize(pa::QUANTUM_FRAMES * 8);
    scratchR_.resize(pa::QUANTUM_FRAMES * 8);
  }

  // Silences the graph's output, then copies the same stretch of every stem to its ring. While
  // stopped, the rings get nothing and the position stands still.
  void render(float* left, float* right, int n, int64_t) override {
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    if (!playing_.load(std::memory_order_relaxed) || frames_ == 0) return;
    const int64_t start = position_.load(std::memory_order_relaxed);
    const size_t count = std::min<size_t>(static_cast<size_t>(n), scratchL_.size());
    int64_t at = start;
    for (size_t s = 0; s < stems_.size(); ++s) {
      // Each stem restarts from the same position, which keeps them aligned to the sample. The
      // loop point may fall inside a block: with 1000 frames, 128 from position 900 read 900 to
      // 999, then 0 to 27, and end at 28. Without looping, the position runs on past the end and
      // reads silence.
      at = start;
      for (size_t i = 0; i < count; ++i) {
        if (loop_ && at >= frames_) at = 0;
        const bool in = at >= 0 && at < frames_;
        scratchL_[i] = in ? stems_[s].l[static_cast<size_t>(at)] : 0.0f;
        scratchR_[i] = in ? stems_[s].r[static_cast<size_t>(at)] : 0.0f;
        ++at;
      }
      rings_[s]->write(scratchL_.data(), scratchR_.data(), count);
    }
    // The wrap inside the loop comes before a read, so a block ending exactly on the last frame
    // still needs this one.
    if (loop_ && at >= frames_) at = 0;
    // A re-sync made on the main thread during this quantum wins over the advance.
    int64_t expected = start;
    // If `start` was 4800 and moveTo() has since stored 96000, the comparison fails and 96000
    // stays; a plain store would undo the move.
    position_.compare_exchange_strong(expected, at, std::memory_order_relaxed);
  }

  void setPlaying(bool on) { playing_.store(on, std::memory_order_relaxed); }
  void moveTo(int64_t frame) { position_.store(frame, std::memory_order_relaxed); }
  int64_t position() const { return position_.load(std::memory_order_relaxed); }
  int64_t frames() const { return frames_; }
  // Filled by render() and emptied by the session's pump().
  pa::SampleRing& ring(size_t s) { return *rings_[s]; }
  size_t count() const { return stems_.size(); }
  const analysis::StemId& id(size_t s) const { return stems_[s].id; }

 private:
  std::vector<StemTrack> stems_;
  int64_t frames_;
  bool loop_;
  std::vector<std::unique_ptr<pa::SampleRing>> rings_;
  std::vector<float> scratchL_, scratchR_;
  std::atomic<int64_t> position_{0};
  std::atomic<bool> playing_{false};
};

// ---- the session ----

StemSession::StemSession(std::vector<StemTrack> stems, double sampleRate, pa::FilePlayer& player,
                         pa::ClockKind clock, bool loop)
    : player_(player), rate_(sampleRate > 0 ? sampleRate : 44100) {
  // Shared with the context, which renders it; the session keeps its own pointer to steer it and
  // to drain its rings.
  playback_ = std::make_shared<StemPlayback>(std::move(stems), loop);
  for (size_t s = 0; s < playback_->count(); ++s) {
    auto a = std::make_unique<analysis::StereoAnalyser>();
    a->attachSamples(rate_);
    analysers_.push_back(std::move(a));
    analysis::StemInput in;
    in.id = playback_->id(s);
    inputs_.push_back(std::move(in));
  }
  // Nobody hears this graph: it runs on the timer (a manual clock in tests) at gain 0.
  context_ = std::make_unique<pa::AudioContext>(
      rate_, clock == pa::ClockKind::Manual ? pa::ClockKind::Manual : pa::ClockKind::Timer, 1024);
  context_->setSource(playback_);
  context_->setGain(0);
  started_ = context_->resume();
  // pump() compares the player with these two. They are read before the resync, so a later seek
  // still shows as a change.
  sawSeeks_ = player_.seeks();
  sawPlaying_ = player_.playing();
  // Born in step with the player, playing or paused as it is.
  resync();
  if (sawPlaying_) {
    playback_->setPlaying(true);
  } else {
    // The context was resumed above, so a paused start has to suspend it again.
    pause();
  }
}

StemSession::~StemSession() {
  // Closed here in the body, before the destruction of any member begins.
  if (context_) context_->close();
}

std::vector<analysis::StemId> StemSession::ids() const {
  std::vector<analysis::StemId> out;
  for (size_t s = 0; s < playback_->count(); ++s) out.push_back(playback_->id(s));
  return out;
}

double StemSession::position() const {
  return static_cast<double>(playback_->position()) / rate_;
}

double StemSession::durationSec() const {
  return static_cast<double>(playback_->frames()) / rate_;
}

void StemSession::resync() {
  // The stems land no nearer to their end than END_MARGIN_SEC. For a set shorter than that the
  // limit is 0, which also keeps the bounds of clamp in order.
  const double limit = std::max(0.0, durationSec() - END_MARGIN_SEC);
  const double at = std::clamp(player_.currentTime(), 0.0, limit);
  // 1.5 s at 44100 Hz is frame 66150.
  playback_->moveTo(static_cast<int64_t>(std::llround(at * rate_)));
  ++resyncs_;
}

void StemSession::pause() {
  paused_ = true;
  playback_->setPlaying(false);
  context_->suspend();
}

void StemSession::play() {
  paused_ = false;
  context_->resume();
  // The position is set before playing is switched on; otherwise the first blocks could come from
  // where the pause left off.
  resync();
  playback_->setPlaying(true);
}

void StemSession::pump(double nowSec) {
  const bool playing = player_.playing();
  // The player is polled, so only a change between two calls is seen. A pause and play that both
  // fall between them goes unnoticed here, and the drift check below corrects the stems if they
  // ran too far ahead.
  if (playing != sawPlaying_) {
    sawPlaying_ = playing;
    // Pause and the end suspend; play resumes and re-syncs.
    if (playing) {
      play();
    } else {
      pause();
    }
  }
  if (player_.seeks() != sawSeeks_) {
    sawSeeks_ = player_.seeks();
    // A seek while paused is only noted, since play() re-syncs in any case.
    if (!paused_) resync();
  }
  // A negative time means no check yet: the first call starts the interval.
  if (lastDriftCheck_ < 0) lastDriftCheck_ = nowSec;
  if (!paused_ && nowSec - lastDriftCheck_ >= DRIFT_CHECK_SEC) {
    lastDriftCheck_ = nowSec;
    // Smaller differences are left alone, as each re-sync makes the analysed signal jump.
    if (std::abs(player_.currentTime() - position()) > MAX_DRIFT_SEC) resync();
  }
  // This runs while paused too, so blocks rendered just before the pause do not wait in the rings
  // until play.
  for (size_t s = 0; s < playback_->count(); ++s) {
    drain_.clear();
    playback_->ring(s).read(drain_);
    if (!drain_.empty()) analysers_[s]->writeInterleaved(drain_);
  }
}

std::optional<analysis::StemVoicesFrame> StemSession::read(double timeSec) {
  // Frozen analysers would report stale energy.
  if (paused_ || analysers_.empty()) return std::nullopt;
  // None as well until at least one analyser has spectra.
  if (!readInputs(analysers_, inputs_)) return std::nullopt;
  return voicer_.update(inputs_, timeSec);
}

}  // namespace velqa::runtime

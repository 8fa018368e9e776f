// The muted stem session (see stem_session.h).
//
// Sections: the stems on the render thread, the session.
#include "runtime/audio/stem_session.h"

#include <algorithm>
#include <cmath>

namespace velqa::runtime {

namespace pa = platform::audio;

// ---- the stems on the render thread ----

// Plays every stem from one position into its own ring; the graph's own output is silence.
class StemPlayback final : public pa::RenderSource {
 public:
  static constexpr size_t RING_FRAMES = size_t{1} << 15;

  StemPlayback(std::vector<StemTrack> stems, bool loop)
      : stems_(std::move(stems)),
        frames_(stems_.empty() ? 0 : static_cast<int64_t>(stems_.front().l.size())),
        loop_(loop) {
    for (size_t s = 0; s < stems_.size(); ++s)
      rings_.push_back(std::make_unique<pa::SampleRing>(RING_FRAMES));
    scratchL_.resize(pa::QUANTUM_FRAMES * 8);
    scratchR_.resize(pa::QUANTUM_FRAMES * 8);
  }

  void render(float* left, float* right, int n, int64_t) override {
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    if (!playing_.load(std::memory_order_relaxed) || frames_ == 0) return;
    const int64_t start = position_.load(std::memory_order_relaxed);
    const size_t count = std::min<size_t>(static_cast<size_t>(n), scratchL_.size());
    int64_t at = start;
    for (size_t s = 0; s < stems_.size(); ++s) {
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
    if (loop_ && at >= frames_) at = 0;
    // A re-sync made on the main thread during this quantum wins over the advance.
    int64_t expected = start;
    position_.compare_exchange_strong(expected, at, std::memory_order_relaxed);
  }

  void setPlaying(bool on) { playing_.store(on, std::memory_order_relaxed); }
  void moveTo(int64_t frame) { position_.store(frame, std::memory_order_relaxed); }
  int64_t position() const { return position_.load(std::memory_order_relaxed); }
  int64_t frames() const { return frames_; }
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
  sawSeeks_ = player_.seeks();
  sawPlaying_ = player_.playing();
  // Born in step with the player, playing or paused as it is.
  resync();
  if (sawPlaying_) {
    playback_->setPlaying(true);
  } else {
    pause();
  }
}

StemSession::~StemSession() {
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
  const double limit = std::max(0.0, durationSec() - END_MARGIN_SEC);
  const double at = std::clamp(player_.currentTime(), 0.0, limit);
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
  resync();
  playback_->setPlaying(true);
}

void StemSession::pump(double nowSec) {
  const bool playing = player_.playing();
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
    if (!paused_) resync();
  }
  if (lastDriftCheck_ < 0) lastDriftCheck_ = nowSec;
  if (!paused_ && nowSec - lastDriftCheck_ >= DRIFT_CHECK_SEC) {
    lastDriftCheck_ = nowSec;
    if (std::abs(player_.currentTime() - position()) > MAX_DRIFT_SEC) resync();
  }
  for (size_t s = 0; s < playback_->count(); ++s) {
    drain_.clear();
    playback_->ring(s).read(drain_);
    if (!drain_.empty()) analysers_[s]->writeInterleaved(drain_);
  }
}

std::optional<analysis::StemVoicesFrame> StemSession::read(double timeSec) {
  // Frozen analysers would report stale energy.
  if (paused_ || analysers_.empty()) return std::nullopt;
  bool any = false;
  for (size_t s = 0; s < analysers_.size(); ++s) {
    const auto spectra = analysers_[s]->readChannels();
    if (!spectra) {
      inputs_[s].l.clear();
      inputs_[s].r.clear();
      continue;
    }
    any = true;
    inputs_[s].l.assign(spectra->l.begin(), spectra->l.end());
    inputs_[s].r.assign(spectra->r.begin(), spectra->r.end());
  }
  if (!any) return std::nullopt;
  return voicer_.update(inputs_, timeSec);
}

}  // namespace velqa::runtime

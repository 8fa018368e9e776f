// Shared by the latency benchmarks: a low-latency playback stream into the sound server that
// plays silence in 10 ms chunks with a 1 ms click every `chunksPerClick` chunks, and records
// when each click is due to sound (write time + the stream's reported latency); and the
// percentile of a set of figures.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

namespace velqa::bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(
      v.size() - 1, static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1))));
  return v[i];
}

// Notes the moments the analyser's mean spectrum level rises through 0.15 (re-armed once it
// falls below 0.1): one rise per click.
class LevelRises {
 public:
  using Clock = std::chrono::steady_clock;
  void feed(std::span<const float> spectrum) {
    if (spectrum.empty()) return;
    double sum = 0;
    for (float v : spectrum) sum += v;
    const double level = sum / static_cast<double>(spectrum.size());
    if (!above_ && level > 0.15) rises_.push_back(Clock::now());
    above_ = level > 0.1 ? (above_ || level > 0.15) : false;
  }
  const std::vector<Clock::time_point>& rises() const { return rises_; }

 private:
  bool above_ = false;
  std::vector<Clock::time_point> rises_;
};

enum class ClickShape { Flat, Alternating };

class ClickPlayer {
 public:
  using Clock = std::chrono::steady_clock;

  ClickPlayer(int chunksPerClick, ClickShape shape)
      : chunksPerClick_(chunksPerClick), shape_(shape) {}
  ~ClickPlayer() {
    if (s_) pa_simple_free(s_);
  }
  ClickPlayer(const ClickPlayer&) = delete;
  ClickPlayer& operator=(const ClickPlayer&) = delete;

  bool open() {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = 480 * 8 * 2;  // 20 ms
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = 480 * 8;
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    s_ = pa_simple_new(nullptr, "VELQA bench", PA_STREAM_PLAYBACK, nullptr, "clicks", &ss, nullptr,
                       &attr, &err);
    if (!s_) std::fprintf(stderr, "playback: %s\n", pa_strerror(err));
    return s_ != nullptr;
  }

  // Plays until `clicks` clicks have been written or `stop` is set.
  void run(int clicks, std::atomic<bool>& stop) {
    std::vector<float> silence(960, 0.0f), click(960, 0.0f);
    for (int i = 0; i < 48; ++i) {
      const float v = shape_ == ClickShape::Alternating && i % 2 == 0 ? -0.95f : 0.95f;
      click[i * 2] = click[i * 2 + 1] = v;
    }
    int chunk = 0, played = 0;
    while (!stop.load() && played < clicks) {
      const bool isClick = chunk % chunksPerClick_ == chunksPerClick_ - 1;
      int err = 0;
      if (isClick) {
        const pa_usec_t latency = pa_simple_get_latency(s_, &err);
        std::lock_guard<std::mutex> lock(mu_);
        due_.push_back(Clock::now() + std::chrono::microseconds(latency));
        ++played;
      }
      const auto& buf = isClick ? click : silence;
      if (pa_simple_write(s_, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
      ++chunk;
    }
  }

  std::vector<Clock::time_point> due() {
    std::lock_guard<std::mutex> lock(mu_);
    return due_;
  }

 private:
  int chunksPerClick_;
  ClickShape shape_;
  pa_simple* s_ = nullptr;
  std::mutex mu_;
  std::vector<Clock::time_point> due_;
};

}  // namespace velqa::bench

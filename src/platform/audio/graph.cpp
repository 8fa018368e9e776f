// The audio graph's context, render thread, tap and feed port (see graph.h).
#include "platform/audio/graph.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace velqa::platform::audio {

// ---- SampleRing ----

SampleRing::SampleRing(size_t capacityFrames)
    : cap_(std::max<size_t>(capacityFrames, QUANTUM_FRAMES)), data_(cap_ * 2) {}

size_t SampleRing::write(const float* left, const float* right, size_t frames) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  const size_t room = cap_ - static_cast<size_t>(head - tail);
  const size_t n = std::min(room, frames);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = static_cast<size_t>((head + i) % cap_) * 2;
    data_[at] = left[i];
    data_[at + 1] = right[i];
  }
  head_.store(head + n, std::memory_order_release);
  if (n < frames) dropped_.fetch_add(frames - n, std::memory_order_relaxed);
  return n;
}

size_t SampleRing::read(std::vector<float>& out, size_t maxFrames) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  const size_t n = std::min(static_cast<size_t>(head - tail), maxFrames);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = static_cast<size_t>((tail + i) % cap_) * 2;
    out.push_back(data_[at]);
    out.push_back(data_[at + 1]);
  }
  tail_.store(tail + n, std::memory_order_release);
  return n;
}

size_t SampleRing::available() const {
  return static_cast<size_t>(head_.load(std::memory_order_acquire) -
                             tail_.load(std::memory_order_acquire));
}

void SampleRing::clear() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

// ---- PcmFeedPort ----

bool PcmFeedPort::post(const float* interleaved, size_t length, int channels) {
  if (channels < 1) return false;
  const size_t ch = static_cast<size_t>(channels);
  const size_t perChunk = (CHUNK_SAMPLES / ch) * ch;
  if (perChunk == 0) return false;
  const size_t whole = (length / ch) * ch;
  bool all = true;
  for (size_t at = 0; at < whole; at += perChunk) {
    const size_t n = std::min(perChunk, whole - at);
    std::memcpy(scratch_.data.data(), interleaved + at, n * sizeof(float));
    scratch_.length = static_cast<uint32_t>(n);
    scratch_.channels = channels;
    if (!ring_->push(scratch_)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      all = false;
    }
  }
  return all;
}

const PcmFeedPort::Chunk* PcmFeedPort::next() { return ring_->pop(&current_) ? &current_ : nullptr; }

// ---- AudioContext ----

AudioContext::AudioContext(double sampleRate, ClockKind clock, size_t tapFrames)
    : sampleRate_(sampleRate),
      clock_(clock),
      tap_(tapFrames),
      left_(QUANTUM_FRAMES),
      right_(QUANTUM_FRAMES),
      out_(QUANTUM_FRAMES * 2) {}

AudioContext::~AudioContext() { close(); }

void AudioContext::setSource(std::shared_ptr<RenderSource> source) { source_ = std::move(source); }

bool AudioContext::resume(std::string* error) {
  if (state() == ContextState::Closed) {
    if (error) *error = "the audio context is closed";
    return false;
  }
  if (state() == ContextState::Running) return true;
  state_.store(ContextState::Running, std::memory_order_release);
  if (clock_ == ClockKind::Device) {
    stop_.store(false);
    thread_ = std::thread([this] { runDevice(); });
  }
  return true;
}

void AudioContext::close() {
  if (state() == ContextState::Closed) return;
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  state_.store(ContextState::Closed, std::memory_order_release);
}

void AudioContext::renderQuanta(int count) {
  if (clock_ != ClockKind::Manual || state() != ContextState::Running) return;
  for (int i = 0; i < count; ++i) renderOne();
}

void AudioContext::renderOne() {
  const int64_t frame = frame_.load(std::memory_order_relaxed);
  if (source_) {
    source_->render(left_.data(), right_.data(), QUANTUM_FRAMES, frame);
  } else {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
  }
  tap_.write(left_.data(), right_.data(), QUANTUM_FRAMES);
  const float g = gain_.load(std::memory_order_relaxed);
  for (int i = 0; i < QUANTUM_FRAMES; ++i) {
    out_[2 * i] = left_[i] * g;
    out_[2 * i + 1] = right_[i] * g;
  }
  frame_.store(frame + QUANTUM_FRAMES, std::memory_order_release);
}

void AudioContext::runDevice() {
  // A short playback buffer: the stream's flow control paces the render thread, and a long
  // buffer would make it render in bursts that drain the jitter buffer.
  pa_sample_spec wanted{};
  wanted.format = PA_SAMPLE_FLOAT32LE;
  wanted.rate = static_cast<uint32_t>(sampleRate_);
  wanted.channels = 2;
  pa_buffer_attr attr{};
  const uint32_t quantumBytes = QUANTUM_FRAMES * 2 * sizeof(float);
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = quantumBytes * 8;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = quantumBytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  int err = 0;
  pa_simple* stream = pa_simple_new(nullptr, "velqa", PA_STREAM_PLAYBACK, nullptr, "visualiser",
                                    &wanted, nullptr, &attr, &err);
  onServer_.store(stream != nullptr, std::memory_order_relaxed);
  const auto quantum = std::chrono::duration<double>(QUANTUM_FRAMES / sampleRate_);
  auto due = std::chrono::steady_clock::now();
  while (!stop_.load(std::memory_order_relaxed)) {
    renderOne();
    if (stream) {
      if (pa_simple_write(stream, out_.data(), quantumBytes, &err) < 0) {
        // The server went away: keep the graph running on the timer.
        pa_simple_free(stream);
        stream = nullptr;
        onServer_.store(false, std::memory_order_relaxed);
        due = std::chrono::steady_clock::now();
      }
    } else {
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(quantum);
      std::this_thread::sleep_until(due);
    }
  }
  if (stream) pa_simple_free(stream);
}

}  // namespace velqa::platform::audio

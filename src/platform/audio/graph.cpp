// The audio graph's context, render thread, tap and feed port (see graph.h).
#include "platform/audio/graph.h"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>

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

void SampleRing::clear() {
  tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
}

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

const PcmFeedPort::Chunk* PcmFeedPort::next() {
  return ring_->pop(&current_) ? &current_ : nullptr;
}

// ---- QuantumPacer ----

QuantumPacer::QuantumPacer(double sampleRate, Clock::duration maxCatchUp)
    : quantumSec_(QUANTUM_FRAMES / sampleRate), maxCatchUp_(maxCatchUp) {}

void QuantumPacer::start(Clock::time_point now) {
  origin_ = now;
  rendered_ = 0;
}

QuantumPacer::Clock::time_point QuantumPacer::at(int64_t quantum) const {
  // From the origin each time, so rounding never accumulates into drift.
  return origin_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(quantum) * quantumSec_));
}

int64_t QuantumPacer::due(Clock::time_point now) {
  if (now < at(rendered_)) return 0;
  if (now - at(rendered_) > maxCatchUp_) {
    // Too long to replay: count what is dropped and restart the grid here.
    const auto late = std::chrono::duration<double>(now - at(rendered_)).count();
    skipped_ += static_cast<int64_t>(late / quantumSec_);
    start(now);
    rendered_ = 1;
    return 1;
  }
  int64_t n = 0;
  while (at(rendered_) <= now) {
    ++rendered_;
    ++n;
  }
  return n;
}

QuantumPacer::Clock::time_point QuantumPacer::next() const {
  return at(rendered_);
}

int64_t quantaLostInStall(double gapSec, double bufferSec, double sampleRate, double maxSec) {
  // A device may take its audio in blocks that hold the writer up for a while; only a turn
  // clearly longer than that counts, so an ordinary wait never drains the graph's source.
  if (gapSec < std::max(2 * bufferSec, STALL_MIN_SEC)) return 0;
  const double lost = std::min(gapSec, maxSec) - bufferSec;
  if (!(lost > 0)) return 0;
  return static_cast<int64_t>(lost * sampleRate / QUANTUM_FRAMES);
}

// ---- AudioContext ----

AudioContext::AudioContext(double sampleRate, ClockKind clock, size_t tapFrames)
    : sampleRate_(sampleRate),
      clock_(clock),
      tap_(tapFrames),
      left_(QUANTUM_FRAMES),
      right_(QUANTUM_FRAMES),
      out_(QUANTUM_FRAMES * 2) {}

AudioContext::~AudioContext() {
  close();
}

void AudioContext::setSource(std::shared_ptr<RenderSource> source) {
  source_ = std::move(source);
}

bool AudioContext::resume(std::string* error) {
  if (state() == ContextState::Closed) {
    if (error) *error = "the audio context is closed";
    return false;
  }
  if (state() == ContextState::Running) return true;
  state_.store(ContextState::Running, std::memory_order_release);
  if (clock_ != ClockKind::Manual) {
    stop_.store(false);
    thread_ = std::thread([this] {
      raisePriority();
      if (clock_ == ClockKind::Device) {
        runDevice();
      } else {
        runTimer();
      }
    });
  }
  return true;
}

void AudioContext::suspend() {
  if (state() != ContextState::Running) return;
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  state_.store(ContextState::Suspended, std::memory_order_release);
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

void AudioContext::raisePriority() {
  // A real-time thread where the system allows one (it does for root and for users with a
  // real-time limit); otherwise the ordinary priority. The work per wake-up is a few quanta,
  // so the thread never holds a core for long.
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 5);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void AudioContext::runTimer() {
  QuantumPacer pacer(sampleRate_, std::chrono::milliseconds(500));
  pacer.start(std::chrono::steady_clock::now());
  while (!stop_.load(std::memory_order_relaxed)) {
    for (int64_t n = pacer.due(std::chrono::steady_clock::now()); n > 0; --n) renderOne();
    std::this_thread::sleep_until(pacer.next());
  }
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
  attr.tlength = quantumBytes * PLAYBACK_BUFFER_QUANTA;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = quantumBytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  int err = 0;
  pa_simple* stream = pa_simple_new(nullptr, "velqa", PA_STREAM_PLAYBACK, nullptr, "visualiser",
                                    &wanted, nullptr, &attr, &err);
  onServer_.store(stream != nullptr, std::memory_order_relaxed);
  const double bufferSec =
      static_cast<double>(attr.tlength) / quantumBytes * QUANTUM_FRAMES / sampleRate_;
  auto lastWrite = std::chrono::steady_clock::now();
  while (stream && !stop_.load(std::memory_order_relaxed)) {
    renderOne();
    if (pa_simple_write(stream, out_.data(), quantumBytes, &err) < 0) {
      // The server went away: keep the graph running on the timer.
      pa_simple_free(stream);
      stream = nullptr;
      onServer_.store(false, std::memory_order_relaxed);
      break;
    }
    // The stream's buffer is full after each write, so one turn of this loop may take as long
    // as the buffer lasts. A longer turn (the thread stalled) lost device time: render what
    // it missed and drop it, so the graph stays on the device's time.
    const auto now = std::chrono::steady_clock::now();
    const double gap = std::chrono::duration<double>(now - lastWrite).count();
    lastWrite = now;
    for (int64_t n = quantaLostInStall(gap, bufferSec, sampleRate_); n > 0; --n) renderOne();
  }
  if (stream) {
    pa_simple_free(stream);
    return;
  }
  runTimer();
}

}  // namespace velqa::platform::audio

// The audio graph: one context renders stereo audio in 128-frame quanta through
//   source (a processor or a file player) → analyser tap → gain → output.
//
// An audible graph's render thread is driven by a playback stream of the sound server, so it
// runs at the output device's pace; without a sound server a timer thread keeps the same pace.
// A silent graph (its output is never heard: the analysis of captured audio) runs on the timer
// alone: a playback stream that underruns on a busy machine loses the quanta it missed, and
// every lost quantum would stay in the jitter buffer as latency. The timer renders what a
// stall held up as soon as the thread runs again. Tests use the manual clock instead and render
// quanta themselves.
//
// The render path never allocates, locks or logs. It talks to other threads only through
// lock-free single-producer single-consumer queues: a feed port (a socket thread posts PCM
// straight to the render thread) and the analyser tap (the render thread posts the rendered
// signal, the frame loop drains it into its analysers).
//
// Sections: constants, SampleRing, PcmFeedPort, RenderSource, QuantumPacer, AudioContext.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/spsc_ring.h"

namespace velqa::platform::audio {

inline constexpr int QUANTUM_FRAMES = 128;

// A lock-free ring of interleaved stereo frames with one writer and one reader. The writer
// drops what does not fit (and counts it) rather than wait.
class SampleRing {
 public:
  explicit SampleRing(size_t capacityFrames);
  // Writer side. Returns the frames written.
  size_t write(const float* left, const float* right, size_t frames);
  // Reader side: appends up to `maxFrames` interleaved frames to `out` (L, R, L, R, ...).
  size_t read(std::vector<float>& out, size_t maxFrames = SIZE_MAX);
  size_t available() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void clear();  // reader side

 private:
  size_t cap_;
  std::vector<float> data_;
  std::atomic<uint64_t> head_{0}, tail_{0}, dropped_{0};
};

// PCM posted by another thread (a socket reader) for the render thread. Whole frames only:
// a post is split into chunks of at most CHUNK_SAMPLES samples, each holding whole frames.
class PcmFeedPort {
 public:
  static constexpr size_t CHUNK_SAMPLES = 2048;
  static constexpr size_t CHUNKS = 128;  // about 1.4 s of stereo at 48 kHz
  struct Chunk {
    std::array<float, CHUNK_SAMPLES> data;
    uint32_t length = 0;  // samples, a multiple of `channels`
    int channels = 2;
  };

  // Any thread (one at a time). Trailing samples that make no whole frame are ignored; the
  // caller keeps them for its next post. False when the port was full and audio was dropped.
  bool post(const float* interleaved, size_t length, int channels);
  // Render thread: the next chunk, or null.
  const Chunk* next();
  uint64_t droppedChunks() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<SpscRing<Chunk, CHUNKS>> ring_ = std::make_unique<SpscRing<Chunk, CHUNKS>>();
  Chunk scratch_{};  // the writer's staging chunk
  Chunk current_{};  // the reader's copy of the chunk it is using
  std::atomic<uint64_t> dropped_{0};
};

// Something that produces stereo audio on the render thread.
class RenderSource {
 public:
  virtual ~RenderSource() = default;
  // Fills n samples per channel. `frame` is the context's frame count at the quantum's start.
  // Must not allocate, lock or block.
  virtual void render(float* left, float* right, int n, int64_t frame) = 0;
};

// The pace of a timer-driven render thread. Each quantum has its due time on a fixed grid; a
// thread that wakes late renders every quantum that fell due meanwhile (back to back), so
// the audio clock keeps wall-clock time through stalls. A stall longer than `maxCatchUp`
// (a suspended machine) is not replayed: the grid restarts at the wake-up time.
class QuantumPacer {
 public:
  using Clock = std::chrono::steady_clock;
  QuantumPacer(double sampleRate, Clock::duration maxCatchUp);
  // Starts the grid: the first quantum is due at `now`.
  void start(Clock::time_point now);
  // Quanta due at `now` (0 when early). The caller renders them all, then sleeps until next().
  int64_t due(Clock::time_point now);
  Clock::time_point next() const;
  // Quanta skipped because a stall outlasted the catch-up limit.
  int64_t skipped() const { return skipped_; }

 private:
  Clock::time_point at(int64_t quantum) const;
  double quantumSec_;
  Clock::duration maxCatchUp_;
  Clock::time_point origin_{};
  int64_t rendered_ = 0;  // quanta handed out since `origin_`
  int64_t skipped_ = 0;
};

// Quanta an audible render thread lost while it stalled between two writes to its playback
// stream: what the stream's buffer (`bufferSec`) did not cover. The device played silence
// meanwhile; rendering (and dropping) these quanta keeps the graph on the device's time, so
// a stall does not stay in a jitter buffer as latency. Turns shorter than twice the buffer
// or STALL_MIN_SEC count as none; at most `maxSec` worth.
inline constexpr double STALL_MIN_SEC = 0.05;
int64_t quantaLostInStall(double gapSec, double bufferSec, double sampleRate, double maxSec = 0.5);

// Manual: the caller renders (tests). Device: the sound server's playback stream drives the
// render thread (the timer when there is no server). Timer: the monotonic clock drives it and
// nothing is played (silent graphs).
enum class ClockKind { Manual, Device, Timer };
enum class ContextState { Suspended, Running, Closed };

class AudioContext {
 public:
  // `tapFrames`: the capacity of the analyser tap (frames the reader may fall behind).
  AudioContext(double sampleRate, ClockKind clock, size_t tapFrames = 1 << 15);
  ~AudioContext();
  AudioContext(const AudioContext&) = delete;
  AudioContext& operator=(const AudioContext&) = delete;

  double sampleRate() const { return sampleRate_; }
  ClockKind clock() const { return clock_; }

  // Set the source before resume(); it must outlive the context or be cleared after close().
  void setSource(std::shared_ptr<RenderSource> source);
  // The output gain (0: silent, the graph still runs). Any thread.
  void setGain(float gain) { gain_.store(gain, std::memory_order_relaxed); }
  float gain() const { return gain_.load(std::memory_order_relaxed); }

  // Device clock: opens the playback stream (or the timer fallback) and starts the render
  // thread. Manual clock: marks the context running. False with an error text on failure.
  bool resume(std::string* error = nullptr);
  // Stops the render thread until the next resume(); the frame count holds. Nothing on a
  // closed context.
  void suspend();
  // Stops the render thread; idempotent.
  void close();
  ContextState state() const { return state_.load(std::memory_order_acquire); }
  // Whether the render thread runs on a sound-server stream (else on the timer).
  bool onSoundServer() const { return onServer_.load(std::memory_order_relaxed); }
  // Quanta the playback stream holds: a rendered quantum is heard about this much later.
  static constexpr int PLAYBACK_BUFFER_QUANTA = 8;
  // How long after rendering a quantum is heard (0 when nothing is played).
  double playbackDelaySec() const {
    return onSoundServer() ? PLAYBACK_BUFFER_QUANTA * QUANTUM_FRAMES / sampleRate_ : 0;
  }

  // Manual clock only: renders `count` quanta on the calling thread.
  void renderQuanta(int count);

  // Frames rendered so far (any thread).
  int64_t currentFrame() const { return frame_.load(std::memory_order_acquire); }
  double currentTime() const { return static_cast<double>(currentFrame()) / sampleRate_; }

  // The analyser tap: the source's output before the gain, drained by one reader.
  SampleRing& tap() { return tap_; }
  // The last rendered output quantum (after the gain), interleaved; for tests.
  const std::vector<float>& lastOutput() const { return out_; }

  // Puts the calling thread at real-time priority where the system allows it (root, or a
  // user with a real-time limit); otherwise leaves it as it is. For threads whose work per
  // wake-up is short and whose lateness is heard: rendering, capture.
  static void raisePriority();

 private:
  void renderOne();
  void runDevice();
  void runTimer();

  double sampleRate_;
  ClockKind clock_;
  std::shared_ptr<RenderSource> source_;
  std::atomic<float> gain_{1.0f};
  std::atomic<ContextState> state_{ContextState::Suspended};
  std::atomic<bool> stop_{false};
  std::atomic<bool> onServer_{false};
  std::atomic<int64_t> frame_{0};
  SampleRing tap_;
  std::vector<float> left_, right_, out_;
  std::thread thread_;
};

}  // namespace velqa::platform::audio

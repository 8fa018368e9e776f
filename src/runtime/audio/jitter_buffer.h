// The PCM jitter buffer: turns bursty PCM chunks (local capture over a loopback socket, or a
// LAN sender over Wi-Fi) into a continuous stereo signal on the audio render thread.
//
// It is an asynchronous sample-rate converter, not a splicer: buffered samples drain through
// a fractional read head (4-point Hermite, bit-exact at phase 0) whose rate a slow controller
// steers from the filtered occupancy, by at most 0.3 %. Discontinuities are kept for broken
// situations: an underrun (conceal, then re-prime) and a gross backlog (one counted resync).
//
// Everything here runs on the render thread; feeds arrive between render calls. No method
// allocates after construction.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/audio/spsc_ring.h"

namespace velqa::runtime {

struct JitterReport {
  enum class Kind { Pos, Stat } kind = Kind::Pos;
  // "pos": the fractional stream-sample position at the read head.
  double at = 0;
  // "stat"
  int64_t audioFrame = 0;
  int latencyMs = 0, occMs = 0, targetMs = 0;
  bool primed = false;
  int64_t ratioPpm = 0, arrivalPpm = 0;
  int64_t resyncs = 0, grows = 0;
  int underMs = 0;
  int64_t fedFrames = 0, feedMsgs = 0;
};

class NativePcmProcessor {
 public:
  static constexpr const char* NAME = "native-pcm";
  // Fed samples are clamped to this magnitude (24 dB above full scale). Louder is a broken or
  // hostile sender; unclamped, values near the float limit overflow the interpolation into
  // infinities.
  static constexpr float MAX_SAMPLE = 16.0f;

  // `targetMs` <= 0 means the default cushion of 120 ms.
  NativePcmProcessor(double sampleRate, double targetMs = 120, bool adaptive = false);

  // One chunk of interleaved 32-bit float PCM with `channels` channels (1: mono to both,
  // more than 2: the first two are used). Non-finite samples are fed as silence; the rest are
  // clamped to +-MAX_SAMPLE.
  void feed(const float* interleaved, size_t length, int channels = 2);
  // One quantum of n output samples. Returns true: the processor keeps running.
  bool process(float* outL, float* outR, int n, int64_t audioFrame = 0);

  // Another cushion to hold from now on (a native capture's cushion policy), within 256
  // frames and targetMax(). A deeper one fills from the feed (or, right after an underrun,
  // is already there); a shallower one is drained by the rate controller.
  void setTarget(int64_t frames);
  // Consecutive samples concealed so far (0 while the buffer holds).
  int64_t concealedRun() const { return underrun_; }
  // Drops the oldest `frames` buffered samples at once (never the last four): a backlog
  // beyond the cushion goes without waiting for the slow rate controller. Counted as a
  // resync.
  void shed(int64_t frames);
  // The occupancy when the last quantum began, and the mean size of the chunks fed.
  double lastOccupancy() const { return lastOcc_; }
  double chunk() const { return chunk_; }

  // Reports posted by process(), drained by the main thread.
  bool popReport(JitterReport* out) { return reports_.pop(out); }

  // State, for tests and diagnostics.
  int64_t target() const { return target_; }
  int64_t targetMax() const { return targetMax_; }
  int64_t avail() const { return avail_; }
  double frac() const { return frac_; }
  double ratio() const { return ratio_; }
  double ema() const { return ema_; }
  bool primed() const { return primed_; }
  int64_t resyncs() const { return resyncs_; }
  int64_t grows() const { return grows_; }
  int64_t size() const { return size_; }
  double setpoint() const { return target_ - chunk_ / 2 + halfQuantum_; }
  double position() const { return static_cast<double>(fedTotal_ - avail_) - frac_; }
  double measuredArrivalRate() const;

 private:
  void snapToTarget();
  void dropOldest(int64_t count);

  double sr_;
  bool adaptive_;
  int64_t target_, targetMax_, resyncOver_, deadband_;
  int64_t halfQuantum_ = 64;
  int64_t size_;
  std::vector<float> l_, r_;
  int64_t w_ = 0, rd_ = 0;
  double frac_ = 0;
  float pL_ = 0, pR_ = 0;
  int64_t avail_ = 0;
  double ratio_ = 1;
  double chunk_ = 0;
  bool firstFeed_ = true;
  double ema_;
  bool primed_ = false;
  float lastL_ = 0, lastR_ = 0;
  int64_t underrun_ = 0;
  double swingMax_ = 0, swingPrev_ = 0;
  int64_t swingAcc_ = 0;
  int64_t outTotal_ = 0, fedTotal_ = 0;
  int64_t mIn0_ = -1, mOut0_ = 0, mIn1_ = 0, mOut1_ = 0;
  int64_t resyncs_ = 0, grows_ = 0;
  int64_t underAcc_ = 0, feedAcc_ = 0, feedMsgs_ = 0;
  int64_t posAcc_ = 0, statAcc_ = 0;
  double lastOcc_ = 0;
  bool pendingSnap_ = false;  // an overflow waits for the next render call to snap
  SpscRing<JitterReport, 64> reports_;
};

}  // namespace velqa::runtime

/*
 * Evens out bursty PCM delivery: feed() writes interleaved chunks into a stereo ring and process()
 * renders fixed blocks from it, holding the fill near a target cushion. Playback starts only once
 * the cushion is full. From then on a slightly altered read rate absorbs small errors, and larger
 * surpluses are cut by dropping the oldest frames. In adaptive mode a dry ring raises the target
 * and primes again. feed() only marks an overflow; the trim to target happens at the start of the
 * next process() call, which also pushes the position and statistics reports.
 */
#include "runtime/audio/jitter_buffer.h"

#include <algorithm>
#include <cmath>

namespace velqa::runtime {

namespace {

int64_t roundToInt(double x) {
  return static_cast<int64_t>(std::llround(x));
}

// The finite test must come before the clamp, because clamping a NaN returns NaN.
float sanitize(float v) {
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, -NativePcmProcessor::MAX_SAMPLE, NativePcmProcessor::MAX_SAMPLE);
}

}  // namespace

NativePcmProcessor::NativePcmProcessor(double sampleRate, double targetMs, bool adaptive)
    : sr_(sampleRate), adaptive_(adaptive) {
  // The negated test also catches NaN.
  if (!(targetMs > 0)) targetMs = 120;
  target_ = std::max<int64_t>(256, roundToInt(targetMs / 1000 * sr_));
  targetMax_ = target_ + roundToInt(0.5 * sr_);
  resyncOver_ = roundToInt(0.5 * sr_);
  deadband_ = roundToInt(0.004 * sr_);
  // Holds the highest target, the surplus tolerated before a resync and one second more. At 48 kHz
  // and 180 ms: 8640 target, 32640 maximum, so 32640 + 24000 + 48000 = 104640 frames.
  size_ = std::max<int64_t>(roundToInt(2 * sr_), targetMax_ + resyncOver_ + roundToInt(sr_));
  l_.assign(static_cast<size_t>(size_), 0.0f);
  r_.assign(static_cast<size_t>(size_), 0.0f);
  ema_ = static_cast<double>(target_);
}

// Frames fed per frame rendered since the window opened; 0 means not known yet, until five seconds
// have been rendered.
double NativePcmProcessor::measuredArrivalRate() const {
  if (mIn0_ < 0) return 0;
  const int64_t span = mOut1_ - mOut0_;
  if (span < 5 * sr_) return 0;
  return static_cast<double>(mIn1_ - mIn0_) / static_cast<double>(span);
}

void NativePcmProcessor::setTarget(int64_t frames) {
  target_ = std::clamp<int64_t>(frames, 256, targetMax_);
}

void NativePcmProcessor::shed(int64_t frames) {
  // Leaves four frames, the least process() needs to render a sample.
  frames = std::min(frames, avail_ - 4);
  if (frames <= 0) return;
  dropOldest(frames);
  // The filtered occupancy drops with it, so the controller does not refill what went.
  ema_ -= static_cast<double>(frames);
  lastOcc_ -= static_cast<double>(frames);
  resyncs_ += 1;
}

// Callers keep count within avail_; the fractional read position is left as it is.
void NativePcmProcessor::dropOldest(int64_t count) {
  if (count <= 0) return;
  // The sample before the new read head becomes y0 of the interpolation window.
  const int64_t newRd = (rd_ + count) % size_;
  const int64_t prev = (newRd - 1 + size_) % size_;
  pL_ = l_[static_cast<size_t>(prev)];
  pR_ = r_[static_cast<size_t>(prev)];
  rd_ = newRd;
  avail_ -= count;
}

// Can only shorten the queue, never fill it. The arrival window restarts too, so the rate is
// unknown again for five seconds.
void NativePcmProcessor::snapToTarget() {
  if (avail_ > target_) dropOldest(avail_ - target_);
  frac_ = 0;
  ratio_ = 1;
  ema_ = setpoint();
  mIn0_ = -1;
}

void NativePcmProcessor::feed(const float* in, size_t length, int channels) {
  if (channels < 1) channels = 2;
  const int64_t frames = static_cast<int64_t>(length / static_cast<size_t>(channels));
  if (frames <= 0) return;
  fedTotal_ += frames;
  feedAcc_ += frames;
  feedMsgs_ += 1;
  if (firstFeed_) {
    chunk_ = static_cast<double>(frames);
    firstFeed_ = false;
  } else {
    chunk_ += 0.1 * (static_cast<double>(frames) - chunk_);
  }
  if (primed_) {
    if (mIn0_ < 0) {
      // This chunk is already in fedTotal_, so it serves as the baseline and only later chunks
      // count as arrivals.
      mIn0_ = fedTotal_;
      mOut0_ = outTotal_;
    }
    mIn1_ = fedTotal_;
    mOut1_ = outTotal_;
  }

  int64_t skip = 0;
  const int64_t room = size_ - 4 - avail_;
  if (frames > room) {
    // A backlog beyond the ring: the stream is broken. The snap to target waits for the next
    // render call, so a burst of many chunks arriving together counts as one resync and is
    // trimmed once, instead of snapping mid-burst and resyncing again when the rest lands.
    if (!pendingSnap_) resyncs_ += 1;
    pendingSnap_ = true;
    // With 96000 slots, 90000 queued and 10000 arriving, room is 5996, so 4004 old frames go and
    // the ring ends at 95996. A chunk larger than the ring also loses its own oldest frames
    // through skip.
    dropOldest(std::min(avail_, frames - room));
    if (frames > size_ - 4) skip = frames - (size_ - 4);
  }

  // De-interleave in runs that stop at the ring's end.
  int64_t src = skip;
  int64_t remaining = frames - skip;
  // Mono is copied to both sides; channels beyond the second are ignored.
  const int c1 = channels >= 2 ? 1 : 0;
  while (remaining > 0) {
    const int64_t run = std::min(remaining, size_ - w_);
    float* dl = &l_[static_cast<size_t>(w_)];
    float* dr = &r_[static_cast<size_t>(w_)];
    const float* s = in + src * channels;
    for (int64_t i = 0; i < run; ++i, s += channels) {
      // Untrusted input: NaN and infinities never reach the analyser, and no value is large
      // enough to overflow the interpolation.
      dl[i] = sanitize(s[0]);
      dr[i] = sanitize(s[c1]);
    }
    w_ = (w_ + run) % size_;
    src += run;
    remaining -= run;
    avail_ += run;
  }
}

bool NativePcmProcessor::process(float* outL, float* outR, int n, int64_t audioFrame) {
  if (pendingSnap_) {
    pendingSnap_ = false;
    snapToTarget();
  }
  // 1. Prime.
  if (!primed_) {
    // Returning here skips the counters below, so priming silence is not counted as underrun and
    // sends no reports.
    if (avail_ < target_) {
      std::fill(outL, outL + n, 0.0f);
      std::fill(outR, outR + n, 0.0f);
      return true;
    }
    primed_ = true;
    snapToTarget();
  }

  // 2. Steer.
  const double occ = static_cast<double>(avail_) - frac_;
  lastOcc_ = occ;
  // Smooths the occupancy over about two seconds, so single chunks do not move the playback rate.
  ema_ += (occ - ema_) * n / (2 * sr_);
  swingMax_ = std::max(swingMax_, occ);
  swingAcc_ += n;
  if (swingAcc_ >= 8 * sr_) {
    // Keeping the previous window's peak as well means a fresh window does not forget a recent
    // swing.
    swingPrev_ = swingMax_;
    swingMax_ = occ;
    swingAcc_ = 0;
  }
  const double err = ema_ - setpoint();
  if (err > resyncOver_) {
    snapToTarget();
    resyncs_ += 1;
  } else if (std::abs(err) > deadband_) {
    // At 48 kHz a surplus of 480 frames gives 480 / 1200000, or 400 ppm faster; the limit is 0.3
    // percent either way.
    ratio_ = 1 + std::clamp(err / (25 * sr_), -0.003, 0.003);
  } else {
    ratio_ = frac_ > 0 ? 1 - 0.00001 : 1;
  }
  halfQuantum_ = n / 2;
  outTotal_ += n;

  // 3. Drain.
  for (int i = 0; i < n; ++i) {
    if (avail_ < 4) {
      if (underrun_ == 0 && adaptive_) {
        const double m = measuredArrivalRate();
        // When under 99.5 percent of the needed frames arrive, a bigger cushion would only drain
        // again, so the target stays.
        const bool chronicDeficit = m > 0 && m < 0.995;
        if (!chronicDeficit && target_ < targetMax_) {
          // At 48 kHz with target 960 and peak 1500, the choice is max(960 + 1440, 1500 + 3840) =
          // 5340 frames.
          const int64_t want = std::max(
              target_ + roundToInt(0.03 * sr_),
              static_cast<int64_t>(std::max(swingMax_, swingPrev_)) + roundToInt(0.08 * sr_));
          target_ = std::min(targetMax_, want);
          grows_ += 1;
        }
        primed_ = false;
      }
      // Fades from the last sample instead of cutting to zero, which would click.
      lastL_ *= 0.85f;
      lastR_ *= 0.85f;
      outL[i] = lastL_;
      outR[i] = lastR_;
      underrun_ += 1;
      underAcc_ += 1;
      continue;
    }
    const size_t i1 = static_cast<size_t>(rd_);
    const size_t i2 = static_cast<size_t>((rd_ + 1) % size_);
    const size_t i3 = static_cast<size_t>((rd_ + 2) % size_);
    // On a whole-sample position the stored values pass through without interpolation.
    if (frac_ == 0) {
      outL[i] = l_[i1];
      outR[i] = r_[i1];
    } else {
      const double t = frac_;
      const auto hermite = [t](double y0, double y1, double y2, double y3) {
        const double c3 = 0.5 * (y3 - y0) + 1.5 * (y1 - y2);
        const double c2 = y0 - 2.5 * y1 + 2 * y2 - 0.5 * y3;
        const double c1 = 0.5 * (y2 - y0);
        return ((c3 * t + c2) * t + c1) * t + y1;
      };
      outL[i] = static_cast<float>(hermite(pL_, l_[i1], l_[i2], l_[i3]));
      outR[i] = static_cast<float>(hermite(pR_, r_[i1], r_[i2], r_[i3]));
    }
    lastL_ = outL[i];
    lastR_ = outR[i];
    underrun_ = 0;
    frac_ += ratio_;
    while (frac_ >= 1) {
      frac_ -= 1;
      pL_ = l_[static_cast<size_t>(rd_)];
      pR_ = r_[static_cast<size_t>(rd_)];
      rd_ = (rd_ + 1) % size_;
      avail_ -= 1;
    }
    if (frac_ < 0.000001) frac_ = 0;
  }

  // 4. Non-adaptive stall: a silence longer than the cushion rebuilds it.
  if (!adaptive_ && underrun_ > target_) {
    primed_ = false;
    frac_ = 0;
    ratio_ = 1;
  }

  // 5. Reports.
  posAcc_ += n;
  // Checked once per block: with 128-frame blocks a report comes every 4864 frames.
  if (posAcc_ >= 4800) {
    JitterReport r;
    r.kind = JitterReport::Kind::Pos;
    r.at = position();
    reports_.push(r);
    posAcc_ = 0;
  }
  statAcc_ += n;
  if (statAcc_ >= sr_) {
    JitterReport r;
    r.kind = JitterReport::Kind::Stat;
    r.audioFrame = audioFrame;
    r.latencyMs = static_cast<int>(std::llround(ema_ / sr_ * 1000));
    r.occMs = static_cast<int>(std::llround(lastOcc_ / sr_ * 1000));
    r.targetMs = static_cast<int>(std::llround(static_cast<double>(target_) / sr_ * 1000));
    r.primed = primed_;
    r.ratioPpm = std::llround((ratio_ - 1) * 1e6);
    const double m = measuredArrivalRate();
    // Zero stands both for no measurement yet and for an exact match.
    r.arrivalPpm = m > 0 ? std::llround((m - 1) * 1e6) : 0;
    r.resyncs = resyncs_;
    r.grows = grows_;
    r.underMs = static_cast<int>(std::llround(static_cast<double>(underAcc_) / sr_ * 1000));
    r.fedFrames = feedAcc_;
    r.feedMsgs = feedMsgs_;
    reports_.push(r);
    // Resyncs and grows stay cumulative; the values cleared here cover one report interval.
    statAcc_ = 0;
    underAcc_ = 0;
    feedAcc_ = 0;
    feedMsgs_ = 0;
  }
  return true;
}

}  // namespace velqa::runtime

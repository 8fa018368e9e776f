/*
 * Turns audio samples into smoothed magnitude spectra and reads bands, pan, flatness, chroma and
 * key from them. SmoothedSpectrum carries the memory between steps; the offline simulator feeds it
 * blocks directly, while the live analyser first unrolls its ring buffer. StereoAnalyser pairs two
 * live analysers and ignores writes until a stream is attached. Its read-outs share one pair of
 * byte arrays, so feature readings describe whichever spectrum was fetched last.
 */
#include "engine/analysis/spectrum.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velqa::analysis {

// --- SmoothedSpectrum ---

SmoothedSpectrum::SmoothedSpectrum(double smoothing)
    : smoothing_(smoothing),
      fft_(FFT_SIZE),
      window_(blackmanWindow(FFT_SIZE)),
      windowed_(FFT_SIZE),
      mag_(BIN_COUNT),
      smoothed_(BIN_COUNT, 0.0) {}

const std::vector<double>& SmoothedSpectrum::step(std::span<const float> block) {
  for (size_t i = 0; i < FFT_SIZE; ++i) {
    // A short block is padded with zeros at its end, and samples past FFT_SIZE are ignored.
    windowed_[i] = (i < block.size() ? static_cast<double>(block[i]) : 0.0) * window_[i];
  }
  fft_.magnitudes(windowed_, mag_);
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    // With smoothing 0.6, a steady magnitude of 1 starting from silence reads 0.4, then 0.64, then
    // 0.784. The result therefore depends on how often step is called.
    double s = smoothing_ * smoothed_[k] + (1 - smoothing_) * mag_[k];
    // A non-finite value (a NaN or infinite input sample) would otherwise stick forever.
    if (!std::isfinite(s)) s = 0;
    smoothed_[k] = s;
  }
  return smoothed_;
}

void SmoothedSpectrum::reset() {
  std::fill(smoothed_.begin(), smoothed_.end(), 0.0);
}

double decibelFraction(double magnitude) {
  // The negated test also catches NaN, which a plain comparison with zero would let through to the
  // logarithm.
  if (!(magnitude > 0)) return -std::numeric_limits<double>::infinity();
  const double db = 20 * std::log10(magnitude);
  // A magnitude of 0.001 is -60 dB, which lies 40/70 or about 0.571 of the way up the range.
  return (db - MIN_DECIBELS) / (MAX_DECIBELS - MIN_DECIBELS);
}

void copyWindowEndingAt(std::span<const float> samples, long long end, std::span<float> block) {
  const long long n = static_cast<long long>(samples.size());
  // Signed arithmetic matters here: with end = 100 and a 2048-sample block, start is -1948 and the
  // first 1948 outputs are silence.
  const long long start = end - static_cast<long long>(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    const long long j = start + static_cast<long long>(i);
    block[i] = j >= 0 && j < n ? samples[static_cast<size_t>(j)] : 0.0f;
  }
}

// --- SpectrumSim ---

SpectrumSim::SpectrumSim(double smoothing) : spectrum_(smoothing), out_(BIN_COUNT, 0.0f) {}

const std::vector<float>& SpectrumSim::update(std::span<const float> samples) {
  const std::vector<double>& s = spectrum_.step(samples);
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    // A fraction of 0.571 becomes level 146 here, where the live analyser's truncation gives 145.
    // Minus infinity from a silent bin clamps to 0.
    const double level = std::floor(decibelFraction(s[k]) * 255 + 0.5);
    out_[k] = static_cast<float>(std::clamp(level, 0.0, 255.0) / 255.0);
  }
  return out_;
}

// --- ChannelAnalyser ---

ChannelAnalyser::ChannelAnalyser()
    : spectrum_(ANALYSER_SMOOTHING), ring_(FFT_SIZE, 0.0f), block_(FFT_SIZE, 0.0f) {}

void ChannelAnalyser::write(std::span<const float> samples) {
  for (float v : samples) {
    ring_[written_ % FFT_SIZE] = v;
    ++written_;
  }
}

const std::array<uint8_t, BIN_COUNT>& ChannelAnalyser::readBytes() {
  const uint64_t quantum = written_ / RENDER_QUANTUM;
  // The optional starts empty so that the first read computes even at quantum 0. However many
  // quanta have passed since the last read, smoothing advances one step.
  if (lastQuantum_ && *lastQuantum_ == quantum) return bytes_;
  lastQuantum_ = quantum;
  // Before the ring has filled, the slots from here on still hold zeros, so the block starts with
  // silence and ends with the newest samples.
  const size_t start = written_ % FFT_SIZE;  // the oldest sample
  for (size_t i = 0; i < FFT_SIZE; ++i) block_[i] = ring_[(start + i) % FFT_SIZE];
  const std::vector<double>& s = spectrum_.step(block_);
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    const double level = std::floor(decibelFraction(s[k]) * 255);
    bytes_[k] = static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
  }
  return bytes_;
}

void ChannelAnalyser::reset() {
  spectrum_.reset();
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  written_ = 0;
  // Clearing this goes with zeroing written_; otherwise a new stream could match the old quantum
  // and skip its first analysis.
  lastQuantum_.reset();
  bytes_.fill(0);
}

// --- StereoAnalyser ---

BinRange readBandRange(int band, int numBands, size_t bins) {
  // The bands span the lowest 60% of the bins, and the 1.8 power makes low bands narrower: with 16
  // bands over 1024 bins, band 7 covers [138, 176). Each band gets at least one bin, so with 64
  // bands both band 0 and band 1 read bin 0.
  const double span = static_cast<double>(bins) * 0.6;
  const auto edge = [&](int b) {
    return static_cast<size_t>(std::floor(std::pow(static_cast<double>(b) / numBands, 1.8) * span));
  };
  BinRange r;
  r.lo = edge(band);
  r.hi = std::max(r.lo + 1, edge(band + 1));
  return r;
}

void StereoAnalyser::attachSamples(double sampleRate) {
  // Must come first, because detach also clears the attached flag and the rate set below.
  detach();
  attached_ = true;
  sampleRate_ = sampleRate;
}

void StereoAnalyser::detach() {
  attached_ = false;
  sampleRate_ = 0;
  left_.reset();
  right_.reset();
  bytesL_.fill(0);
  bytesR_.fill(0);
  chromaAccum_.fill(0);
}

void StereoAnalyser::write(std::span<const float> left, std::span<const float> right) {
  if (!attached_) return;
  left_.write(left);
  right_.write(right);
}

void StereoAnalyser::writeInterleaved(std::span<const float> frames) {
  if (!attached_) return;
  constexpr size_t CHUNK = 256;
  float l[CHUNK], r[CHUNK];
  // A trailing unpaired sample is dropped. Fixed stack chunks split the channels without
  // allocating.
  const size_t total = frames.size() / 2;
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(CHUNK, total - done);
    for (size_t i = 0; i < n; ++i) {
      l[i] = frames[2 * (done + i)];
      r[i] = frames[2 * (done + i) + 1];
    }
    left_.write({l, n});
    right_.write({r, n});
    done += n;
  }
}

void StereoAnalyser::fetchBytes() {
  bytesL_ = left_.readBytes();
  bytesR_ = right_.readBytes();
}

std::optional<ChannelSpectra> StereoAnalyser::readChannels() {
  if (!attached_) return std::nullopt;
  fetchBytes();
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    floatL_[k] = static_cast<float>(bytesL_[k] / 255.0);
    floatR_[k] = static_cast<float>(bytesR_[k] / 255.0);
  }
  return ChannelSpectra{floatL_, floatR_, sampleRate_};
}

StereoBandReading StereoAnalyser::read(int numBands) {
  StereoBandReading out;
  if (!attached_ || numBands <= 0) return out;
  fetchBytes();
  out.amp.resize(static_cast<size_t>(numBands));
  out.pan.resize(static_cast<size_t>(numBands));
  out.flat.resize(static_cast<size_t>(numBands));
  double widthSum = 0;
  int widthCount = 0;
  for (int b = 0; b < numBands; ++b) {
    const BinRange range = readBandRange(b, numBands, BIN_COUNT);
    const size_t lo = std::min(range.lo, BIN_COUNT), hi = std::min(range.hi, BIN_COUNT);
    double sumL = 0, sumR = 0, logSum = 0, sum = 0;
    for (size_t i = lo; i < hi; ++i) {
      sumL += bytesL_[i];
      sumR += bytesR_[i];
      // The offset keeps the logarithm finite for a silent bin.
      const double v = static_cast<double>(bytesL_[i]) + bytesR_[i] + 0.001;
      logSum += std::log(v);
      sum += v;
    }
    const size_t count = hi - lo;
    const double l = count ? sumL / static_cast<double>(count) / 255.0 : 0;
    const double r = count ? sumR / static_cast<double>(count) / 255.0 : 0;
    const auto ub = static_cast<size_t>(b);
    out.amp[ub] = (l + r) / 2;
    out.pan[ub] = l + r > 0.004 ? (r - l) / (l + r) : 0;
    // Geometric mean over arithmetic mean: equal bins give 1, while 100, 1, 1 gives about 0.14. A
    // silent band of three or more bins also reads about 1, so check amp alongside it.
    out.flat[ub] = count >= 3 ? std::min(1.0, std::exp(logSum / static_cast<double>(count)) /
                                                  (sum / static_cast<double>(count)))
                              : 0;
    // Near-silent bands are left out of the average so their unstable ratios don't skew the width.
    if (l + r > 0.02) {
      widthSum += std::abs(r - l) / (l + r);
      ++widthCount;
    }
  }
  out.width = widthCount ? widthSum / widthCount : 0;
  return out;
}

std::optional<FeatureReading> StereoAnalyser::readFeatures() {
  if (!attached_ || BIN_COUNT == 0) return std::nullopt;
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    mono_[k] = static_cast<float>((bytesL_[k] + bytesR_[k]) / 2.0);
  }
  FeatureReading out;
  out.features = computeFeatures(mono_, sampleRate_);
  for (size_t i = 0; i < 12; ++i) {
    // The average moves 3% per call, so a lasting change of chroma is about half absorbed after 23
    // calls. The key is estimated from this average and not from a single frame.
    chromaAccum_[i] = 0.97 * chromaAccum_[i] + 0.03 * out.features.chroma[i];
  }
  out.key = estimateKey(chromaAccum_);
  return out;
}

}  // namespace velqa::analysis

// The stereo analyser's maths: per channel, the last 2048 samples are Blackman-windowed,
// transformed, scaled by 1/N, smoothed over time (0.6), converted to decibels and mapped from
// −100..−30 dB onto bytes. Everything downstream (band layouts, thresholds, corpus percentiles)
// is tuned to exactly these spectra, so the live channel analyser and the offline simulator
// share one FFT kernel and differ only where they must: the live path truncates to a byte
// and smooths at most once per 128-sample render quantum; the simulator rounds.
//
// Sections: constants, SpectrumSim, ChannelAnalyser, StereoAnalyser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/analysis/features.h"
#include "engine/analysis/fft.h"

namespace velqa::analysis {

inline constexpr size_t FFT_SIZE = 2048;
inline constexpr size_t BIN_COUNT = FFT_SIZE / 2;
inline constexpr double ANALYSER_SMOOTHING = 0.6;
inline constexpr double MIN_DECIBELS = -100;
inline constexpr double MAX_DECIBELS = -30;
inline constexpr size_t RENDER_QUANTUM = 128;

// Window, transform and temporal smoothing of one channel; the byte mapping is the caller's.
class SmoothedSpectrum {
 public:
  explicit SmoothedSpectrum(double smoothing);
  // `block` holds up to FFT_SIZE samples, oldest first; missing samples read as 0.
  // Returns the smoothed magnitudes S[k] for k < BIN_COUNT.
  const std::vector<double>& step(std::span<const float> block);
  const std::vector<double>& current() const { return smoothed_; }
  void reset();

 private:
  double smoothing_;
  Radix2Fft fft_;
  std::vector<double> window_;
  std::vector<double> windowed_;
  std::vector<double> mag_;
  std::vector<double> smoothed_;
};

// Decibels of a smoothed magnitude as a fraction of the −100..−30 dB range (may lie outside
// 0..1; −infinity for 0).
double decibelFraction(double magnitude);

// Fills `block` with the block.size() samples that end just before index `end` of `samples`;
// positions outside the samples read as silence. This is how offline runs cut the analysis
// window that a live analyser would hold at that moment.
void copyWindowEndingAt(std::span<const float> samples, long long end, std::span<float> block);

// Offline twin of one channel analyser, for files: one update per block of 2048 samples.
class SpectrumSim {
 public:
  explicit SpectrumSim(double smoothing = ANALYSER_SMOOTHING);
  // 1024 values in 0..1 (byte levels rounded to the nearest, divided by 255). The returned
  // buffer is the simulator's own and is overwritten by the next update.
  const std::vector<float>& update(std::span<const float> samples);

 private:
  SmoothedSpectrum spectrum_;
  std::vector<float> out_;
};

// One live channel: keeps the most recent 2048 samples of a stream and reads byte spectra
// with analyser-node semantics.
class ChannelAnalyser {
 public:
  ChannelAnalyser();
  void write(std::span<const float> samples);
  // Fresh bytes; a second read within the same 128-sample render quantum returns the
  // previous bytes without smoothing again.
  const std::array<uint8_t, BIN_COUNT>& readBytes();
  void reset();

 private:
  SmoothedSpectrum spectrum_;
  std::vector<float> ring_;   // FFT_SIZE samples, write position `written_ % FFT_SIZE`
  std::vector<float> block_;  // the ring unrolled, oldest first
  uint64_t written_ = 0;
  std::optional<uint64_t> lastQuantum_;
  std::array<uint8_t, BIN_COUNT> bytes_{};
};

struct ChannelSpectra {
  std::span<const float> l;  // BIN_COUNT values, byte / 255; overwritten by the next read
  std::span<const float> r;
  double sampleRate = 0;
};

struct StereoBandReading {
  std::vector<double> amp, pan, flat;
  double width = 0;
};

struct FeatureReading {
  SpectralFeatures features;
  KeyEstimate key;
};

// Band edges of `read(numBands)`: band b covers bins [lo, hi).
struct BinRange {
  size_t lo = 0, hi = 0;
};
BinRange readBandRange(int band, int numBands, size_t bins);

// The two channel analysers of one stereo signal and their read-outs. The caller writes the
// samples (from the audio graph, a capture or a file) after attaching at a sample rate.
class StereoAnalyser {
 public:
  // Starts analysing a fresh stream at `sampleRate`; whatever was attached before is
  // detached first.
  void attachSamples(double sampleRate);
  // Forgets the stream, the analysers' history and the accumulated chroma.
  void detach();
  bool attached() const { return attached_; }
  double sampleRate() const { return sampleRate_; }

  void write(std::span<const float> left, std::span<const float> right);
  // Interleaved stereo frames (L, R, L, R, ...).
  void writeInterleaved(std::span<const float> frames);

  // Absent until a source is attached.
  std::optional<ChannelSpectra> readChannels();
  // Per band amp, pan and flatness plus the overall width; empty when not attached.
  StereoBandReading read(int numBands);
  // Must follow `read` in the same frame: reuses the bytes it fetched.
  std::optional<FeatureReading> readFeatures();

  const Chroma& chromaAccum() const { return chromaAccum_; }

 private:
  void fetchBytes();

  bool attached_ = false;
  double sampleRate_ = 0;
  ChannelAnalyser left_, right_;
  std::array<uint8_t, BIN_COUNT> bytesL_{}, bytesR_{};
  std::vector<float> floatL_ = std::vector<float>(BIN_COUNT);
  std::vector<float> floatR_ = std::vector<float>(BIN_COUNT);
  std::vector<float> mono_ = std::vector<float>(BIN_COUNT);
  Chroma chromaAccum_{};
};

}  // namespace velqa::analysis

// Separation of a stereo mix into four stems (drums, bass, other, vocals), the signal side:
// the `Separator` interface a separation runtime implements, the built-in spectral separator,
// and the segment pipeline that cuts a track into overlapping segments, separates them on
// parallel workers and joins them again with an overlap-add ramp.
//
// Decoding, resampling to MODEL_RATE and the stem cache live with the audio session (runtime);
// nothing here touches files.
//
// Sections: records and constants, the Separator interface, the spectral separator, the
// segment pipeline.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

// ---- records and constants ----

inline constexpr int MODEL_RATE = 44100;
inline constexpr double OVERLAP_S = 0.75;
inline constexpr size_t OVERLAP_SAMPLES = 33075;  // floor(OVERLAP_S × MODEL_RATE)
inline constexpr std::array<const char*, 4> STEM_ORDER = {"drums", "bass", "other", "vocals"};
inline constexpr int MAX_SEGMENTS = 8;

struct SeparatedStems {
  std::vector<StemId> ids;
  int sampleRate = MODEL_RATE;
  // Per stem, in `ids` order: left and right.
  std::vector<std::array<std::vector<float>, 2>> channels;
  size_t frames() const { return channels.empty() ? 0 : channels.front()[0].size(); }
};

struct SeparationStatus {
  std::string state = "idle";        // "idle", "working", "live" or "failed"
  std::optional<double> pct;         // 0..100
  std::optional<std::string> phase;  // the failure reason when failed
};

// ---- the Separator interface ----

// Eight waveforms of one segment, each as long as the input: drumsL, drumsR, bassL, bassR,
// otherL, otherR, vocalsL, vocalsR.
using StemWaveforms = std::array<std::vector<float>, 8>;

// A four-stem separator. One instance is made (its state loaded) once and shared by every
// worker: `separate` must be safe to call from several threads at once.
class Separator {
 public:
  virtual ~Separator() = default;
  // Said in the status texts: which separator ran.
  virtual std::string name() const = 0;
  // Separates one stereo segment at `sampleRate`. False with a reason on failure; a raised
  // `stop` may end it early (false, "stopped").
  virtual bool separate(std::span<const float> left, std::span<const float> right,
                        double sampleRate, StemWaveforms& out, const std::atomic<bool>* stop,
                        std::string* error) const = 0;
  // Bytes one worker holds while separating a segment of `frames` frames, beyond the segment
  // and its eight output waveforms.
  virtual size_t workingBytes(size_t frames) const = 0;
};

// The built-in separator, pure signal processing (no model): a short-time Fourier transform
// split by soft masks that always sum to one, so the stems add back to the mix.
//   drums  — the percussive part: median filtering across frequency (broadband hits) and the
//            excess over the median across time (short hits in a band that also holds a
//            steady tone, such as a kick under a bass line);
//   bass   — the harmonic part below about 200 Hz;
//   vocals — the harmonic, centre-panned part of the voice band (150 Hz – 8 kHz);
//   other  — the rest of the harmonic part.
class SpectralSeparator final : public Separator {
 public:
  static constexpr size_t FFT_SIZE = 2048;
  static constexpr size_t HOP = 512;
  static constexpr int TIME_HALF = 20;  // frames each side of the time median (about 0.23 s)
  static constexpr int FREQ_HALF = 8;   // bins each side of the frequency median
  std::string name() const override { return "built-in spectral separator"; }
  bool separate(std::span<const float> left, std::span<const float> right, double sampleRate,
                StemWaveforms& out, const std::atomic<bool>* stop,
                std::string* error) const override;
  size_t workingBytes(size_t frames) const override;
};

// ---- the segment pipeline ----

// Segments of a track: n of S frames each (the last may be shorter), each separated with
// OVERLAP_SAMPLES of context on either side.
struct SegmentPlan {
  size_t total = 0;
  size_t length = 0;  // S
  int count = 0;      // n
  size_t overlap = OVERLAP_SAMPLES;
};
// n = min(8, max(2, processors − 2)) (4 processors when unknown: 0), fewer when the track is
// so short that a segment would be shorter than the overlap (at least one).
int segmentCount(unsigned processors, size_t totalFrames, size_t overlap = OVERLAP_SAMPLES);
SegmentPlan planSegments(size_t totalFrames, int count, size_t overlap = OVERLAP_SAMPLES);
// The padded segment k: the overlap before it (the first segment repeats its first sample),
// the segment, and up to the overlap after it (zeros beyond the end).
void paddedSegment(std::span<const float> channel, const SegmentPlan& plan, int k,
                   std::vector<float>& out);
// Workers that run at once: no more than the segments, the processors (at least one), and
// what `memoryBudget` bytes hold at `bytesPerWorker` each (at least one).
int concurrentWorkers(int segments, unsigned processors, size_t memoryBudget,
                      size_t bytesPerWorker);

// Joins padded segments: sample i of padded segment k (of padded length L) lands at output
// position k·S + i − (left pad) with the weight of a triangular ramp over the padded segment,
// min(i + 1, L − i) / its maximum; each output sample is the weighted sum over the weights'
// sum. Each segment is weighted most at its own centre and least at its padded edges.
class OverlapAdd {
 public:
  OverlapAdd(const SegmentPlan& plan, size_t channels);
  void add(int k, size_t channel, std::span<const float> padded);
  // The joined channel (call once all segments were added).
  std::vector<float> take(size_t channel);

 private:
  SegmentPlan plan_;
  std::vector<std::vector<double>> sum_;
  std::vector<double> weight_;
  std::vector<bool> weighted_;
};

struct PipelineOptions {
  unsigned processors = 0;  // 0: unknown (4 assumed)
  size_t memoryBudget = size_t{1} << 30;
  // (pct, phase) as the segments complete: 28 + 70 × done / n, "separating done/n".
  std::function<void(double, const std::string&)> onProgress;
  const std::atomic<bool>* stop = nullptr;
};

// Segments, separates on parallel workers (one shared separator) and joins the four stems in
// STEM_ORDER at `sampleRate`. None with a reason when a worker fails or `stop` is raised.
std::optional<SeparatedStems> separateSignal(std::span<const float> left,
                                             std::span<const float> right, double sampleRate,
                                             const Separator& separator,
                                             const PipelineOptions& options, std::string* error);

// Signal-to-distortion ratio in dB of an estimate against its reference (both channels):
// 10·log10(|s|² / |s − ŝ|²).
double signalToDistortion(std::span<const float> refL, std::span<const float> refR,
                          std::span<const float> estL, std::span<const float> estR);

}  // namespace velqa::analysis

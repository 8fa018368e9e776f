// Estimates six instrument sources from the stereo mix: a median-filtering harmonic/percussive
// separation (a 15-frame time median and a 19-bin frequency median per bin, soft masks with
// exponent 2), then level, pan, centroid and onsets of each band's masked spectrum.
//
// This is the heaviest per-frame analysis step, so both medians run over fixed scratch
// buffers that are kept sorted by insertion: no allocation and no full sort per bin.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

struct DetectorBand {
  const char* id;
  const char* kind;  // "perc" or "harm"
  double fromHz, toHz;
  bool percussive;  // which masked spectrum the band reads
};

inline constexpr std::array<DetectorBand, 6> DETECTOR_BANDS = {{
    {"kick", "perc", 30, 130, true},
    {"snare", "perc", 130, 2200, true},
    {"hats", "perc", 2200, 16000, true},
    {"bass", "harm", 30, 260, false},
    {"harmony", "harm", 260, 2200, false},
    {"air", "harm", 2200, 16000, false},
}};

struct DetectedSourceName {
  const char* id;
  const char* label;
};
inline constexpr std::array<DetectedSourceName, 6> DETECTED_SOURCES = {{
    {"kick", "KICK"},
    {"snare", "SNARE"},
    {"hats", "HATS"},
    {"bass", "BASS"},
    {"harmony", "HARMONY"},
    {"air", "AIR"},
}};

struct SourceDetectorOptions {
  double sensitivity = 0.5;
};

// Inclusive bin range of a detector band.
struct InclusiveBins {
  size_t lo = 0, hi = 0;
};
InclusiveBins detectorBandBins(const DetectorBand& band, double sampleRate, size_t bins);

// The median of the values kept sorted in a fixed buffer: the upper median for even counts.
// Insert and remove shift in place; nothing allocates after construction.
class SortedWindow {
 public:
  explicit SortedWindow(size_t capacity) : v_(capacity) {}
  void clear() { n_ = 0; }
  void insert(float x);
  void remove(float x);  // removes one element equal to x, if present
  float median() const { return n_ ? v_[n_ / 2] : 0.0f; }
  size_t size() const { return n_; }

 private:
  std::vector<float> v_;
  size_t n_ = 0;
};

class SourceDetector {
 public:
  static constexpr int HIST = 15;
  static constexpr int FREQ_MED = 9;
  static constexpr double PEAK_DECAY = 0.997;
  static constexpr double AMP_FLOOR = 0.02;
  static constexpr double MIN_FLUX = 0.008;

  explicit SourceDetector(SourceDetectorOptions options = {});
  void setSensitivity(double v);
  double sensitivity() const { return sensitivity_; }

  // Six records in DETECTOR_BANDS order; empty for zero bins. The list is the detector's own
  // and is overwritten by the next update.
  const std::vector<DetectedSource>& update(std::span<const float> binsL,
                                            std::span<const float> binsR, double sampleRate,
                                            double timeSec);

  std::span<const float> harmonic() const { return harmonic_; }
  std::span<const float> percussive() const { return percussive_; }
  double gate() const { return gateS_; }
  double ampRef() const { return ampRef_; }

 private:
  void resize(size_t bins);

  double sensitivity_ = 0.5;
  size_t bins_ = 0;
  std::vector<float> ring_;        // HIST spectra of `bins_` values
  std::vector<float> timeSorted_;  // per bin, the filled ring values kept sorted
  int writePos_ = 0, fill_ = 0;
  std::vector<float> mono_, harmonic_, percussive_;
  SortedWindow freqWindow_{2 * FREQ_MED + 1};
  double ampRef_ = 0.06;
  double gateS_ = 0;
  std::array<double, 6> prevAmp_{}, peak_{}, lastOnset_{};
  double prevTime_ = -1;
  bool started_ = false;
  std::vector<DetectedSource> out_;
};

}  // namespace velqa::analysis

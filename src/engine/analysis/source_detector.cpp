/*
 * Averages the two channel spectra to mono, splits each bin into a harmonic and a percussive
 * share, and reduces fixed frequency bands to level, pan, centroid and onset. Two running medians
 * drive the split: one over a bin's recent frames, one over its neighbours in the current frame. A
 * final pass scales the bands, because the loudness reference and the gate depend on the loudest
 * of them. History, onset timing and both followers persist between updates, so frames must arrive
 * in time order.
 */
#include "engine/analysis/source_detector.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::analysis {

namespace {

// Inserts x into the sorted run v[0..n) (capacity n + 1 or more).
void sortedInsert(float* v, size_t n, float x) {
  size_t i = n;
  while (i > 0 && v[i - 1] > x) {
    v[i] = v[i - 1];
    --i;
  }
  v[i] = x;
}

// Removes one element equal to x from the sorted run v[0..n); returns the new length.
size_t sortedRemove(float* v, size_t n, float x) {
  // The exact float comparison works because callers pass back the very value they inserted
  // earlier.
  const float* pos = std::lower_bound(v, v + n, x);
  if (pos == v + n || *pos != x) return n;
  const size_t i = static_cast<size_t>(pos - v);
  for (size_t j = i; j + 1 < n; ++j) v[j] = v[j + 1];
  return n - 1;
}

}  // namespace

void SortedWindow::insert(float x) {
  if (n_ >= v_.size()) return;
  sortedInsert(v_.data(), n_, x);
  ++n_;
}

void SortedWindow::remove(float x) {
  n_ = sortedRemove(v_.data(), n_, x);
}

// With 1024 bins at 48 kHz, 30..130 Hz maps to 1.28..5.55 and so to bins 1..6; rounding outwards
// lets adjacent bands share edge bins. Bin 0 is left out. A band wholly above Nyquist comes back
// with lo > hi, which callers must treat as empty.
InclusiveBins detectorBandBins(const DetectorBand& band, double sampleRate, size_t bins) {
  const double nyquist = sampleRate > 0 ? sampleRate / 2 : 22050;
  const double n = static_cast<double>(bins);
  InclusiveBins r;
  r.lo = static_cast<size_t>(std::max(1.0, std::floor(band.fromHz / nyquist * n)));
  r.hi = static_cast<size_t>(std::min(n - 1, std::ceil(band.toHz / nyquist * n)));
  return r;
}

SourceDetector::SourceDetector(SourceDetectorOptions options) {
  setSensitivity(options.sensitivity);
  out_.resize(DETECTOR_BANDS.size());
  for (size_t b = 0; b < DETECTOR_BANDS.size(); ++b) {
    out_[b].id = DETECTOR_BANDS[b].id;
    out_[b].kind = DETECTOR_BANDS[b].kind;
  }
}

void SourceDetector::setSensitivity(double v) {
  sensitivity_ = clamp01(v);
}

// Ring and sorted runs are laid out by bin, so a new bin count discards them together. Setting
// lastOnset_ to -1 lets an onset at time 0 pass the 0.05 s spacing test.
void SourceDetector::resize(size_t bins) {
  bins_ = bins;
  ring_.assign(bins * HIST, 0.0f);
  timeSorted_.assign(bins * HIST, 0.0f);
  writePos_ = 0;
  fill_ = 0;
  mono_.assign(bins, 0.0f);
  harmonic_.assign(bins, 0.0f);
  percussive_.assign(bins, 0.0f);
  prevAmp_.fill(0);
  peak_.fill(0.001);
  lastOnset_.fill(-1);
  // The loudness reference and the gate carry over a re-size.
}

const std::vector<DetectedSource>& SourceDetector::update(std::span<const float> binsL,
                                                          std::span<const float> binsR,
                                                          double sampleRate, double timeSec) {
  const double dt = started_ ? clampRange(timeSec - prevTime_, 1.0 / 240.0, 0.1) : 1.0 / 60.0;
  started_ = true;
  prevTime_ = timeSec;
  const size_t bins = std::min(binsL.size(), binsR.size());
  if (bins == 0) {
    static const std::vector<DetectedSource> EMPTY;
    return EMPTY;
  }
  if (bins != bins_) resize(bins);

  // The new mono spectrum enters the ring and each bin's sorted history.
  float* slot = &ring_[static_cast<size_t>(writePos_) * bins];
  const bool full = fill_ >= HIST;
  for (size_t i = 0; i < bins; ++i) {
    const float m = (binsL[i] + binsR[i]) / 2;
    mono_[i] = m;
    float* sorted = &timeSorted_[i * HIST];
    size_t n = static_cast<size_t>(fill_);
    // Once full, the slot still holds the oldest frame, so its value must leave the sorted run
    // before the slot is overwritten below.
    if (full) n = sortedRemove(sorted, n, slot[i]);
    sortedInsert(sorted, n, m);
    slot[i] = m;
  }
  fill_ = std::min(HIST, fill_ + 1);
  const size_t medianAt = static_cast<size_t>(fill_) / 2;

  // Soft masks from the time median (harmonic) and the frequency median (percussive).
  freqWindow_.clear();
  const size_t half = FREQ_MED;
  // Seeds the window for bin 0 with bins 0..9. The loop then slides it: bin 10 drops bin 0 and
  // adds bin 19, and near the ends the window simply holds fewer values.
  for (size_t j = 0; j <= std::min(bins - 1, half); ++j) freqWindow_.insert(mono_[j]);
  for (size_t i = 0; i < bins; ++i) {
    if (i > 0) {
      // Remove before inserting: the window holds at most 2 × FREQ_MED + 1 values.
      if (i > half) freqWindow_.remove(mono_[i - half - 1]);
      if (i + half < bins) freqWindow_.insert(mono_[i + half]);
    }
    const double h = timeSorted_[i * HIST + medianAt];
    const double p = freqWindow_.median();
    const double hp = h * h, pp = p * p;
    // With h = 0.3 and p = 0.1 the shares are 0.09 and 0.01 of 0.1, so 90% goes to harmonic. The
    // small constant avoids 0/0 in silence.
    const double d = hp + pp + 1e-9;
    harmonic_[i] = static_cast<float>(mono_[i] * hp / d);
    percussive_[i] = static_cast<float>(mono_[i] * pp / d);
  }

  // Level, pan, centroid and onset per band.
  double m = 0;
  std::array<double, 6> amps{};
  for (size_t b = 0; b < DETECTOR_BANDS.size(); ++b) {
    const DetectorBand& band = DETECTOR_BANDS[b];
    const std::vector<float>& masked = band.percussive ? percussive_ : harmonic_;
    const InclusiveBins r = detectorBandBins(band, sampleRate, bins);
    double sum = 0, sumL = 0, sumR = 0, cw = 0;
    for (size_t i = r.lo; i <= r.hi && i < bins; ++i) {
      const double mi = masked[i];
      // Recovers the bin's mask so it can be applied to left and right separately; pan then
      // reflects only the masked part of the sound.
      const double ratio = mono_[i] > 1e-9 ? mi / mono_[i] : 0;
      sum += mi;
      sumL += binsL[i] * ratio;
      sumR += binsR[i] * ratio;
      cw += static_cast<double>(i) * mi;
    }
    const double count = r.hi >= r.lo ? static_cast<double>(r.hi - r.lo + 1) : 1;
    DetectedSource& o = out_[b];
    const double amp = sum / count;
    o.pan = sumL + sumR > 0.004 ? (sumR - sumL) / (sumL + sumR) : 0;
    o.freq = sum > 1e-9 ? clamp01(cw / sum / static_cast<double>(bins) / 0.6)
                        : static_cast<double>(r.lo + r.hi) / 2 / static_cast<double>(bins);
    const double flux = std::max(0.0, amp - prevAmp_[b]);
    prevAmp_[b] = amp;
    // The peak never falls below the current flux, so norm stays within 0..1 and measures this
    // rise against recent ones.
    peak_[b] = std::max(flux, PEAK_DECAY * peak_[b]);
    const double norm = flux / std::max(0.0001, peak_[b]);
    // Sensitivity 0.5 asks for more than half the recent peak rise; at 0 no onset can fire, since
    // norm never exceeds 1.
    o.onset = norm > 1 - sensitivity_ && amp > AMP_FLOOR && flux > MIN_FLUX &&
              timeSec - lastOnset_[b] > 0.05;
    if (o.onset) lastOnset_[b] = timeSec;
    o.onsetStrength = o.onset ? clamp01(norm) : 0;
    amps[b] = amp;
    m = std::max(m, amp);
  }
  writePos_ = (writePos_ + 1) % HIST;

  // One loudness reference for all bands: fast attack, slow release, never below 0.05.
  if (m > ampRef_) {
    ampRef_ += (m - ampRef_) * clamp01(dt / 0.25);
  } else {
    ampRef_ += (std::max(0.05, m) - ampRef_) * clamp01(dt / 8);
  }
  ampRef_ = std::max(0.05, ampRef_);
  // The gate target is 0 up to a loudest band of 0.012, 0.5 at 0.022 and 1 from 0.032. It opens at
  // once but closes gradually, so short gaps don't cut the sources off.
  const double target = clamp01((m - 0.012) / 0.02);
  gateS_ = target > gateS_ ? target : gateS_ + (target - gateS_) * clamp01(dt / 0.3);

  for (size_t b = 0; b < out_.size(); ++b) {
    DetectedSource& o = out_[b];
    o.amp = std::pow(clamp01(amps[b] / ampRef_), 0.75) * gateS_;
    o.onsetStrength *= gateS_;
    // Onsets dropped here have already set lastOnset_, so they still start the 0.05 s spacing.
    if (gateS_ < 0.5) {
      o.onset = false;
      o.onsetStrength = 0;
    }
  }
  return out_;
}

}  // namespace velqa::analysis

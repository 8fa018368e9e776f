// Spectral features of one magnitude spectrum: chroma, dominant pitch, centroid, roll-off,
// flatness, and the key estimate over a (slowly accumulated) chroma.
//
// Spectra are non-negative magnitudes; bin i stands for i / n × (sampleRate / 2) Hz.
#pragma once

#include <array>
#include <span>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

using Chroma = std::array<double, 12>;

// Krumhansl–Kessler key profiles, indexed from the tonic upward.
inline constexpr std::array<double, 12> KS_MAJOR = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                    2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> KS_MINOR = {6.33, 2.68, 3.52, 5.38, 2.6,  3.53,
                                                    2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

struct DominantPitch {
  int pc = -1;  // -1 when no pitch class carries anything
  double strength = 0;
};

struct SpectralFeatures {
  Chroma chroma{};
  int pitchClass = -1;
  double pitchStrength = 0;
  double centroid = 0;
  double rolloff = 0;
  double flatness = 0;
};

// Pitch-class profile of the bins between 55 Hz and 5 kHz, normalised to a maximum of 1.
Chroma computeChroma(std::span<const float> mag, double sampleRate);
DominantPitch dominantPitch(const Chroma& chroma);
double spectralCentroid(std::span<const float> mag);
double spectralRolloff(std::span<const float> mag, double pct = 0.85);
double spectralFlatness(std::span<const float> mag);
// Product-moment correlation; 0 when either list has no variance or the lengths differ.
double pearson(std::span<const double> a, std::span<const double> b);
// Best-correlating major or minor profile; ties keep the lower tonic and major.
KeyEstimate estimateKey(const Chroma& chroma);
SpectralFeatures computeFeatures(std::span<const float> mag, double sampleRate);

// Pitch-class profile of the spectral peaks only, for estimating the key of a whole track.
// `levels` are analyser byte levels scaled to 0..1 (−100..−30 dB). Those spectra saturate on
// loud material and give every low bin several semitones, so summing every bin (as
// computeChroma does) drowns the notes in leakage; here the levels are turned back into
// linear magnitudes, only local maxima between 80 Hz and 5 kHz count, each at its
// interpolated frequency and with the square root of its magnitude; a peak on the third or fifth
// harmonic of a lower peak counts a quarter. Maximum 1 unless all 0.
Chroma computePeakChroma(std::span<const float> levels, double sampleRate);

}  // namespace velqa::analysis

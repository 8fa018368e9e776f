#include "engine/analysis/features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velqa::analysis {

namespace {
// The weight of a spectral peak that is the third or fifth harmonic of a lower one.
constexpr double HARMONIC_WEIGHT = 0.25;

// The pitch class of every bin of an n-bin spectrum at one sample rate, -1 outside 55 Hz..5 kHz.
// Every frame of a stream asks for the same layout, so it is computed once per thread.
const std::vector<int8_t>& binPitchClasses(size_t n, double sampleRate) {
  thread_local std::vector<int8_t> classes;
  thread_local size_t forBins = 0;
  thread_local double forRate = 0;
  if (forBins == n && forRate == sampleRate) return classes;
  classes.assign(n, -1);
  const double nyquist = sampleRate / 2;
  for (size_t i = 1; i < n; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(n) * nyquist;
    if (f < 55 || f > 5000) continue;
    const double midi = 69 + 12 * std::log2(f / 440);
    int pc = static_cast<int>(std::lround(midi)) % 12;
    if (pc < 0) pc += 12;
    classes[i] = static_cast<int8_t>(pc);
  }
  forBins = n;
  forRate = sampleRate;
  return classes;
}

}  // namespace

Chroma computeChroma(std::span<const float> mag, double sampleRate) {
  Chroma c{};
  const size_t n = mag.size();
  if (n == 0 || !(sampleRate > 0)) return c;
  const std::vector<int8_t>& classes = binPitchClasses(n, sampleRate);
  for (size_t i = 1; i < n; ++i) {
    const double m = mag[i];
    if (!(m > 0) || classes[i] < 0) continue;
    c[static_cast<size_t>(classes[i])] += m;
  }
  const double mx = *std::max_element(c.begin(), c.end());
  if (mx > 0) {
    for (double& v : c) v /= mx;
  }
  return c;
}

DominantPitch dominantPitch(const Chroma& chroma) {
  DominantPitch d;
  double mx = 0, sum = 0;
  for (int i = 0; i < 12; ++i) {
    sum += chroma[static_cast<size_t>(i)];
    if (chroma[static_cast<size_t>(i)] > mx) {
      mx = chroma[static_cast<size_t>(i)];
      d.pc = i;
    }
  }
  if (!(sum > 0)) return DominantPitch{};
  const double mean = sum / 12;
  d.strength = std::min(1.0, (mx - mean) / (mx + 0.000001));
  return d;
}

double spectralCentroid(std::span<const float> mag) {
  const size_t n = mag.size();
  if (n < 2) return 0;
  double num = 0, den = 0;
  for (size_t i = 0; i < n; ++i) {
    num += static_cast<double>(i) * mag[i];
    den += mag[i];
  }
  if (den == 0) return 0;
  return num / den / static_cast<double>(n - 1);
}

double spectralRolloff(std::span<const float> mag, double pct) {
  const size_t n = mag.size();
  if (n < 2) return 0;
  double total = 0;
  for (float m : mag) total += m;
  if (total == 0) return 0;
  const double target = pct * total;
  double run = 0;
  for (size_t i = 0; i < n; ++i) {
    run += mag[i];
    if (run >= target) return static_cast<double>(i) / static_cast<double>(n - 1);
  }
  return 1;
}

double spectralFlatness(std::span<const float> mag) {
  const size_t n = mag.size();
  if (n < 2) return 0;
  double logSum = 0, sum = 0;
  for (size_t i = 1; i < n; ++i) {
    const double m = static_cast<double>(mag[i]) + 0.000001;
    logSum += std::log(m);
    sum += m;
  }
  const double count = static_cast<double>(n - 1);
  const double geo = std::exp(logSum / count);
  const double arith = sum / count;
  return std::min(1.0, geo / arith);
}

double pearson(std::span<const double> a, std::span<const double> b) {
  const size_t n = a.size();
  if (n == 0 || b.size() != n) return 0;
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa == 0 || sbb == 0) return 0;
  return sab / std::sqrt(saa * sbb);
}

KeyEstimate estimateKey(const Chroma& chroma) {
  double best = -2;
  int bestTonic = 0;
  bool bestMinor = false;
  std::array<double, 12> rotated{};
  for (int t = 0; t < 12; ++t) {
    for (int i = 0; i < 12; ++i)
      rotated[static_cast<size_t>(i)] = chroma[static_cast<size_t>((i + t) % 12)];
    const double major = pearson(rotated, KS_MAJOR);
    if (major > best) {
      best = major;
      bestTonic = t;
      bestMinor = false;
    }
    const double minor = pearson(rotated, KS_MINOR);
    if (minor > best) {
      best = minor;
      bestTonic = t;
      bestMinor = true;
    }
  }
  KeyEstimate k;
  k.tonic = bestTonic;
  k.mode = bestMinor ? "minor" : "major";
  k.strength = std::max(0.0, best);
  return k;
}

SpectralFeatures computeFeatures(std::span<const float> mag, double sampleRate) {
  SpectralFeatures f;
  f.chroma = computeChroma(mag, sampleRate);
  const DominantPitch d = dominantPitch(f.chroma);
  f.pitchClass = d.pc;
  f.pitchStrength = d.strength;
  f.centroid = spectralCentroid(mag);
  f.rolloff = spectralRolloff(mag, 0.85);
  f.flatness = spectralFlatness(mag);
  return f;
}

Chroma computePeakChroma(std::span<const float> levels, double sampleRate) {
  Chroma c{};
  const size_t n = levels.size();
  if (n < 4 || !(sampleRate > 0)) return c;
  // The levels are bytes / 255 in the analyser, so a table of the 256 byte levels serves all
  // of them; a level between bytes is converted directly.
  static const std::array<double, 256> TABLE = [] {
    std::array<double, 256> t{};
    for (size_t b = 1; b < t.size(); ++b) {
      t[b] = std::pow(10.0, (static_cast<double>(b) / 255 * 70 - 100) / 20);
    }
    return t;
  }();
  const auto linear = [&](size_t i) {
    const double v = levels[i];
    if (!(v > 0)) return 0.0;
    const double byte = v * 255;
    const auto b = static_cast<size_t>(std::lround(byte));
    if (b < TABLE.size() && std::abs(byte - static_cast<double>(b)) < 1e-4) return TABLE[b];
    return std::pow(10.0, (v * 70 - 100) / 20);
  };
  struct Peak {
    double f, m;
  };
  constexpr size_t MAX_PEAKS = 256;
  std::array<Peak, MAX_PEAKS> peaks{};
  size_t count = 0;
  const double hzPerBin = sampleRate / 2 / static_cast<double>(n);
  for (size_t i = 1; i + 1 < n && count < MAX_PEAKS;) {
    const double m = linear(i);
    if (!(m > linear(i - 1))) {
      ++i;
      continue;
    }
    // A saturated peak is a plateau of equal levels: take its centre.
    size_t j = i;
    while (j + 1 < n && levels[j + 1] == levels[i]) ++j;
    const size_t next = j + 1;
    if (next >= n || linear(next) > m) {
      i = next;
      continue;
    }
    double pos = (static_cast<double>(i) + static_cast<double>(j)) / 2;
    if (i == j) {
      // Parabolic interpolation of the log magnitudes around a single-bin peak.
      const double a = std::log(linear(i - 1) + 1e-12), b = std::log(m),
                   d = std::log(linear(i + 1) + 1e-12);
      const double den = a - 2 * b + d;
      if (den < 0) pos += 0.5 * (a - d) / den;
    }
    const double f = pos * hzPerBin;
    if (f > 5000) break;
    if (f >= 40) peaks[count++] = Peak{f, m};
    i = next;
  }
  for (size_t p = 0; p < count; ++p) {
    const double f = peaks[p].f;
    if (f < 80) continue;
    // The third and fifth harmonics of a note sound a fifth and a major third above it; a
    // peak that sits on one of a clearly present lower peak counts little, or every note
    // would vote for its dominant (and every minor key for its major third).
    double weight = 1;
    for (size_t q = 0; q < p && weight == 1; ++q) {
      for (const double h : {3.0, 5.0}) {
        const double ratio = f / (peaks[q].f * h);
        if (std::abs(ratio - 1) < 0.02 && peaks[q].m > 0.3 * peaks[p].m) {
          weight = HARMONIC_WEIGHT;
          break;
        }
      }
    }
    const double midi = 69 + 12 * std::log2(f / 440);
    int pc = static_cast<int>(std::lround(midi)) % 12;
    if (pc < 0) pc += 12;
    c[static_cast<size_t>(pc)] += weight * std::sqrt(peaks[p].m);
  }
  const double mx = *std::max_element(c.begin(), c.end());
  if (mx > 0) {
    for (double& v : c) v /= mx;
  }
  return c;
}

}  // namespace velqa::analysis

#include "engine/analysis/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velqa::analysis {

// A real input of n samples is transformed as n/2 complex samples (even samples real, odd
// samples imaginary) and then split into the spectrum of the real signal: half the work of a
// complex transform of size n, the same result up to rounding.
Radix2Fft::Radix2Fft(size_t size) : n_(size), bits_(0) {
  if (size < 2 || (size & (size - 1)) != 0)
    throw std::invalid_argument("FFT size must be a power of two");
  const size_t m = n_ / 2;
  while ((size_t{1} << bits_) < m) ++bits_;
  bitReversed_.resize(m);
  for (size_t i = 0; i < m; ++i) {
    size_t r = 0;
    for (unsigned b = 0; b < bits_; ++b) r |= ((i >> b) & 1u) << (bits_ - 1 - b);
    bitReversed_[i] = r;
  }
  cos_.resize(m);
  sin_.resize(m);
  for (size_t k = 0; k < m; ++k) {
    const double a = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
    cos_[k] = std::cos(a);
    sin_[k] = std::sin(a);
  }
  re_.resize(m);
  im_.resize(m);
}

void Radix2Fft::magnitudes(std::span<const double> input, std::span<double> out) {
  const size_t m = n_ / 2;
  const auto sample = [&](size_t i) { return i < input.size() ? input[i] : 0.0; };
  for (size_t i = 0; i < m; ++i) {
    re_[bitReversed_[i]] = sample(2 * i);
    im_[bitReversed_[i]] = sample(2 * i + 1);
  }
  // Iterative decimation in time over the m complex samples; the twiddles of size m are every
  // second entry of the size-n table.
  for (size_t len = 2; len <= m; len <<= 1) {
    const size_t half = len / 2;
    const size_t step = 2 * (m / len);
    for (size_t start = 0; start < m; start += len) {
      for (size_t j = 0; j < half; ++j) {
        const double wr = cos_[j * step];
        const double wi = -sin_[j * step];
        const size_t a = start + j, b = a + half;
        const double tr = re_[b] * wr - im_[b] * wi;
        const double ti = re_[b] * wi + im_[b] * wr;
        re_[b] = re_[a] - tr;
        im_[b] = im_[a] - ti;
        re_[a] += tr;
        im_[a] += ti;
      }
    }
  }
  // Split: X[k] = E[k] + W^k·O[k] with E = (Z[k] + conj Z[m−k]) / 2 and
  // O = (Z[k] − conj Z[m−k]) / 2i, W = e^(−2πi/n).
  const size_t bins = std::min(out.size(), m);
  const double scale = 1.0 / static_cast<double>(n_);
  for (size_t k = 0; k < bins; ++k) {
    const size_t mk = k == 0 ? 0 : m - k;
    const double er = (re_[k] + re_[mk]) / 2, ei = (im_[k] - im_[mk]) / 2;
    const double orr = (im_[k] + im_[mk]) / 2, oi = -(re_[k] - re_[mk]) / 2;
    const double wr = cos_[k], wi = -sin_[k];
    const double xr = er + wr * orr - wi * oi;
    const double xi = ei + wr * oi + wi * orr;
    out[k] = std::sqrt(xr * xr + xi * xi) * scale;
  }
}

std::vector<double> blackmanWindow(size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    w[i] = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
  }
  return w;
}

}  // namespace velqa::analysis

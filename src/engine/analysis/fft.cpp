#include "engine/analysis/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velqa::analysis {

Radix2Fft::Radix2Fft(size_t size) : n_(size), bits_(0) {
  if (size < 2 || (size & (size - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two");
  while ((size_t{1} << bits_) < n_) ++bits_;
  bitReversed_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    size_t r = 0;
    for (unsigned b = 0; b < bits_; ++b) r |= ((i >> b) & 1u) << (bits_ - 1 - b);
    bitReversed_[i] = r;
  }
  cos_.resize(n_ / 2);
  sin_.resize(n_ / 2);
  for (size_t k = 0; k < n_ / 2; ++k) {
    const double a = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
    cos_[k] = std::cos(a);
    sin_[k] = std::sin(a);
  }
  re_.resize(n_);
  im_.resize(n_);
}

void Radix2Fft::magnitudes(std::span<const double> input, std::span<double> out) {
  for (size_t i = 0; i < n_; ++i) {
    re_[bitReversed_[i]] = i < input.size() ? input[i] : 0.0;
    im_[i] = 0;
  }
  for (size_t len = 2; len <= n_; len <<= 1) {
    const size_t half = len / 2;
    const size_t step = n_ / len;
    for (size_t start = 0; start < n_; start += len) {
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
  const size_t bins = std::min(out.size(), n_ / 2);
  const double scale = 1.0 / static_cast<double>(n_);
  for (size_t k = 0; k < bins; ++k) out[k] = std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]) * scale;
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

// The one FFT kernel of the analysis engine: an iterative radix-2 decimation-in-time transform
// of a real, windowed block (computed as a half-size complex transform), used by both the live
// analyser maths and the offline spectrum simulator so the two can never drift apart.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velqa::analysis {

class Radix2Fft {
 public:
  // `size` must be a power of two, at least 2.
  explicit Radix2Fft(size_t size);

  size_t size() const { return n_; }

  // Transforms `input` (size() real samples, already windowed) and writes |X[k]| / size() for
  // k = 0 .. size()/2 - 1 into `magnitudes`. Allocation-free.
  void magnitudes(std::span<const double> input, std::span<double> magnitudes);

 private:
  size_t n_;
  unsigned bits_;
  std::vector<size_t> bitReversed_;  // of the size/2 complex samples
  std::vector<double> cos_, sin_;    // cos and sin of 2πk/size for k < size/2
  std::vector<double> re_, im_;      // size/2 complex samples
};

// The Blackman window w[i] = 0.42 − 0.5·cos(2πi/N) + 0.08·cos(4πi/N).
std::vector<double> blackmanWindow(size_t n);

}  // namespace velqa::analysis

/*
 * Reads the weights of a small convolutional network from bytes, turns spectra into mel bands,
 * runs the network over them and picks peaks from its output. Parsing checks the shape and length,
 * then records where each weight group starts in one flat array, and the run reads the weights
 * through those offsets. Activations are stored channel by channel, while the bands come in frame
 * by frame and are transposed first. Each block adds its result to a running activation, from
 * which two sigmoid outputs per frame are formed. The functions share no state beyond the model
 * and buffers passed to them.
 */
#include "engine/analysis/student_net.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/analysis/spectrum.h"

namespace velqa::analysis {

namespace {

constexpr size_t HEADER = 20;
constexpr int GROUPS = 4;
// Keeps the divisor above zero when a group's activations are all equal.
constexpr double NORM_EPS = 1e-5;

// Builds the value from little-endian bytes, whatever the host's byte order. The caller must make
// sure that four bytes exist at the offset.
uint32_t readU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

float readF32(std::span<const uint8_t> b, size_t at) {
  const uint32_t bits = readU32(b, at);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The HTK mel scale, on which 1000 Hz is about 1000 mel; htkHz is its exact inverse.
double htkMel(double f) {
  return 2595 * std::log10(1 + f / 700);
}
double htkHz(double m) {
  return 700 * (std::pow(10.0, m / 2595) - 1);
}

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// out[o][t] = bias[o] + Σ_i Σ_j w[(o·nIn + i)·3 + j] · in[i][t + (j − 1)·d], zero padded.
// Activations are channel-major (channel c at [c·n, (c + 1)·n)).
bool convolve(const float* w, const float* bias, const std::vector<float>& in, size_t nIn,
              std::vector<float>& out, size_t nOut, size_t n, size_t d,
              const std::atomic<bool>* cancel) {
  for (size_t o = 0; o < nOut; ++o) {
    if (cancelled(cancel)) return false;
    float* y = out.data() + o * n;
    std::fill(y, y + n, bias[o]);
    for (size_t i = 0; i < nIn; ++i) {
      const float* x = in.data() + i * n;
      const float* k = w + (o * nIn + i) * 3;
      for (size_t t = 0; t < n; ++t) y[t] += k[1] * x[t];
      // With d >= n both side taps fall wholly in the zero padding. Otherwise the loop bounds do
      // the padding: for n = 5 and d = 2 the left tap adds to frames 2..4 and the right tap to
      // frames 0..2.
      if (d < n) {
        for (size_t t = d; t < n; ++t) y[t] += k[0] * x[t - d];
        for (size_t t = 0; t + d < n; ++t) y[t] += k[2] * x[t + d];
      }
    }
  }
  return true;
}

// Extreme (though finite) weights can overflow the activations; what is no number then counts
// as no evidence at all.
float sigmoid(double x) {
  return std::isnan(x) ? 0.0f : static_cast<float>(1 / (1 + std::exp(-x)));
}

}  // namespace

// Counts the input convolution, the blocks (weights, bias, scale, shift) and the two-output head.
// For 4 channels, 8 bands and 1 block: 96 + 4 + 60 + 8 + 2 = 170.
uint64_t studentParamCount(uint64_t ch, uint64_t bands, uint64_t nBlocks) {
  return ch * bands * 3 + ch + nBlocks * (3 * ch * ch + 3 * ch) + 2 * ch + 2;
}

std::optional<StudentModel> parseStudentWeights(std::span<const uint8_t> b) {
  if (b.size() < HEADER) return std::nullopt;
  if (std::memcmp(b.data(), "VELS", 4) != 0 || readU32(b, 4) != 1) return std::nullopt;
  const uint32_t ch = readU32(b, 8), bands = readU32(b, 12), nBlocks = readU32(b, 16);
  // The ranges are checked before any size is computed from them, which bounds the parameter count
  // at about 25.6 million. The channel count must divide by 4 because runStudent splits the
  // channels into GROUPS equal parts.
  if (ch < 4 || ch > 512 || ch % 4 != 0) return std::nullopt;
  if (bands < 8 || bands > 256) return std::nullopt;
  if (nBlocks < 1 || nBlocks > 32) return std::nullopt;
  const size_t header = HEADER + 4 * size_t{nBlocks};
  if (header > b.size()) return std::nullopt;
  StudentModel m;
  m.ch = static_cast<int>(ch);
  m.bands = static_cast<int>(bands);
  for (uint32_t k = 0; k < nBlocks; ++k) {
    const uint32_t d = readU32(b, HEADER + 4 * k);
    if (d < 1 || d > 4096) return std::nullopt;
    m.dils.push_back(static_cast<int>(d));
  }
  const uint64_t nFloats = studentParamCount(ch, bands, nBlocks);
  // An exact match before the resize means memory is allocated only for parameters that the file
  // really holds.
  if (b.size() != header + 4 * nFloats) return std::nullopt;
  m.params.resize(nFloats);
  for (size_t i = 0; i < nFloats; ++i) {
    const float v = readF32(b, header + 4 * i);
    if (!std::isfinite(v)) return std::nullopt;
    m.params[i] = v;
  }
  size_t at = 0;
  // Hands out consecutive offsets. The order of the calls is the file's layout, and their sum must
  // equal studentParamCount, or later groups would point at the wrong values.
  const auto take = [&](size_t count) {
    const size_t here = at;
    at += count;
    return here;
  };
  m.inW = take(size_t{ch} * bands * 3);
  m.inB = take(ch);
  for (uint32_t k = 0; k < nBlocks; ++k) {
    m.blockW.push_back(take(size_t{ch} * ch * 3));
    m.blockB.push_back(take(ch));
    m.blockScale.push_back(take(ch));
    m.blockShift.push_back(take(ch));
  }
  m.headW = take(2 * size_t{ch});
  m.headB = take(2);
  return m;
}

double studentMacsPerFrame(const StudentModel& m) {
  const double ch = m.ch, bands = m.bands, blocks = static_cast<double>(m.dils.size());
  return ch * bands * 3 + blocks * 3 * ch * ch + 2 * ch;
}

// The products are formed in double, so a huge n cannot wrap around. With 256 channels the
// activation limit allows 250,000 frames. An empty model fails on ch.
bool studentWorkAcceptable(const StudentModel& m, size_t n) {
  return m.ch > 0 && studentMacsPerFrame(m) <= STUDENT_MAX_MACS_PER_FRAME &&
         static_cast<double>(m.ch) * static_cast<double>(n) <= STUDENT_MAX_ACTIVATIONS;
}

std::vector<float> melFilterbank(double sampleRate) {
  // Band b spans edges b to b + 2 and peaks at b + 1, so 48 bands need 50 edges.
  constexpr size_t EDGES = STUDENT_BANDS + 2;
  std::array<double, EDGES> edge{};
  const double lo = htkMel(STUDENT_FMIN), hi = htkMel(STUDENT_FMAX);
  for (size_t i = 0; i < EDGES; ++i) {
    edge[i] = htkHz(lo + (hi - lo) * static_cast<double>(i) / (EDGES - 1));
  }
  // Converting to mel and back can be off by rounding, so the outer edges are set exactly.
  edge.front() = STUDENT_FMIN;
  edge.back() = STUDENT_FMAX;
  std::vector<float> fb(STUDENT_BANDS * BIN_COUNT, 0.0f);
  for (size_t b = 0; b < STUDENT_BANDS; ++b) {
    const double e0 = edge[b], e1 = edge[b + 1], e2 = edge[b + 2];
    float* row = fb.data() + b * BIN_COUNT;
    double sum = 0;
    for (size_t k = 0; k < BIN_COUNT; ++k) {
      const double f = static_cast<double>(k) * sampleRate / FFT_SIZE;
      const double v = std::max(
          0.0, std::min((f - e0) / std::max(e1 - e0, 1e-9), (e2 - f) / std::max(e2 - e1, 1e-9)));
      row[k] = static_cast<float>(v);
      sum += v;
    }
    // A low band can be narrower than the bin spacing and catch no bin; its row then stays zero
    // instead of dividing by zero.
    if (sum > 0) {
      for (size_t k = 0; k < BIN_COUNT; ++k) row[k] = static_cast<float>(row[k] / sum);
    }
  }
  return fb;
}

void melBands(std::span<const float> fb, std::span<const float> spectrum, std::span<float> out) {
  const size_t bins = std::min(spectrum.size(), BIN_COUNT);
  for (size_t b = 0; b < STUDENT_BANDS && b < out.size(); ++b) {
    const float* row = fb.data() + b * BIN_COUNT;
    double v = 0;
    for (size_t k = 0; k < bins; ++k) v += double{row[k]} * spectrum[k];
    // Rounds to steps of 1/255, so 0.5 becomes 128/255, about 0.502.
    out[b] = static_cast<float>(std::round(v * 255) / 255);
  }
}

std::optional<StudentActivations> runStudent(const StudentModel& m, std::span<const float> bands,
                                             size_t n, const std::atomic<bool>* cancel) {
  const size_t ch = static_cast<size_t>(m.ch), nb = static_cast<size_t>(m.bands);
  if (!studentWorkAcceptable(m, n) || bands.size() < n * nb) return std::nullopt;
  StudentActivations out;
  if (n == 0) return out;
  // Band-major input, then the input convolution.
  std::vector<float> in(nb * n);
  for (size_t t = 0; t < n; ++t) {
    for (size_t i = 0; i < nb; ++i) in[i * n + t] = bands[t * nb + i];
  }
  const float* p = m.params.data();
  std::vector<float> a(ch * n), y(ch * n);
  if (!convolve(p + m.inW, p + m.inB, in, nb, a, ch, n, 1, cancel)) return std::nullopt;
  in = {};

  const size_t perGroup = ch / GROUPS;
  // One residual block: a dilated convolution of a into y, group normalisation of y, then scale,
  // shift and ELU, added back onto a. y is overwritten by the next block.
  for (size_t k = 0; k < m.dils.size(); ++k) {
    if (!convolve(p + m.blockW[k], p + m.blockB[k], a, ch, y, ch, n, static_cast<size_t>(m.dils[k]),
                  cancel)) {
      return std::nullopt;
    }
    const float* scale = p + m.blockScale[k];
    const float* shift = p + m.blockShift[k];
    for (size_t g = 0; g < GROUPS; ++g) {
      const float* from = y.data() + g * perGroup * n;
      const size_t count = perGroup * n;
      // Mean and variance cover all channels of the group over all n frames, so each output
      // depends on the whole input. Running a track in pieces would give different activations.
      double sum = 0, sq = 0;
      for (size_t i = 0; i < count; ++i) sum += from[i];
      const double mean = sum / static_cast<double>(count);
      for (size_t i = 0; i < count; ++i) sq += (from[i] - mean) * (from[i] - mean);
      const double inv = 1 / std::sqrt(sq / static_cast<double>(count) + NORM_EPS);
      for (size_t c = g * perGroup; c < (g + 1) * perGroup; ++c) {
        float* row = y.data() + c * n;
        float* res = a.data() + c * n;
        for (size_t t = 0; t < n; ++t) {
          const double v = (row[t] - mean) * inv * scale[c] + shift[c];
          // ELU: positive values pass unchanged and negative ones level off at -1, so v = -1 adds
          // about -0.632.
          res[t] += static_cast<float>(v > 0 ? v : std::expm1(v));
        }
      }
    }
  }

  const float* w = p + m.headW;
  out.beat.resize(n);
  out.down.resize(n);
  for (size_t t = 0; t < n; ++t) {
    // The head's first ch weights serve the beat and the next ch the downbeat, each with its own
    // bias.
    double beat = p[m.headB], down = p[m.headB + 1];
    for (size_t c = 0; c < ch; ++c) {
      beat += double{w[c]} * a[c * n + t];
      down += double{w[ch + c]} * a[c * n + t];
    }
    out.beat[t] = sigmoid(beat);
    out.down[t] = sigmoid(down);
  }
  return out;
}

std::vector<ActivationPeak> pickPeaks(std::span<const float> act, float threshold, size_t minGap) {
  std::vector<ActivationPeak> peaks;
  for (size_t f = 1; f + 1 < act.size(); ++f) {
    const float v = act[f];
    // The negated test also drops NaN. Equal neighbours pass, so a flat top can yield several
    // peaks unless minGap prevents it.
    if (!(v >= threshold) || v < act[f - 1] || v < act[f + 1]) continue;
    // The earlier peak wins even when the later one is higher: with minGap 10, a peak of 0.6 at
    // frame 20 removes one of 0.9 at frame 25.
    if (!peaks.empty() && f - peaks.back().frame < minGap) continue;
    peaks.push_back({f, v});
  }
  return peaks;
}

}  // namespace velqa::analysis

// Separation, the signal side (see separation.h).
//
// Sections: complex FFT, the spectral separator, the segment pipeline, SDR.
#include "engine/analysis/separation.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <thread>

namespace velqa::analysis {

namespace {

using cfloat = std::complex<float>;

// ---- complex FFT ----

// An in-place iterative radix-2 transform of complex floats; forward or inverse (unscaled).
class ComplexFft {
 public:
  // n must be a power of two, since the bit reversal and the doubling stages both rely on it. For
  // n = 8, index 3 (binary 011) maps to 6 (binary 110).
  explicit ComplexFft(size_t n) : n_(n), rev_(n), tw_(n / 2) {
    unsigned bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    for (size_t i = 0; i < n; ++i) {
      size_t r = 0;
      for (unsigned b = 0; b < bits; ++b)
        if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
      rev_[i] = r;
    }
    for (size_t k = 0; k < n / 2; ++k) {
      const double a = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      tw_[k] = cfloat(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
    }
  }

  void run(std::vector<cfloat>& x, bool inverse) const {
    // Each pair is swapped only from its lower index; swapping from both ends would put the
    // samples back in their old order.
    for (size_t i = 0; i < n_; ++i)
      if (i < rev_[i]) std::swap(x[i], x[rev_[i]]);
    for (size_t len = 2; len <= n_; len <<= 1) {
      // The table holds the factors of the full-length stage, and shorter stages stride through
      // it: with n = 2048 and len = 8, step is 256.
      const size_t half = len / 2, step = n_ / len;
      for (size_t i = 0; i < n_; i += len) {
        for (size_t j = 0; j < half; ++j) {
          cfloat w = tw_[j * step];
          // Conjugated factors turn the same butterflies into the inverse. The result is still n
          // times too large, which synthesise corrects when it applies the window.
          if (inverse) w = std::conj(w);
          const cfloat u = x[i + j], v = x[i + j + half] * w;
          x[i + j] = u + v;
          x[i + j + half] = u - v;
        }
      }
    }
  }

 private:
  size_t n_;
  std::vector<size_t> rev_;
  std::vector<cfloat> tw_;
};

// A smooth step from 0 at `a` to 1 at `b`.
float smoothStep(double x, double a, double b) {
  if (x <= a) return 0;
  if (x >= b) return 1;
  const double t = (x - a) / (b - a);
  return static_cast<float>(t * t * (3 - 2 * t));
}

// Reorders the values in v, so callers pass a scratch copy, and n must be at least 1. For an even
// n it returns the upper of the two middle values: 1, 2, 3, 4 gives 3.
float medianOf(float* v, size_t n) {
  std::nth_element(v, v + n / 2, v + n);
  return v[n / 2];
}

}  // namespace

// ---- the spectral separator ----

size_t SpectralSeparator::workingBytes(size_t frames) const {
  // The ring of spectra around the time median, the window sums, and scratch per frame.
  const size_t bins = FFT_SIZE / 2 + 1;
  const size_t ring = static_cast<size_t>(2 * TIME_HALF + 1);
  return ring * bins * (2 * sizeof(cfloat) + sizeof(float)) + frames * sizeof(float) +
         16 * FFT_SIZE * sizeof(cfloat);
}

// Frames are analysed into a ring, masked once enough later frames are known, and overlap-added
// into `out`. All working state is local to the call, which lets several threads share one
// separator. Empty input succeeds with eight empty waveforms.
bool SpectralSeparator::separate(std::span<const float> left, std::span<const float> right,
                                 double sampleRate, StemWaveforms& out,
                                 const std::atomic<bool>* stop, std::string* error) const {
  const size_t total = std::min(left.size(), right.size());
  // The waveforms must start at zero because synthesise adds to them, and a worker passes in the
  // same buffers for segment after segment.
  for (auto& w : out) w.assign(total, 0.0f);
  if (total == 0) return true;
  const size_t N = FFT_SIZE, H = HOP, bins = N / 2 + 1;
  const double rate = sampleRate > 0 ? sampleRate : MODEL_RATE;
  const ComplexFft fft(N);

  // The square root of a periodic Hann window analyses and synthesises: the product is Hann,
  // whose overlapped sum is flat; the exact sum per sample is kept to normalise the edges.
  std::vector<float> window(N);
  for (size_t i = 0; i < N; ++i)
    window[i] = static_cast<float>(
        std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / N)));
  const long pad = static_cast<long>(N - H);
  // Frame f starts at f * H - pad, so the first frames begin before the track and the edge samples
  // are covered by as many frames as the others. For 1000 samples this gives (1000 + 1536) / 512 +
  // 1 = 5 frames, starting at -1536, -1024, -512, 0 and 512.
  const size_t frames = (total + static_cast<size_t>(pad)) / H + 1;
  std::vector<float> wsum(total, 0.0f);

  // Per bin: the low (bass) share, the voice band, and the bin's frequency.
  std::vector<float> lowShare(bins), voiceBand(bins);
  for (size_t k = 0; k < bins; ++k) {
    const double hz = static_cast<double>(k) * rate / static_cast<double>(N);
    // The bass share is 1 up to 170 Hz, one half at 225 Hz and 0 from 280 Hz, which avoids a hard
    // edge between bass and the other stems.
    lowShare[k] = 1 - smoothStep(hz, 170, 280);
    voiceBand[k] = smoothStep(hz, 150, 300) * (1 - smoothStep(hz, 4000, 8000));
  }

  // A ring of the spectra around the frame being separated.
  const int ringSize = 2 * TIME_HALF + 1;
  struct Spectrum {
    std::vector<cfloat> l, r;
    std::vector<float> mono;
  };
  std::vector<Spectrum> ring(static_cast<size_t>(ringSize));
  for (auto& s : ring) {
    s.l.resize(bins);
    s.r.resize(bins);
    s.mono.resize(bins);
  }
  std::vector<cfloat> z(N), y(N);
  std::vector<float> scratch(std::max<size_t>(ringSize, 2 * FREQ_HALF + 1));
  std::array<std::vector<cfloat>, 4> stemL, stemR;
  for (int s = 0; s < 4; ++s) {
    stemL[static_cast<size_t>(s)].assign(bins, {});
    stemR[static_cast<size_t>(s)].assign(bins, {});
  }
  std::vector<float> harmMed(bins), percMed(bins);

  // Transforms frame f into its ring slot, replacing frame f - 41. Positions outside the track are
  // read as silence.
  const auto analyse = [&](size_t f) {
    const long start = static_cast<long>(f * H) - pad;
    for (size_t i = 0; i < N; ++i) {
      const long at = start + static_cast<long>(i);
      const bool in = at >= 0 && at < static_cast<long>(total);
      const float l = in ? left[static_cast<size_t>(at)] : 0.0f;
      const float r = in ? right[static_cast<size_t>(at)] : 0.0f;
      z[i] = cfloat(l * window[i], r * window[i]);
    }
    fft.run(z, false);
    // Two real channels from one complex transform: L = (Z[k] + conj Z[N−k]) / 2,
    // R = (Z[k] − conj Z[N−k]) / 2i.
    Spectrum& s = ring[f % static_cast<size_t>(ringSize)];
    for (size_t k = 0; k < bins; ++k) {
      // The modulo pairs bin 0 with itself; without it, k = 0 would read z[N], one past the end.
      const cfloat a = z[k], b = std::conj(z[(N - k) % N]);
      s.l[k] = (a + b) * 0.5f;
      s.r[k] = (a - b) * cfloat(0, -0.5f);
      // sqrt of the norm: std::abs of a complex takes the slow, overflow-safe hypot.
      s.mono[k] = (std::sqrt(std::norm(s.l[k])) + std::sqrt(std::norm(s.r[k]))) / 2;
    }
  };

  // Masks frame f and adds its four stems to the output. The ring must already hold every existing
  // frame from f - TIME_HALF to f + TIME_HALF, which the main loop ensures by analysing ahead.
  const auto synthesise = [&](size_t f) {
    const Spectrum& s = ring[f % static_cast<size_t>(ringSize)];
    // Harmonic estimate: the median across time; percussive: the median across frequency,
    // or the excess of this frame over the time median where that is larger (a short hit
    // over a steady tone in the same bins).
    const size_t f0 = f >= static_cast<size_t>(TIME_HALF) ? f - TIME_HALF : 0;
    // The time median shrinks at the ends of the track instead of reading missing frames: frame 0
    // uses at most frames 0 to 20.
    const size_t f1 = std::min(frames - 1, f + TIME_HALF);
    for (size_t k = 0; k < bins; ++k) {
      size_t n = 0;
      for (size_t g = f0; g <= f1; ++g) scratch[n++] = ring[g % ringSize].mono[k];
      harmMed[k] = medianOf(scratch.data(), n);
    }
    for (size_t k = 0; k < bins; ++k) {
      const size_t k0 = k >= static_cast<size_t>(FREQ_HALF) ? k - FREQ_HALF : 0;
      const size_t k1 = std::min(bins - 1, k + FREQ_HALF);
      size_t n = 0;
      for (size_t j = k0; j <= k1; ++j) scratch[n++] = s.mono[j];
      percMed[k] = medianOf(scratch.data(), n);
    }
    for (size_t k = 0; k < bins; ++k) {
      const float h = harmMed[k];
      // For a hit of magnitude 1.0 over a steady 0.2, h is 0.2 and the excess is 0.8. If percMed
      // is no larger, harm is 0.04 / (0.04 + 0.64), about 0.06, so some 94% of the bin goes to the
      // drums.
      const float p = std::max(percMed[k], s.mono[k] - h);
      const float hp = h * h, pp = p * p;
      // The small constant prevents 0 / 0 in a silent bin. Such a bin counts wholly as drums, but
      // its spectrum is zero, so nothing is added.
      const float harm = hp / (hp + pp + 1e-12f);
      // How centred the bin is: 1 when both channels are alike, 0 when unrelated or opposed.
      const float e = std::norm(s.l[k]) + std::norm(s.r[k]);
      float centre = e > 1e-12f ? 2 * (s.l[k] * std::conj(s.r[k])).real() / e : 0.0f;
      centre = std::max(0.0f, centre);
      // Together with the next line this raises the value to the eighth power, so only nearly
      // equal channels pass as vocals. If the right channel is half the left and in phase, centre
      // is 0.8, which falls to about 0.17.
      centre = centre * centre * centre * centre;
      centre *= centre;
      const float drums = 1 - harm;
      const float bass = harm * lowShare[k];
      const float vocals = harm * (1 - lowShare[k]) * voiceBand[k] * centre;
      // The remainder makes the four masks sum to one; the clamp only catches a slightly negative
      // rounding result.
      const float other = std::max(0.0f, 1 - drums - bass - vocals);
      // This order must match STEM_ORDER and StemWaveforms, because mask m is written to waveforms
      // 2m and 2m + 1.
      const float masks[4] = {drums, bass, other, vocals};
      for (size_t m = 0; m < 4; ++m) {
        stemL[m][k] = s.l[k] * masks[m];
        stemR[m][k] = s.r[k] * masks[m];
      }
    }
    const long start = static_cast<long>(f * H) - pad;
    for (size_t m = 0; m < 4; ++m) {
      // One inverse transform for both channels: Y = L + iR with Hermitian halves.
      for (size_t k = 0; k < bins; ++k) y[k] = stemL[m][k] + cfloat(0, 1) * stemR[m][k];
      // The upper half mirrors the lower so that each channel comes back real, left in the real
      // part and right in the imaginary part. Bins 0 and N/2 are their own mirrors and are left
      // out.
      for (size_t k = 1; k < N / 2; ++k)
        y[N - k] = std::conj(stemL[m][k]) + cfloat(0, 1) * std::conj(stemR[m][k]);
      fft.run(y, true);
      std::vector<float>& outL = out[2 * m];
      std::vector<float>& outR = out[2 * m + 1];
      for (size_t i = 0; i < N; ++i) {
        const long at = start + static_cast<long>(i);
        if (at < 0 || at >= static_cast<long>(total)) continue;
        // Applies the synthesis window and the 1/N scale that the inverse transform leaves out.
        const float w = window[i] / static_cast<float>(N);
        outL[static_cast<size_t>(at)] += y[i].real() * w;
        outR[static_cast<size_t>(at)] += y[i].imag() * w;
      }
    }
    // Runs once per frame, outside the stem loop, because all eight waveforms are divided by the
    // same window sum.
    for (size_t i = 0; i < N; ++i) {
      const long at = start + static_cast<long>(i);
      if (at >= 0 && at < static_cast<long>(total))
        wsum[static_cast<size_t>(at)] += window[i] * window[i];
    }
  };

  // Separation trails analysis by TIME_HALF frames, so the loop runs 20 extra turns to finish the
  // last ones. At turn f the ring holds frames f - 40 to f, just what frame f - 20 needs.
  for (size_t f = 0; f < frames + TIME_HALF; ++f) {
    // The flag is polled on every 64th frame. A stop leaves `out` partly summed and not
    // normalised, so the waveforms are unusable after a false return.
    if (stop && (f & 63) == 0 && stop->load(std::memory_order_relaxed)) {
      if (error) *error = "stopped";
      return false;
    }
    if (f < frames) analyse(f);
    if (f >= static_cast<size_t>(TIME_HALF)) synthesise(f - TIME_HALF);
  }
  // Dividing by the summed squared window restores the level, also at the edges. Samples with
  // almost no window weight become 0 instead of being blown up.
  for (auto& w : out)
    for (size_t i = 0; i < total; ++i) w[i] = wsum[i] > 1e-6f ? w[i] / wsum[i] : 0.0f;
  return true;
}

// ---- the segment pipeline ----

int segmentCount(unsigned processors, size_t totalFrames, size_t overlap) {
  const int cores = processors == 0 ? 4 : static_cast<int>(std::min(processors, 64u));
  // With 8 processors this starts at 6. A track of 100000 frames then drops to 3 segments, since
  // 100000 / 4 = 25000 is below the overlap of 33075 and 100000 / 3 = 33333 is not.
  int n = std::min(MAX_SEGMENTS, std::max(2, cores - 2));
  // A segment shorter than its overlap would be mostly padding.
  while (n > 1 && totalFrames / static_cast<size_t>(n) < overlap) --n;
  return n;
}

SegmentPlan planSegments(size_t totalFrames, int count, size_t overlap) {
  SegmentPlan p;
  p.total = totalFrames;
  p.count = std::max(1, count);
  // Rounds up so that the segments reach the end of the track: 10 frames in 4 segments gives a
  // length of 3, split as 3, 3, 3 and 1.
  p.length = (totalFrames + static_cast<size_t>(p.count) - 1) / static_cast<size_t>(p.count);
  p.overlap = overlap;
  return p;
}

void paddedSegment(std::span<const float> channel, const SegmentPlan& plan, int k,
                   std::vector<float>& out) {
  // Segment k must begin inside the channel. The output has `overlap` samples on both sides even
  // at the track's ends, so OverlapAdd can place each segment by the same formula.
  const size_t begin = static_cast<size_t>(k) * plan.length;
  const size_t end = std::min(plan.total, begin + plan.length);
  out.clear();
  out.reserve(end - begin + 2 * plan.overlap);
  for (size_t i = 0; i < plan.overlap; ++i) {
    // The first segment repeats its first sample in place of what comes before the track.
    const long at = static_cast<long>(begin) - static_cast<long>(plan.overlap - i);
    out.push_back(at >= 0 ? channel[static_cast<size_t>(at)] : channel[begin]);
  }
  out.insert(out.end(), channel.begin() + static_cast<std::ptrdiff_t>(begin),
             channel.begin() + static_cast<std::ptrdiff_t>(end));
  for (size_t i = 0; i < plan.overlap; ++i) {
    const size_t at = end + i;
    out.push_back(at < plan.total ? channel[at] : 0.0f);
  }
}

int concurrentWorkers(int segments, unsigned processors, size_t memoryBudget,
                      size_t bytesPerWorker) {
  int n = std::max(1, segments);
  n = std::min(n, std::max(1, static_cast<int>(processors == 0 ? 4 : processors)));
  if (bytesPerWorker > 0) {
    // A budget smaller than one worker's need still allows one worker. The cap of 64 is applied
    // before the narrowing to int.
    const size_t fit = memoryBudget / bytesPerWorker;
    n = std::min<int>(n, static_cast<int>(std::max<size_t>(1, std::min<size_t>(fit, 64))));
  }
  return n;
}

OverlapAdd::OverlapAdd(const SegmentPlan& plan, size_t channels)
    : plan_(plan),
      sum_(channels, std::vector<double>(plan.total, 0.0)),
      weight_(plan.total, 0.0),
      weighted_(static_cast<size_t>(plan.count), false) {}

void OverlapAdd::add(int k, size_t channel, std::span<const float> padded) {
  const size_t L = padded.size();
  if (L == 0) return;
  const double peak = static_cast<double>((L + 1) / 2);
  // The weights are the same for all channels of a segment, so only the first non-empty one added
  // records them. All channels of a segment must therefore have the same length, and each must be
  // added once.
  const bool countWeight = !weighted_[static_cast<size_t>(k)];
  weighted_[static_cast<size_t>(k)] = true;
  const long origin =
      static_cast<long>(static_cast<size_t>(k) * plan_.length) - static_cast<long>(plan_.overlap);
  std::vector<double>& sum = sum_[channel];
  for (size_t i = 0; i < L; ++i) {
    const long at = origin + static_cast<long>(i);
    // Padding that lies before or after the track has no output sample and is dropped.
    if (at < 0 || at >= static_cast<long>(plan_.total)) continue;
    // The ramp never reaches zero: a length of 5 gives 1/3, 2/3, 1, 2/3, 1/3, and a length of 4
    // gives 1/2, 1, 1, 1/2.
    const double w = static_cast<double>(std::min(i + 1, L - i)) / peak;
    sum[static_cast<size_t>(at)] += w * padded[i];
    if (countWeight) weight_[static_cast<size_t>(at)] += w;
  }
}

std::vector<float> OverlapAdd::take(size_t channel) {
  std::vector<float> out(plan_.total);
  const std::vector<double>& sum = sum_[channel];
  for (size_t i = 0; i < plan_.total; ++i)
    out[i] = weight_[i] > 0 ? static_cast<float>(sum[i] / weight_[i]) : 0.0f;
  // Frees the sums as soon as they are joined, so each channel can be taken only once.
  sum_[channel] = {};
  return out;
}

std::optional<SeparatedStems> separateSignal(std::span<const float> left,
                                             std::span<const float> right, double sampleRate,
                                             const Separator& separator,
                                             const PipelineOptions& options, std::string* error) {
  const size_t total = std::min(left.size(), right.size());
  if (total == 0) {
    if (error) *error = "no audio to separate";
    return std::nullopt;
  }
  const SegmentPlan plan = planSegments(total, segmentCount(options.processors, total));
  // A worker holds its padded segment, its eight waveforms and the separator's own state.
  const size_t padded = plan.length + 2 * plan.overlap;
  const size_t perWorker = padded * sizeof(float) * 10 + separator.workingBytes(padded);
  const int workers =
      concurrentWorkers(plan.count, options.processors, options.memoryBudget, perWorker);

  OverlapAdd join(plan, 8);
  std::mutex mutex;  // guards join, done, failure and the progress callback
  int next = 0, done = 0;
  std::string failure;
  // Each worker claims the next segment under the lock, separates it without the lock so that
  // others can run, and takes the lock again to join the result. Segments may finish in any order
  // because the overlap-add only sums.
  const auto work = [&] {
    std::vector<float> segL, segR;
    StemWaveforms waves;
    for (;;) {
      int k;
      {
        std::lock_guard lock(mutex);
        // After one failure no further segments are claimed; workers already separating finish
        // theirs first.
        if (next >= plan.count || !failure.empty()) return;
        k = next++;
      }
      paddedSegment(left.first(total), plan, k, segL);
      paddedSegment(right.first(total), plan, k, segR);
      std::string why;
      const bool ok = separator.separate(segL, segR, sampleRate, waves, options.stop, &why);
      std::lock_guard lock(mutex);
      if (!ok) {
        if (failure.empty()) failure = "worker error: " + why;
        return;
      }
      for (size_t w = 0; w < waves.size(); ++w) join.add(k, w, waves[w]);
      ++done;
      if (options.onProgress) {
        // The callback runs on whichever worker finished, with the mutex held, so calls do not
        // overlap but a slow one holds up the other workers. With 4 segments the first report is
        // 28 + 70 / 4 = 45.5.
        options.onProgress(28 + 70.0 * done / plan.count,
                           "separating " + std::to_string(done) + "/" + std::to_string(plan.count));
      }
    }
  };
  std::vector<std::thread> threads;
  // The count starts at 1 because the calling thread is itself a worker; with one worker no thread
  // is started.
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  // A raised stop replaces the worker's own message with plain "stopped", and discards the result
  // even if all segments were done. The threads are joined, so no lock is needed here.
  if (options.stop && options.stop->load()) failure = "stopped";
  if (!failure.empty()) {
    if (error) *error = failure;
    return std::nullopt;
  }
  SeparatedStems out;
  out.sampleRate = static_cast<int>(sampleRate);
  for (size_t s = 0; s < STEM_ORDER.size(); ++s) {
    out.ids.push_back(STEM_ORDER[s]);
    out.channels.push_back({join.take(2 * s), join.take(2 * s + 1)});
  }
  return out;
}

// ---- SDR ----

double signalToDistortion(std::span<const float> refL, std::span<const float> refR,
                          std::span<const float> estL, std::span<const float> estR) {
  // Both channels share one pair of sums, giving a single ratio, and samples beyond the shorter
  // span are ignored. An estimate at 0.9 of its reference leaves 1% of the energy as noise, which
  // is 20 dB.
  double signal = 0, noise = 0;
  const auto acc = [&](std::span<const float> ref, std::span<const float> est) {
    const size_t n = std::min(ref.size(), est.size());
    for (size_t i = 0; i < n; ++i) {
      signal += static_cast<double>(ref[i]) * ref[i];
      const double d = static_cast<double>(ref[i]) - est[i];
      noise += d * d;
    }
  };
  acc(refL, estL);
  acc(refR, estR);
  // The tiny terms keep the result finite for a perfect estimate; two silent signals give 0 dB.
  return 10 * std::log10((signal + 1e-20) / (noise + 1e-20));
}

}  // namespace velqa::analysis

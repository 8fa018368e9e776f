// Separation, the signal side: the segment plan, the padded segments, the overlap-add join,
// the worker bound, and the built-in separator's quality on a mix whose stems are known.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "engine/analysis/separation.h"
#include "signal_gen.h"

namespace velqa::analysis {
namespace {

TEST(SeparationPipeline, SegmentCounts) {
  const struct {
    unsigned processors;
    size_t frames;
    int segments;
  } cases[] = {
      {0, 441000, 2},                    // unknown: 4 assumed
      {2, 441000, 2},                    // at least two
      {8, 441000, 6}, {16, 4410000, 8},  // at most eight
      {8, 100000, 3},                    // a segment never shorter than the overlap
      {4, 40000, 1},                     // too short for two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, " + std::to_string(c.frames));
    EXPECT_EQ(segmentCount(c.processors, c.frames), c.segments);
  }
}

TEST(SeparationPipeline, WorkersBoundedByCoresAndMemory) {
  const struct {
    int segments;
    unsigned processors;
    size_t budget, perWorker;
    int workers;
  } cases[] = {
      {8, 2, 1 << 30, 1 << 20, 2},   // cores
      {2, 16, 1 << 30, 1 << 20, 2},  // segments
      {8, 16, 3 << 20, 1 << 20, 3},  // memory
      {8, 16, 1 << 10, 1 << 20, 1},  // never none
  };
  for (const auto& c : cases)
    EXPECT_EQ(concurrentWorkers(c.segments, c.processors, c.budget, c.perWorker), c.workers);
}

TEST(SeparationPipeline, PaddedSegments) {
  std::vector<float> ch(10);
  std::iota(ch.begin(), ch.end(), 1.0f);  // 1..10
  const SegmentPlan plan = planSegments(10, 3, 2);
  EXPECT_EQ(plan.length, 4u);
  const struct {
    int k;
    std::vector<float> padded;
  } cases[] = {
      {0, {1, 1, 1, 2, 3, 4, 5, 6}},  // the first repeats its first sample
      {1, {3, 4, 5, 6, 7, 8, 9, 10}},
      {2, {7, 8, 9, 10, 0, 0}},  // zeros past the end
  };
  std::vector<float> out;
  for (const auto& c : cases) {
    paddedSegment(ch, plan, c.k, out);
    EXPECT_EQ(out, c.padded) << "segment " << c.k;
  }
}

// Hands the input back as the drums and silence as the rest: the join must rebuild the input
// exactly, whatever the segments.
class IdentitySeparator final : public Separator {
 public:
  std::string name() const override { return "identity"; }
  bool separate(std::span<const float> l, std::span<const float> r, double, StemWaveforms& out,
                const std::atomic<bool>*, std::string* error) const override {
    if (fail) {
      *error = "no model";
      return false;
    }
    for (auto& w : out) w.assign(l.size(), 0.0f);
    out[0].assign(l.begin(), l.end());
    out[1].assign(r.begin(), r.end());
    return true;
  }
  size_t workingBytes(size_t) const override { return 0; }
  bool fail = false;
};

TEST(SeparationPipeline, OverlapAddRebuildsTheSignal) {
  const size_t n = 200000;
  std::vector<float> l(n), r(n);
  for (size_t i = 0; i < n; ++i) {
    l[i] = static_cast<float>(std::sin(i * 0.01));
    r[i] = static_cast<float>(std::cos(i * 0.003));
  }
  IdentitySeparator id;
  for (unsigned processors : {0u, 2u, 10u}) {
    SCOPED_TRACE(processors);
    PipelineOptions o;
    o.processors = processors;
    std::vector<std::pair<double, std::string>> progress;
    o.onProgress = [&](double pct, const std::string& phase) { progress.emplace_back(pct, phase); };
    std::string error;
    const auto stems = separateSignal(l, r, MODEL_RATE, id, o, &error);
    ASSERT_TRUE(stems) << error;
    ASSERT_EQ(stems->ids, (std::vector<StemId>{"drums", "bass", "other", "vocals"}));
    const int segments = segmentCount(processors, n);
    ASSERT_EQ(progress.size(), static_cast<size_t>(segments));
    EXPECT_EQ(progress.back().first, 98);
    EXPECT_EQ(progress.back().second,
              "separating " + std::to_string(segments) + "/" + std::to_string(segments));
    double maxErr = 0;
    for (size_t i = 0; i < n; ++i) {
      maxErr = std::max<double>(maxErr, std::abs(stems->channels[0][0][i] - l[i]));
      maxErr = std::max<double>(maxErr, std::abs(stems->channels[0][1][i] - r[i]));
      ASSERT_EQ(stems->channels[3][0][i], 0);
    }
    EXPECT_LT(maxErr, 1e-5);
  }
  id.fail = true;
  std::string error;
  EXPECT_FALSE(separateSignal(l, r, MODEL_RATE, id, {}, &error));
  EXPECT_EQ(error, "worker error: no model");
}

TEST(SpectralSeparator, StemsBeatTheirSourcesOnAKnownMix) {
  // Four seconds of a drum groove, a bass line and a wide chord pad, mixed; every separated
  // stem must resemble its own source better than silence does (SDR above 0 dB), and the four
  // stems must add back up to the mix.
  const tools::StemMix m = tools::makeStemMix(4, 120, 3);
  SpectralSeparator sep;
  PipelineOptions o;
  o.processors = 2;
  std::string error;
  const auto stems = separateSignal(m.mix.l, m.mix.r, m.mix.sampleRate, sep, o, &error);
  ASSERT_TRUE(stems) << error;
  const auto sdr = [&](size_t stem, const tools::StereoSignal& ref) {
    return signalToDistortion(ref.l, ref.r, stems->channels[stem][0], stems->channels[stem][1]);
  };
  const double drums = sdr(0, m.drums), bass = sdr(1, m.bass), other = sdr(2, m.pad);
  std::printf("SDR drums %.2f dB, bass %.2f dB, other (pad) %.2f dB\n", drums, bass, other);
  EXPECT_GT(drums, 0);
  EXPECT_GT(bass, 0);
  EXPECT_GT(other, 0);
  // The masks sum to one: the stems add back to the mix.
  std::vector<float> sumL(m.mix.l.size(), 0), sumR(m.mix.r.size(), 0);
  for (const auto& ch : stems->channels) {
    for (size_t i = 0; i < sumL.size(); ++i) {
      sumL[i] += ch[0][i];
      sumR[i] += ch[1][i];
    }
  }
  EXPECT_GT(signalToDistortion(m.mix.l, m.mix.r, sumL, sumR), 40);
}

}  // namespace
}  // namespace velqa::analysis

#include "runtime/audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

// The counting allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations so the render path can be shown to make none.
static std::atomic<long> g_allocations{0};
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace velqa::runtime {
namespace {

constexpr double SR = 48000;
constexpr int Q = 128;
constexpr int CHUNK = 480;

// A sender whose clock runs `ppm` parts per million fast (or slow) against the output, cutting
// a deterministic ramp signal into 480-frame chunks.
struct Sender {
  double ppm = 0;
  int64_t sent = 0;
  std::vector<float> chunk = std::vector<float>(2 * CHUNK);
  float value(int64_t i) const { return static_cast<float>(std::sin(i * 0.01) * 0.5); }
  // Feeds every chunk that is due by output time `outSamples`.
  void deliver(NativePcmProcessor& p, int64_t outSamples, int64_t lead) {
    const double due = (outSamples + lead) * (1 + ppm * 1e-6);
    while (sent + CHUNK <= due) {
      for (int i = 0; i < CHUNK; ++i) chunk[2 * i] = chunk[2 * i + 1] = value(sent + i);
      p.feed(chunk.data(), chunk.size(), 2);
      sent += CHUNK;
    }
  }
};

struct Runner {
  NativePcmProcessor& p;
  std::vector<float> l = std::vector<float>(Q), r = std::vector<float>(Q);
  std::vector<float> outL;
  int64_t out = 0;
  void quantum(bool keep = false) {
    p.process(l.data(), r.data(), Q, out);
    out += Q;
    if (keep) outL.insert(outL.end(), l.begin(), l.end());
  }
};

TEST(JitterBuffer, SizesFollowTheCushion) {
  const struct {
    double ms;
    int64_t target, ring;
  } cases[] = {
      {40, 1920, 97920}, {180, 8640, 104640}, {300, 14400, 110400}, {1, 256, 96000 + 256 + 24000}};
  for (const auto& c : cases) {
    NativePcmProcessor p(SR, c.ms, true);
    EXPECT_EQ(p.target(), c.target) << c.ms;
    EXPECT_EQ(p.targetMax(), c.target + 24000);
    EXPECT_EQ(p.size(), std::max<int64_t>(96000, c.target + 24000 + 24000 + 48000)) << c.ms;
  }
  EXPECT_EQ(NativePcmProcessor(SR, 0, false).target(), 5760);  // the 120 ms default
}

TEST(JitterBuffer, ConnectBurstLeavesOnlyTheCushion) {
  NativePcmProcessor p(SR, 40, false);
  std::vector<float> burst(2 * 48000, 0.25f);
  p.feed(burst.data(), burst.size(), 2);
  std::vector<float> l(Q), r(Q);
  p.process(l.data(), r.data(), Q);
  EXPECT_TRUE(p.primed());
  EXPECT_EQ(p.avail(), p.target() - Q);  // the cushion, minus one quantum read
  EXPECT_EQ(p.resyncs(), 0);
}

TEST(JitterBuffer, MatchedRatesAreBitExact) {
  NativePcmProcessor p(SR, 40, false);
  Sender s;
  Runner run{p};
  for (int i = 0; i < 60 * 375; ++i) {  // one minute
    s.deliver(p, run.out, 2400);
    run.quantum(i >= 50 * 375);
  }
  EXPECT_EQ(p.ratio(), 1.0);
  EXPECT_EQ(p.frac(), 0.0);
  EXPECT_EQ(p.resyncs(), 0);
  // The output is the input, sample for sample, delayed by the cushion.
  ASSERT_FALSE(run.outL.empty());
  const int64_t firstOut = 50 * 375 * Q;
  int64_t offset = -1000000;
  for (int64_t d = -48000; d < 48000 && offset == -1000000; ++d) {
    bool same = true;
    for (int k = 0; k < 64 && same; ++k) same = run.outL[k] == s.value(firstOut - d + k);
    if (same) offset = d;
  }
  ASSERT_NE(offset, -1000000);
  for (size_t k = 0; k < run.outL.size(); ++k) {
    ASSERT_EQ(run.outL[k], s.value(firstOut - offset + static_cast<int64_t>(k))) << k;
  }
}

TEST(JitterBuffer, ClockOffsetsSettleWithoutResyncs) {
  for (double ppm : {100.0, -100.0, 300.0, -1000.0}) {
    NativePcmProcessor p(SR, 180, true);
    Sender s{ppm};
    Runner run{p};
    double ratioSum = 0, worstErr = 0;
    int samples = 0;
    for (int i = 0; i < 240 * 375; ++i) {  // four minutes
      s.deliver(p, run.out, 9000);
      run.quantum();
      if (i >= 180 * 375) {  // the last minute: settled
        ratioSum += p.ratio();
        ++samples;
        worstErr = std::max(worstErr, std::abs(p.ema() - p.setpoint()));
      }
    }
    EXPECT_EQ(p.resyncs(), 0) << ppm;
    EXPECT_EQ(p.grows(), 0) << ppm;
    // The controller rides the edge of its dead band, so the ratio averages to the offset.
    EXPECT_NEAR((ratioSum / samples - 1) * 1e6, ppm, std::max(10.0, std::abs(ppm) * 0.05)) << ppm;
    // A small, constant occupancy error: the dead band, or what the offset needs to steer.
    const double steady = std::abs(ppm) * 1e-6 * 25 * SR;
    EXPECT_LT(worstErr, std::max(0.004 * SR, steady) * 1.3 + 48) << ppm;
  }
}

TEST(JitterBuffer, EachPauseCausesExactlyOneResync) {
  NativePcmProcessor p(SR, 180, true);
  Sender s;
  Runner run{p};
  int64_t paused = 0;
  for (int i = 0; i < 120 * 375; ++i) {
    const double t = run.out / SR;
    const bool pause = (t > 30 && t < 34) || (t > 70 && t < 75);
    if (pause) {
      paused += Q;
    } else {
      // After a pause the sender resumes where its clock is: the backlog arrives at once.
      s.deliver(p, run.out, 9000);
    }
    run.quantum();
  }
  // The pauses underrun first (the cushion grows and re-primes), then the whole backlog lands
  // on resume: one resync per pause, not a minute at the maximum rate.
  EXPECT_EQ(p.resyncs(), 2);
  EXPECT_TRUE(p.primed());
  EXPECT_GT(paused, 0);
}

TEST(JitterBuffer, ARendererThatStalledAndCaughtUpResyncsOnce) {
  NativePcmProcessor p(SR, 180, true);
  Sender s;
  Runner run{p};
  for (int i = 0; i < 20 * 375; ++i) {
    s.deliver(p, run.out, 9000);
    run.quantum();
  }
  // The output stops for 1.5 s while the feed goes on, then rendering resumes.
  const int64_t stalledAt = run.out;
  for (int64_t t = 0; t < static_cast<int64_t>(1.5 * SR); t += Q) s.deliver(p, stalledAt + t, 9000);
  run.out += static_cast<int64_t>(1.5 * SR);
  for (int i = 0; i < 20 * 375; ++i) {
    s.deliver(p, run.out, 9000);
    run.quantum();
  }
  EXPECT_EQ(p.resyncs(), 1);
  EXPECT_LT(std::abs(p.ema() - p.setpoint()), 0.01 * SR);
}

TEST(JitterBuffer, AdaptiveUnderrunGrowsTheCushionAndRePrimes) {
  NativePcmProcessor p(SR, 40, true);
  Sender s;
  Runner run{p};
  for (int i = 0; i < 20 * 375; ++i) {
    s.deliver(p, run.out, 2400);
    run.quantum();
  }
  const int64_t before = p.target();
  // Starve it: the sender stops for half a second.
  for (int i = 0; i < 190; ++i) run.quantum();
  EXPECT_EQ(p.grows(), 1);
  EXPECT_GE(p.target() - before, static_cast<int64_t>(0.03 * SR));
  EXPECT_LE(p.target(), p.targetMax());
  EXPECT_FALSE(p.primed());
  // Output resumes only once the new cushion has filled.
  s.sent = run.out;  // the sender restarts from now
  std::vector<float> l(Q), r(Q);
  int quanta = 0;
  while (!p.primed() && quanta < 2000) {
    s.deliver(p, run.out, 0);
    run.quantum();
    ++quanta;
  }
  EXPECT_TRUE(p.primed());
  EXPECT_GE(quanta * Q, p.target() - 2 * CHUNK);
}

TEST(JitterBuffer, LocalUnderrunShorterThanTheCushionRecoversWithoutRePriming) {
  NativePcmProcessor p(SR, 180, false);
  Sender s;
  Runner run{p};
  for (int i = 0; i < 10 * 375; ++i) {
    s.deliver(p, run.out, 8640);
    run.quantum();
  }
  // Drain it to nothing, then starve it for less than the cushion.
  while (p.avail() >= 4) run.quantum();
  for (int i = 0; i < 20; ++i) run.quantum();  // 53 ms of concealment
  EXPECT_TRUE(p.primed());
  EXPECT_EQ(p.grows(), 0);
  // A longer stall rebuilds the cushion.
  for (int i = 0; i < 80; ++i) run.quantum();
  EXPECT_FALSE(p.primed());
}

TEST(JitterBuffer, MonoAndUntrustedInput) {
  NativePcmProcessor p(SR, 40, false);
  std::vector<float> mono(4000);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i % 7) * 0.1f;
  mono[10] = std::numeric_limits<float>::quiet_NaN();
  mono[11] = std::numeric_limits<float>::infinity();
  p.feed(mono.data(), mono.size(), 1);
  std::vector<float> l(Q), r(Q);
  p.process(l.data(), r.data(), Q);
  for (int i = 0; i < Q; ++i) {
    EXPECT_EQ(l[i], r[i]);
    EXPECT_TRUE(std::isfinite(l[i]));
  }
  // A partial trailing frame is ignored; more than two channels use the first two.
  NativePcmProcessor q(SR, 40, false);
  std::vector<float> three(3 * 3000 + 2, 0.5f);
  for (size_t i = 2; i < three.size(); i += 3) three[i] = 9;  // the third channel
  q.feed(three.data(), three.size(), 3);
  q.process(l.data(), r.data(), Q);
  EXPECT_EQ(l[0], 0.5f);
  EXPECT_EQ(r[0], 0.5f);
}

TEST(JitterBuffer, SampleValuesAreClampedAndNonFiniteOnesSilenced) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in, out;
  } Data[] = {
      {0.5f, 0.5f},
      {-3.0f, -3.0f},  // louder than full scale but sane: kept
      {1e30f, NativePcmProcessor::MAX_SAMPLE},
      {-3.4e38f, -NativePcmProcessor::MAX_SAMPLE},
      {inf, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const auto& c : Data) {
    SCOPED_TRACE(c.in);
    NativePcmProcessor p(SR, 40, false);
    std::vector<float> stereo(2 * 2000, c.in);
    p.feed(stereo.data(), stereo.size(), 2);
    std::vector<float> l(Q), r(Q);
    p.process(l.data(), r.data(), Q);
    for (int i = 0; i < Q; ++i) {
      ASSERT_EQ(l[i], c.out);
      ASSERT_EQ(r[i], c.out);
    }
  }
}

TEST(JitterBuffer, PositionReportsStartAfterPrimingAndFollowTheReadHead) {
  NativePcmProcessor p(SR, 40, false);
  Sender s;
  Runner run{p};
  std::vector<double> pos;
  int stats = 0;
  for (int i = 0; i < 10 * 375; ++i) {
    if (i > 20) s.deliver(p, run.out, 1920);
    run.quantum();
    JitterReport r;
    while (p.popReport(&r)) {
      if (r.kind == JitterReport::Kind::Pos) {
        pos.push_back(r.at);
      } else {
        ++stats;
        EXPECT_TRUE(r.primed);
      }
    }
  }
  ASSERT_GT(pos.size(), 50u);
  EXPECT_GE(stats, 8);
  for (size_t i = 1; i < pos.size(); ++i) EXPECT_NEAR(pos[i] - pos[i - 1], 4864, 130);
}

TEST(JitterBuffer, RenderingAndFeedingDoNotAllocate) {
  NativePcmProcessor p(SR, 40, true);
  Sender s{150};
  Runner run{p};
  s.deliver(p, 0, 4000);
  const long before = g_allocations.load();
  for (int i = 0; i < 30 * 375; ++i) {
    s.deliver(p, run.out, 4000);
    p.process(run.l.data(), run.r.data(), Q, run.out);
    run.out += Q;
    JitterReport r;
    while (p.popReport(&r)) {
    }
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
}  // namespace velqa::runtime

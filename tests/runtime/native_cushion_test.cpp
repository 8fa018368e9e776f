#include "runtime/audio/native_cushion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/audio/jitter_buffer.h"

namespace velqa::runtime {
namespace {

constexpr double SR = 48000;
constexpr int Q = 128;
constexpr int CHUNK = 480;

struct Stall {
  double atSec, ms;
};

struct Outcome {
  int64_t grows = 0;
  std::vector<int64_t> concealedPerStall;  // frames concealed from each stall to the next
  int64_t target = 0;
  int64_t floor = 0, ceiling = 0;
};

// A local capture's jitter buffer and its cushion policy, fed a 10 ms chunk as each falls
// due on the output clock, except during the stalls: the chunks due meanwhile all land at
// the stall's end, as a held-up socket thread delivers them.
Outcome run(double floorMs, const std::vector<Stall>& stalls, double seconds) {
  NativePcmProcessor p(SR, floorMs, false);
  NativeCushion cushion(SR, floorMs);
  std::vector<float> chunk(2 * CHUNK, 0.25f), l(Q), r(Q);
  Outcome o;
  o.concealedPerStall.assign(stalls.size() + 1, 0);
  int64_t sent = 0;
  const auto total = static_cast<int64_t>(seconds * SR);
  for (int64_t out = 0; out < total; out += Q) {
    const double now = static_cast<double>(out) / SR;
    size_t period = 0;  // 0 before the first stall, i after the start of stall i
    bool held = false;
    for (size_t i = 0; i < stalls.size(); ++i) {
      if (now >= stalls[i].atSec) period = i + 1;
      if (now >= stalls[i].atSec && now < stalls[i].atSec + stalls[i].ms / 1000) held = true;
    }
    while (!held && sent + CHUNK <= out + CHUNK) {
      p.feed(chunk.data(), chunk.size(), 2);
      sent += CHUNK;
    }
    p.process(l.data(), r.data(), Q, out);
    o.concealedPerStall[period] += std::min<int64_t>(Q, p.concealedRun());
    const auto d = cushion.step(
        {Q, p.concealedRun(), p.primed(), p.lastOccupancy(), p.setpoint() - p.chunk() / 2});
    p.setTarget(d.target);
    if (d.shed > 0) p.shed(d.shed);
  }
  o.grows = cushion.grows();
  o.target = p.target();
  o.floor = cushion.floor();
  o.ceiling = cushion.ceiling();
  return o;
}

TEST(JitterNativeCushion, GrowsAfterADrySpellAndShrinksBackWhenStable) {
  enum class Final { Floor, AboveFloor, Ceiling };
  const struct {
    const char* name;
    double floorMs;
    std::vector<Stall> stalls;
    double seconds;
    int64_t grows;
    std::vector<bool> conceals;  // before the first stall, then after each stall
    Final final;
  } cases[] = {
      {"a steady feed keeps the floor", 20, {}, 30, 0, {false}, Final::Floor},
      {"a dry spell grows the cushion once; later, shorter stalls find it ready",
       20,
       {{2, 30}, {3, 25}, {4, 20}},
       5,
       1,
       {false, true, false, false},
       Final::AboveFloor},
      {"a long calm brings it back to the floor",
       20,
       {{1, 30}},
       90,
       1,
       {false, true},
       Final::Floor},
      {"after the calm the same stall conceals again",
       20,
       {{1, 30}, {80, 30}},
       85,
       2,
       {false, true, true},
       Final::AboveFloor},
      {"the ceiling bounds the growth",
       20,
       {{1, 300}, {3, 300}},
       5,
       2,
       {false, true, true},
       Final::Ceiling},
      {"a 20 ms floor cannot ride out a 20 ms stall",
       20,
       {{2, 20}},
       5,
       1,
       {false, true},
       Final::AboveFloor},
      {"a 40 ms floor rides out what the 20 ms one cannot",
       40,
       {{2, 20}},
       5,
       0,
       {false, false},
       Final::Floor},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.floorMs, c.stalls, c.seconds);
    EXPECT_EQ(o.grows, c.grows) << c.name;
    ASSERT_EQ(o.concealedPerStall.size(), c.conceals.size()) << c.name;
    for (size_t i = 0; i < c.conceals.size(); ++i) {
      EXPECT_EQ(o.concealedPerStall[i] > 0, c.conceals[i]) << c.name << ", period " << i;
    }
    switch (c.final) {
      case Final::Floor:
        EXPECT_EQ(o.target, o.floor) << c.name;
        break;
      case Final::AboveFloor:
        EXPECT_GT(o.target, o.floor) << c.name;
        EXPECT_LT(o.target, o.ceiling) << c.name;
        break;
      case Final::Ceiling:
        EXPECT_EQ(o.target, o.ceiling) << c.name;
        break;
    }
  }
}

// The occupancy a 10 ms packet feed gives, `overMs` above the lowest the cushion expects
// for `forSec`, then at it: a backlog that outlasts a quarter second is dropped at once, to
// the expected level; a short burst or a few milliseconds are left to the rate controller.
TEST(JitterNativeCushion, ShedsABacklogThatOutlastsAQuarterSecond) {
  const struct {
    const char* name;
    double overMs, forSec;
    double shedMs;  // in total over a second
  } cases[] = {
      {"the packet sawtooth alone", 0, 1, 0},  {"3 ms over: the controller's business", 3, 1, 0},
      {"a 30 ms backlog", 30, 1, 30},          {"a 150 ms backlog", 150, 1, 150},
      {"a 30 ms burst for 0.1 s", 30, 0.1, 0},
  };
  for (const auto& c : cases) {
    NativeCushion cushion(SR, 20);
    const double low = 500;
    double backlog = c.overMs / 1000 * SR;
    int64_t shed = 0;
    for (int64_t out = 0; out < static_cast<int64_t>(SR); out += Q) {
      if (static_cast<double>(out) >= c.forSec * SR) backlog = 0;
      const double sawtooth = static_cast<double>(CHUNK - out % CHUNK);
      const auto d = cushion.step({Q, 0, true, low + sawtooth + backlog, low});
      EXPECT_EQ(d.target, cushion.floor()) << c.name;
      shed += d.shed;
      backlog -= static_cast<double>(d.shed);
    }
    EXPECT_NEAR(static_cast<double>(shed), c.shedMs / 1000 * SR, 128) << c.name;
  }
}

TEST(JitterNativeCushion, ShedDropsTheOldestAndKeepsTheSignalContinuous) {
  const struct {
    int64_t fed, shed;
  } cases[] = {{
                   4800,
                   500,
               },
               {4800, 10000},
               {4800, 0},
               {1000, 300}};
  for (const auto& c : cases) {
    NativePcmProcessor p(SR, 20, false);
    std::vector<float> ramp(2 * static_cast<size_t>(c.fed)), l(Q), r(Q);
    for (int64_t i = 0; i < c.fed; ++i)
      ramp[2 * i] = ramp[2 * i + 1] = static_cast<float>(i) / 8192;
    p.feed(ramp.data(), ramp.size(), 2);
    p.process(l.data(), r.data(), Q);  // primes: snaps to the cushion
    const int64_t before = p.avail();
    const int64_t resyncs = p.resyncs();
    p.shed(c.shed);
    const int64_t dropped = before - p.avail();
    EXPECT_EQ(dropped, std::min(c.shed, before - 4)) << c.shed;
    EXPECT_EQ(p.resyncs(), resyncs + (dropped > 0 ? 1 : 0)) << c.shed;
    // The next sample out is the one after those dropped.
    const float next = l[Q - 1] + static_cast<float>(dropped + 1) / 8192;
    p.process(l.data(), r.data(), Q);
    EXPECT_FLOAT_EQ(l[0], next) << c.shed;
  }
}

TEST(JitterNativeCushion, BoundsFollowTheFloor) {
  const struct {
    double floorMs;
    int64_t floor, ceiling;
  } cases[] = {{20, 960, 2880}, {40, 1920, 2880}, {120, 5760, 5760}};
  for (const auto& c : cases) {
    const NativeCushion n(SR, c.floorMs);
    EXPECT_EQ(n.floor(), c.floor) << c.floorMs;
    EXPECT_EQ(n.ceiling(), c.ceiling) << c.floorMs;
    EXPECT_EQ(n.target(), c.floor) << c.floorMs;
  }
}

}  // namespace
}  // namespace velqa::runtime

// The TV loop's decision without a window: the groove while nothing is connected, the TV
// journey pool, one world per song on a low-end box, a pinned world, and an empty pool that
// keeps the starfield.
#include "tv/tv_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/analysis/cast_protocol.h"
#include "engine/analysis/sources.h"
#include "engine/visual/catalogue.h"
#include "engine/visual/world_registry.h"
#include "worlds/registry.h"

namespace velqa::tv {
namespace {

constexpr double FRAME = 1.0 / 30;

class TvLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { worlds::registerThreeWorlds(); }
  std::vector<std::string> logs;
  std::function<void(const std::string&)> log = [this](const std::string& l) { logs.push_back(l); };
};

TEST_F(TvLoopTest, GrooveDrivesTheDirectorOverTheTvPool) {
  TvOptions o;
  TvLoop loop(o, log, 7);
  const auto pool = visual::builtWorlds(visual::tvJourneyPool(false));
  ASSERT_FALSE(pool.empty());
  EXPECT_EQ(tvPool(false).size(), pool.size());
  std::set<std::string> seen;
  for (int i = 0; i < 90 * 30; ++i) {
    TvFrameInput in;
    in.timeSec = i * FRAME;
    in.realDt = FRAME;
    const TvFrame f = loop.step(in);
    ASSERT_EQ(f.step.frame.beat.value_or(analysis::BeatGridState{}).bpm, 124.0);
    seen.insert(f.step.state.world.id);
    EXPECT_FALSE(f.castDriven);
  }
  for (const auto& id : seen) {
    EXPECT_TRUE(std::any_of(pool.begin(), pool.end(), [&](const auto& w) { return w.id == id; }))
        << id;
    for (const char* hidden : visual::TV_HIDDEN_WORLD_IDS) EXPECT_NE(id, hidden);
  }
  EXPECT_GE(seen.size(), 2u);  // 22..70 s holds: at least one change in 90 s
}

TEST_F(TvLoopTest, PoolsAndPins) {
  const struct {
    const char* name;
    bool lowEnd;
    std::optional<std::string> world;
    bool emptyPool;
    const char* shown;  // the world every frame shows; empty: the pool's first
  } cases[] = {
      {"empty pool keeps the starfield", false, std::nullopt, true, "starfield"},
      {"empty pool on a low-end box", true, std::nullopt, true, "starfield"},
      {"low-end box holds one world through the music", true, std::nullopt, false, ""},
      {"a pinned world", false, std::string("starfarer"), false, "starfarer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TvOptions o;
    o.lowEnd = c.lowEnd;
    o.world = c.world;
    TvLoop loop(o, log, 3);
    std::vector<visual::World> pool = tvPool(c.lowEnd);
    ASSERT_GE(pool.size(), 3u);
    if (c.emptyPool) pool.clear();
    loop.setPool(pool);
    const std::string want = *c.shown ? std::string(c.shown) : pool.front().id;
    for (int i = 0; i < 40 * 30; ++i) {
      TvFrameInput in;
      in.timeSec = i * FRAME;
      in.realDt = FRAME;
      const TvFrame f = loop.step(in);
      ASSERT_EQ(f.step.state.world.id, want) << "frame " << i;
      ASSERT_FALSE(f.step.state.nextWorld);
    }
  }
}

TEST_F(TvLoopTest, DetectionSettingIsLogged) {
  TvOptions o;
  o.detect = false;
  TvLoop loop(o, log);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[velqa\u00b7tv] source detection OFF (detect=0)"),
            logs.end());
  TvFrameInput in;
  EXPECT_FALSE(loop.step(in).detectionOn);
}

// Stems of a made-up song: the kick fires on every eighth frame, the rest holds its levels.
analysis::StemVoicesFrame stemsAt(int frame) {
  analysis::StemVoicesFrame v;
  const double phase = (frame % 16) / 16.0;
  v.stems = {{"drums", 0.8, -0.1, 0.2, 0.5, frame % 8 == 0, frame % 8 == 0 ? 0.9 : 0.0},
             {"bass", 0.6, 0.0, 0.1, 0.2 + 0.2 * phase, false, 0},
             {"vocals", 0.4, 0.2, 0.3, 0.7, false, 0}};
  return v;
}

// The sender surface shares its own sources as cast-protocol messages, and a receiver that
// takes them applies what the sender had at the same samples.
TEST_F(TvLoopTest, SenderSurfaceEmitsSourcesAReceiverApplies) {
  const struct {
    const char* name;
    bool sender;
    bool clock;
    bool fromWire;
    bool emits;
  } cases[] = {
      {"sender surface", true, true, false, true},
      {"a receiver never emits", false, true, false, false},
      {"no playout clock", true, false, false, false},
      {"sources received from the wire", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TvOptions o;
    o.sender = c.sender;
    TvLoop loop(o, log, 5);
    analysis::StereoAnalyser analyser;
    analyser.attachSamples(48000);
    loop.setAnalyser(&analyser, nullptr);
    analysis::CastReceiver receiver;
    std::vector<double> emittedAt;
    int applied = 0, onsetsApplied = 0;
    for (int i = 0; i < 60; ++i) {
      TvFrameInput in;
      in.timeSec = i * FRAME;
      in.realDt = FRAME;
      in.connected = true;
      const double playout = 1600.0 * i;  // 48000 Hz at 30 frames a second
      if (c.clock) in.playoutSample = playout;
      const analysis::StemVoicesFrame stems = stemsAt(i);
      if (c.fromWire) {
        in.castSources = analysis::sourcesFromStems(stems.stems);
      } else {
        in.stems = stems;
      }
      const TvFrame f = loop.step(in);
      if (!f.castMessage) continue;
      emittedAt.push_back(in.timeSec);
      // What the receiver does with every text message of its socket.
      const analysis::CastValidation v = analysis::validateCastMessage(*f.castMessage);
      ASSERT_TRUE(v.ok()) << v.reason << " " << *f.castMessage;
      EXPECT_EQ(v.message->sources.atSample, static_cast<int64_t>(std::llround(playout)));
      receiver.accept(*v.message);
      // At the same playout the receiver applies exactly the sender's sources.
      const auto got = receiver.read(playout);
      ASSERT_TRUE(got);
      const auto want = analysis::sourcesFromStems(stems.stems);
      ASSERT_EQ(got->size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ((*got)[k].id, want[k].id);
        EXPECT_NEAR((*got)[k].amp, want[k].amp, 1e-6);
        EXPECT_EQ((*got)[k].onset, want[k].onset);
        if ((*got)[k].onset) ++onsetsApplied;
      }
      ++applied;
    }
    if (!c.emits) {
      EXPECT_TRUE(emittedAt.empty());
      continue;
    }
    // Every fired kick is sent (frames 0, 8, ..., 56), and in between at most every 0.1 s.
    EXPECT_EQ(onsetsApplied, 8);
    for (size_t k = 1; k < emittedAt.size(); ++k) {
      const int frame = static_cast<int>(std::lround(emittedAt[k] / FRAME));
      if (frame % 8 != 0) {
        EXPECT_GE(emittedAt[k] - emittedAt[k - 1], 0.1 - 1e-9) << frame;
      }
    }
    EXPECT_GE(applied, 15);  // the kicks and a refresh about every 0.1 s over 2 s
  }
}

TEST(TvDirectorOptions, TimingPerBox) {
  const auto normal = tvDirectorOptions(false, {});
  EXPECT_EQ(normal.minHoldSec, 22);
  EXPECT_EQ(normal.maxHoldSec, 70);
  EXPECT_EQ(normal.transitionSec, 1.8);
  EXPECT_TRUE(normal.phraseLock);
  const auto low = tvDirectorOptions(true, {});
  EXPECT_EQ(low.minHoldSec, 55);
  EXPECT_EQ(low.maxHoldSec, 150);
  EXPECT_EQ(low.transitionSec, 0.2);
}

}  // namespace
}  // namespace velqa::tv

// The TV loop's decision without a window: the groove while nothing is connected, the TV
// journey pool, one world per song on a low-end box, a pinned world, and an empty pool that
// keeps the starfield.
#include "tv/tv_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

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

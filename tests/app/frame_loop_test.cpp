/*
 * Steps a frame loop by hand, at times in seconds chosen by the test, and checks the scene state
 * and the analysis values that each step returns. A loop is given only a world id; the engine is
 * set through a free function before each test.
 */
#include "ui/frame_loop.h"

#include <gtest/gtest.h>

#include "engine/visual/engine.h"
#include "ui/trace.h"

#include <nlohmann/json.hpp>

namespace velqa::ui {
namespace {

class FrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { setEngine(makeBuiltinEngine()); }
};

TEST_F(FrameLoopTest, PinsTheSceneAndFallsBackToTheFirstWorld) {
  FrameLoop known("deep-bass");
  EXPECT_EQ(known.step(0).state.world.id, "deep-bass");
  FrameLoop unknown("no-such-world");
  EXPECT_EQ(unknown.step(0).state.world.id, "neon-pulse");
}

TEST_F(FrameLoopTest, ReadsTheWorldTableAtTheMomentOfUse) {
  FrameLoop loop("still-waters");
  EXPECT_EQ(loop.step(0).state.render.hueBase, 210);
  visual::World w = *findWorld("still-waters");
  // The edited copy keeps its id, so registering it replaces the entry. The loop already exists by
  // then, and its next step must show 42 instead of 210.
  w.palette.hueBase = 42;
  registerWorld(w);
  EXPECT_EQ(loop.step(1.0 / 60).state.render.hueBase, 42);
}

TEST_F(FrameLoopTest, PinnedStateUsesTheCalibratedValues) {
  FrameLoop loop("hyperdrive");
  const LoopStep s = loop.step(2.0);
  EXPECT_EQ(s.state.intensity, s.frame.cal.energy);
  EXPECT_EQ(s.state.density, s.frame.cal.onsetDensity);
  EXPECT_DOUBLE_EQ(s.state.richness, visual::richnessOf(s.frame.cal));
  ASSERT_TRUE(s.state.render.shaderParams.has_value());
}

TEST_F(FrameLoopTest, TraceLineHasEveryKey) {
  FrameLoop loop("neon-pulse");
  loop.step(0);
  // A beat at 124 BPM lasts 60 / 124 = 0.484 s, so this step lands at about 0.485 s. Counting
  // starts at 0, which makes it beat 1 of bar 0.
  const LoopStep s = loop.step(60.0 / 124 + 0.001);  // just after the second beat line
  const auto j = nlohmann::json::parse(traceLine(1, s));
  for (const char* k : {"t", "world", "next", "blend", "energy", "bpm", "beatIndex", "barIndex",
                        "beatPhase", "barPhase", "section"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  EXPECT_EQ(j["world"], "neon-pulse");
  EXPECT_TRUE(j["next"].is_null());
  EXPECT_TRUE(j["section"].is_null());
  EXPECT_EQ(j["bpm"], 124.0);
  EXPECT_EQ(j["beatIndex"], 1);
  EXPECT_EQ(j["barIndex"], 0);
  EXPECT_EQ(j["events"], nlohmann::json::array({"beat"}));
}

}  // namespace
}  // namespace velqa::ui

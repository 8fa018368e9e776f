#include "engine/visual/engine.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace velqa {
namespace {

// Each test starts from a fresh built-in engine so table edits do not leak between tests.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { setEngine(makeBuiltinEngine()); }
};

TEST_F(EngineTest, BuiltinEngineCarriesItsContracts) {
  EXPECT_EQ(Engine().build, "0.11.1");
  ASSERT_EQ(Engine().contracts.size(), 4u);
  EXPECT_EQ(Engine().contracts[0].name, "MusicalFrame");
  EXPECT_EQ(Engine().contracts[0].version, "1.2.0");
  EXPECT_EQ(Engine().contracts[2].version, "1.7.0");
  EXPECT_EQ(WORLDS().size(), 50u);
}

TEST_F(EngineTest, RegisterWorldReplacesInPlaceOrAppends) {
  visual::World w = WORLDS()[3];
  w.name = "Still Waters (new)";
  registerWorld(w);
  ASSERT_EQ(WORLDS().size(), 50u);
  EXPECT_EQ(WORLDS()[3].name, "Still Waters (new)");
  EXPECT_EQ(WORLDS()[3].id, "still-waters");

  visual::World extra;
  extra.id = "package-world";
  extra.mode = "ribbon";
  registerWorld(extra);
  ASSERT_EQ(WORLDS().size(), 51u);
  EXPECT_EQ(WORLDS().back().id, "package-world");
  ASSERT_NE(findWorld("package-world"), nullptr);
  EXPECT_EQ(Engine().modeKey(*findWorld("package-world")), "ribbon:package-world");
}

TEST_F(EngineTest, SetEngineSwapsTheTableEverywhere) {
  const visual::World* before = findWorld("neon-pulse");
  ASSERT_NE(before, nullptr);
  auto replacement = makeBuiltinEngine();
  replacement->build = "9.9.9";
  replacement->worlds.resize(2);
  setEngine(replacement);
  EXPECT_EQ(Engine().build, "9.9.9");
  EXPECT_EQ(WORLDS().size(), 2u);
  EXPECT_EQ(findWorld("spectrum"), nullptr);
  // What was handed out before the swap stays valid.
  EXPECT_EQ(before->id, "neon-pulse");
  setEngine(nullptr);  // ignored
  EXPECT_EQ(Engine().build, "9.9.9");
}

TEST_F(EngineTest, FactoriesMakeFreshInstances) {
  auto a = Engine().makeSyntheticMusic();
  auto b = Engine().makeSyntheticMusic();
  ASSERT_TRUE(a && b);
  a->frame(0);
  // b has not been called yet: its first call produces no events even after a's.
  EXPECT_TRUE(b->frame(10).panEvents.empty());
  auto t = Engine().makeSectionTracker({12, 0.2});
  ASSERT_TRUE(t);
}

TEST_F(EngineTest, TheTrackMapMakerIsInTheTable) {
  ASSERT_NE(Engine().buildTrackMap, nullptr);
  // Six seconds of a 120 BPM click at 44.1 kHz: a map with its beats half a second apart;
  // four seconds are too short for one.
  const double rate = 44100;
  std::vector<float> click(static_cast<size_t>(rate * 6), 0.0f);
  for (size_t i = 0; i < click.size(); ++i) {
    const size_t k = i % static_cast<size_t>(rate / 2);
    if (k < 400) click[i] = (k % 2 ? 0.8f : -0.8f) * (1.0f - k / 400.0f);
  }
  const auto map = Engine().buildTrackMap(click, click, rate, {});
  ASSERT_TRUE(map.has_value() && map->grid.has_value());
  ASSERT_GE(map->grid->beats.size(), 4u);
  EXPECT_NEAR(map->grid->beats[2] - map->grid->beats[1], 0.5, 0.03);
  const std::span<const float> short4(click.data(), static_cast<size_t>(rate * 4));
  EXPECT_FALSE(Engine().buildTrackMap(short4, short4, rate, {}).has_value());
}

}  // namespace
}  // namespace velqa

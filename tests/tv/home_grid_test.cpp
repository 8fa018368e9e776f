// The TV home grid driven by the remote's keys, without drawing.
#include "tv/home_grid.h"

#include <gtest/gtest.h>

namespace velqa::tv {
namespace {

std::vector<visual::TvWorld> worlds(int v1, int v2) {
  std::vector<visual::TvWorld> out;
  for (int i = 0; i < v1; ++i)
    out.push_back({"a" + std::to_string(i), "A" + std::to_string(i), 1, false});
  for (int i = 0; i < v2; ++i)
    out.push_back({"b" + std::to_string(i), "B" + std::to_string(i), 2, false});
  return out;
}

TEST(HomeGrid, Layout) {
  const struct {
    double width;
    int rail, columns;
  } cases[] = {{800, 230, 3}, {1280, 333, 3}, {1920, 380, 4}, {3840, 380, 6}, {960, 250, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(railWidth(c.width), c.rail) << c.width;
    EXPECT_EQ(gridColumns(c.width), c.columns) << c.width;
  }
}

TEST(HomeGrid, GridMoves) {
  using K = RemoteKey;
  const struct {
    const char* name;
    size_t start;
    K key;
    HomeGrid::Zone zone;
    size_t index;
  } cases[] = {
      {"down from 2 goes to 6", 2, K::Down, HomeGrid::Zone::Grid, 6},
      {"left from 4 enters the rail", 4, K::Left, HomeGrid::Zone::Rail, 4},
      {"right on the last tile does nothing", 10, K::Right, HomeGrid::Zone::Grid, 10},
      {"right in the last column does nothing", 3, K::Right, HomeGrid::Zone::Grid, 3},
      {"down clamps to the last tile", 8, K::Down, HomeGrid::Zone::Grid, 10},
      {"up clamps to the first tile", 2, K::Up, HomeGrid::Zone::Grid, 0},
      {"left inside a row", 6, K::Left, HomeGrid::Zone::Grid, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeGrid g(worlds(6, 4), true, "", true);
    g.setViewportWidth(1920);  // 4 columns
    ASSERT_EQ(g.columns(), 4);
    // Walk to the start tile: Right and Down from the Director tile.
    while (g.gridIndex() + 4 <= c.start) g.key(K::Down, 0);
    while (g.gridIndex() < c.start) g.key(K::Right, 0);
    ASSERT_EQ(g.gridIndex(), c.start);
    g.key(c.key, 0);
    EXPECT_EQ(g.zone(), c.zone);
    EXPECT_EQ(g.gridIndex(), c.index);
  }
}

TEST(HomeGrid, PickAndFilters) {
  using K = RemoteKey;
  HomeGrid g(worlds(3, 2), true, "", true);
  g.setViewportWidth(1920);
  g.key(K::Right, 0);
  g.key(K::Right, 0);  // tile 2 = a1
  g.key(K::Ok, 0);
  EXPECT_FALSE(g.open());
  EXPECT_FALSE(g.directed());
  EXPECT_EQ(g.sceneId(), "a1");
  EXPECT_EQ(g.worldLabel(), "A1");
  // Closed: Right pins the next world, wrapping; Left the previous.
  g.key(K::Right, 0);
  EXPECT_EQ(g.sceneId(), "a2");
  g.key(K::Right, 0);
  g.key(K::Right, 0);
  g.key(K::Right, 0);
  EXPECT_EQ(g.sceneId(), "a0");
  g.key(K::Left, 0);
  EXPECT_EQ(g.sceneId(), "b1");
  // Open again: focus on the pinned world's tile.
  g.key(K::Ok, 0);
  EXPECT_TRUE(g.open());
  EXPECT_EQ(g.gridIndex(), 5u);
  // Into the rail, down to Volume 2, apply: the focus is clamped to the shorter list.
  g.key(K::Left, 0);
  g.key(K::Left, 0);
  ASSERT_EQ(g.zone(), HomeGrid::Zone::Rail);
  g.key(K::Down, 0);
  g.key(K::Down, 0);
  g.key(K::Down, 0);
  EXPECT_EQ(g.railRow(), 2);
  g.key(K::Ok, 0);
  EXPECT_EQ(g.filter(), GridFilter::Volume2);
  EXPECT_EQ(g.zone(), HomeGrid::Zone::Grid);
  EXPECT_EQ(g.gridIndex(), 2u);
  EXPECT_EQ(g.visible().size(), 2u);
  // The Director tile selects the journey.
  g.key(K::Up, 0);
  ASSERT_EQ(g.zone(), HomeGrid::Zone::Grid);
  ASSERT_EQ(g.gridIndex(), 0u);
  g.key(K::Ok, 0);
  EXPECT_TRUE(g.directed());
  EXPECT_FALSE(g.open());
}

TEST(HomeGrid, Timers) {
  using K = RemoteKey;
  // Open at start with no key: stays open.
  HomeGrid g(worlds(3, 0), true, "", true);
  g.tick(60000);
  EXPECT_TRUE(g.open());
  // 12 s after the last handled key it closes.
  g.key(K::Right, 60000);
  g.key(K::Right, 65000);
  g.tick(76999);
  EXPECT_TRUE(g.open());
  g.tick(77000);
  EXPECT_FALSE(g.open());
  // A sender connecting while open closes it after 8 s.
  HomeGrid h(worlds(3, 0), true, "", true);
  h.senderConnected(1000);
  h.tick(8999);
  EXPECT_TRUE(h.open());
  h.tick(9000);
  EXPECT_FALSE(h.open());
  // BACK closes at once; the shell's pick pins or directs and closes.
  HomeGrid k(worlds(3, 0), true, "", true);
  k.key(K::Back, 0);
  EXPECT_FALSE(k.open());
  k.pick("a2");
  EXPECT_EQ(k.sceneId(), "a2");
  EXPECT_FALSE(k.directed());
  k.pick("");
  EXPECT_TRUE(k.directed());
}

TEST(HomeGrid, EmptyWorldList) {
  HomeGrid g({}, true, "", false);
  EXPECT_EQ(g.sceneId(), "starfarer");
  g.key(RemoteKey::Back, 0);
  g.key(RemoteKey::Right, 0);
  EXPECT_EQ(g.sceneId(), "starfarer");
  g.key(RemoteKey::Ok, 0);
  EXPECT_EQ(g.gridIndex(), 0u);
}

}  // namespace
}  // namespace velqa::tv

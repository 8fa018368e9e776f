// The gallery's lanes and its spotlight, without a GPU.
#include "ui/gallery_model.h"

#include <gtest/gtest.h>

namespace velqa::ui {
namespace {

std::vector<SpotTile> grid(size_t n, int columns) {
  std::vector<SpotTile> tiles(n);
  for (size_t i = 0; i < n; ++i) tiles[i].left = static_cast<float>((i % columns) * 492);
  return tiles;
}

TEST(GalleryModel, Lanes) {
  EXPECT_EQ(galleryWorlds(GalleryFilter::V1).size(), 24u);
  EXPECT_EQ(galleryWorlds(GalleryFilter::V2).size(), 11u);
  std::vector<std::string> ids;
  for (const auto& w : galleryWorlds(GalleryFilter::Exp)) ids.push_back(w.id);
  const std::vector<std::string> expected = {
      "aurora-drift",    "deep-bass",      "still-waters",     "hyperdrive",   "liquid-dream",
      "symphony-hall",   "crystal-prism",  "tulip-pipeline",   "tulip-hybrid", "tulip-splat",
      "living-painting", "weeping-willow", "calibration-grid", "paintbrush",   "spectrum"};
  EXPECT_EQ(ids, expected);
}

TEST(GalleryModel, TheSpotlightGoesColumnByColumn) {
  Spotlight s;
  s.reset(grid(10, 6));  // columns 0..3 hold two tiles, 4..5 one
  // The timer starts expired: the first column goes live at once.
  auto move = s.advance(0);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->goLive, (std::vector<size_t>{0, 6}));
  for (size_t i : move->goLive) s.setLive(i);
  // The first lap is quick, then each column animates for COL_SEC.
  EXPECT_FALSE(s.advance(FIRST_PASS_SEC - 0.05));
  move = s.advance(0.1);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->retire, (std::vector<size_t>{0, 6}));
  EXPECT_EQ(move->goLive, (std::vector<size_t>{1, 7}));
  for (int col = 2; col < 6; ++col) ASSERT_TRUE(s.advance(FIRST_PASS_SEC));
  EXPECT_TRUE(s.firstLap());
  move = s.advance(FIRST_PASS_SEC);  // wraps to the first column: the first lap is over
  ASSERT_TRUE(move);
  EXPECT_FALSE(s.firstLap());
  EXPECT_EQ(s.activeColumn(), 0);
  EXPECT_FALSE(s.advance(COL_SEC - 0.05));
  EXPECT_TRUE(s.advance(0.1));
}

TEST(GalleryModel, FailedTilesAreNeverRetriedAndAColumnHoldsAtMostTenLive) {
  Spotlight s;
  s.reset(grid(12, 1));  // one column of twelve tiles
  auto move = s.advance(0);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->goLive.size(), MAX_LIVE);
  s.setFailed(0);
  for (size_t i = 1; i < move->goLive.size(); ++i) s.setLive(move->goLive[i]);
  move = s.advance(COL_SEC);  // wraps onto the same column
  ASSERT_TRUE(move);
  EXPECT_EQ(move->retire.size(), MAX_LIVE - 1);
  EXPECT_EQ(move->goLive.front(), 1u);  // the failed tile is skipped
  EXPECT_EQ(move->goLive.size(), MAX_LIVE);
  // Focusing a world retires every live tile.
  for (size_t i : move->goLive) s.setLive(i);
  EXPECT_EQ(s.retireAll().size(), MAX_LIVE);
  for (const auto& t : s.tiles()) EXPECT_FALSE(t.live);
}

TEST(GalleryModel, ColumnsComeFromTheTilesLeftEdges) {
  Spotlight s;
  std::vector<SpotTile> tiles(4);
  const float lefts[] = {500.4f, 12.0f, 499.6f, 12.3f};  // rounded: 500, 12, 500, 12
  for (int i = 0; i < 4; ++i) tiles[i].left = lefts[i];
  tiles[3].hasCanvas = false;
  s.reset(tiles);
  EXPECT_EQ(s.columns(), (std::vector<std::vector<size_t>>{{1, 3}, {0, 2}}));
  const auto move = s.advance(0);
  EXPECT_EQ(move->goLive, (std::vector<size_t>{1}));  // a tile without a canvas stays still
}

}  // namespace
}  // namespace velqa::ui

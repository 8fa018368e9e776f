// The baked glyph atlas and formation masks: what the bundle carries, and how malformed
// atlas data is refused.
#include "worlds/kit/glyphs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worlds/three_world.h"

namespace velqa::worlds::kit {
namespace {

TEST(GlyphAtlas, BundleCarriesTheCodeGroups) {
  const GlyphAtlas& a = codeGlyphs();
  ASSERT_TRUE(a.ok());
  const struct {
    const char* group;
    size_t count;
    uint32_t sample;
  } groups[] = {
      {"katakana", 56, 0xFF71}, {"digits", 10, '7'}, {"latin", 26, 'Q'}, {"symbols", 1, ':'}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.group);
    const GlyphGroup* found = a.group(g.group);
    ASSERT_NE(found, nullptr);
    EXPECT_GE(found->codes.size(), g.count);
    const int cell = a.cellOf(g.sample);
    EXPECT_GE(cell, found->first);
    EXPECT_LT(cell, found->first + static_cast<int>(found->codes.size()));
  }
  EXPECT_EQ(a.cellOf(0x4E00), -1);
  // Cell 0 is the top-left corner of the picture: v runs up from the bottom row.
  const auto uv0 = a.uv(0);
  EXPECT_FLOAT_EQ(uv0[0], 0);
  EXPECT_FLOAT_EQ(uv0[3], 1);
  EXPECT_FLOAT_EQ(uv0[2], 1.0f / static_cast<float>(a.columns()));
  // Every cell of a glyph has ink; a glyph the font lacked would be an empty cell.
  const std::vector<uint8_t>& px = *a.texture()->pixels();
  const int w = a.texture()->width();
  for (int cell = 0; cell < a.cellCount(); ++cell) {
    const int x0 = (cell % a.columns()) * a.cellSize();
    const int y0 = (a.rows() - 1 - cell / a.columns()) * a.cellSize();  // bottom row first
    int ink = 0;
    for (int y = y0; y < y0 + a.cellSize(); ++y) {
      for (int x = x0; x < x0 + a.cellSize(); ++x) ink += px[(size_t(y) * w + x) * 4 + 3] > 128;
    }
    EXPECT_GT(ink, 0) << "cell " << cell;
  }
}

TEST(GlyphAtlas, MalformedDataIsRefused) {
  auto png = fetchAsset("/glyphs/code.png", nullptr);
  ASSERT_TRUE(png);
  const struct {
    const char* name;
    std::vector<uint8_t> png;
    std::string list;
    const char* reason;
  } cases[] = {
      {"no grid", *png, "group a 0 65\n", "without its cell grid"},
      {"group past the end", *png, "cell 64\ncolumns 16\nrows 8\ngroup a 127 65 66\n",
       "runs outside the atlas"},
      {"not a picture", {1, 2, 3}, "cell 64\ncolumns 16\nrows 8\n", "not a PNG"},
      {"grid of another size", *png, "cell 32\ncolumns 16\nrows 8\n", "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlyphAtlas a;
    std::string why;
    EXPECT_FALSE(a.parse(c.png, c.list, &why));
    EXPECT_FALSE(a.ok());
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(GlyphMask, EveryFormationGlyphHasItsShape) {
  for (const char* name :
       {"velqa", "u1f409", "u1f98b", "u1f985", "u1f984", "u1f496", "u2b50", "u1f3b5", "u26a1"}) {
    SCOPED_TRACE(name);
    auto mask = glyphMask(name);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 320);
    EXPECT_EQ(mask->height, 200);
    const auto pts = maskPoints(*mask);
    EXPECT_GT(pts.size(), 300u);
    // Centred: the points' mean lies near the middle of the canvas.
    double mx = 0, my = 0;
    for (auto [x, y] : pts) mx += x, my += y;
    EXPECT_NEAR(mx / pts.size(), 160, 40);
    EXPECT_NEAR(my / pts.size(), 100, 30);
  }
  EXPECT_FALSE(glyphMask("u1f600"));  // never baked
}

TEST(GlyphMask, PointsStepAndReadRowsTopToBottom) {
  GlyphMask m{6, 4, std::vector<uint8_t>(24, 0)};
  m.alpha[0 * 6 + 4] = 200;  // (4, 0)
  m.alpha[2 * 6 + 0] = 101;  // (0, 2)
  m.alpha[2 * 6 + 2] = 100;  // at the threshold: left out
  m.alpha[1 * 6 + 1] = 255;  // odd row and column: stepped over
  const auto pts = maskPoints(m);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0], std::make_pair(4, 0));
  EXPECT_EQ(pts[1], std::make_pair(0, 2));
  EXPECT_EQ(maskPoints(m, 1).size(), 3u);
}

}  // namespace
}  // namespace velqa::worlds::kit

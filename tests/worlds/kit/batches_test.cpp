// The label face in the bundle, how text is laid out in it, and the quad and text batches the
// board-like worlds draw with.
#include "worlds/kit/batches.h"

#include <gtest/gtest.h>

#include <string>

#include "gfx/scene.h"
#include "worlds/kit/glyphs.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {
namespace {

TEST(LabelGlyphs, TheBundleCarriesTheBoldFaceWithItsAdvances) {
  const GlyphAtlas& a = labelGlyphs();
  ASSERT_TRUE(a.ok());
  for (uint32_t code = '!'; code <= '~'; ++code) EXPECT_GE(a.cellOf(code), 0) << code;
  EXPECT_GE(a.cellOf(0x2014), 0);
  EXPECT_GE(a.cellOf(0x00B7), 0);
  // Proportional: a W is wider than an I, and every advance fits its cell.
  EXPECT_GT(a.advance(a.cellOf('W')), 1.5 * a.advance(a.cellOf('I')));
  for (uint32_t code = ' '; code <= '~'; ++code) {
    EXPECT_GT(a.advance(a.cellOf(code)), 0.1) << code;
    EXPECT_LT(a.advance(a.cellOf(code)) + a.originX(), 1.01) << code;
  }
  EXPECT_GT(a.baseline(), 0.5);
  EXPECT_LT(a.baseline(), 0.9);
  // The code atlas has no advances: its glyphs take a cell each.
  EXPECT_EQ(codeGlyphs().advance(codeGlyphs().cellOf('A')), 1.0);
}

TEST(LabelGlyphs, AdvancesThatMatchNoGroupAreRefused) {
  auto png = fetchAsset("/glyphs/label.png", nullptr);
  ASSERT_TRUE(png);
  const char* grid = "cell 64\ncolumns 16\nrows 6\n";
  const struct {
    const char* name;
    std::string list;
  } cases[] = {{"unknown group", std::string(grid) + "group a 0 65 66\nadvance b 30 30\n"},
               {"count differs", std::string(grid) + "group a 0 65 66\nadvance a 30\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlyphAtlas a;
    std::string why;
    EXPECT_FALSE(a.parse(*png, c.list, &why));
    EXPECT_NE(why.find("advances"), std::string::npos) << why;
  }
}

TEST(LayoutText, GlyphsFollowEachOthersAdvances) {
  const GlyphAtlas& a = labelGlyphs();
  ASSERT_TRUE(a.ok());
  const struct {
    const char* text;
    int glyphs;
  } cases[] = {{"BASS", 4}, {"— DETECTED (mix · lean) —", 25}, {"A\xE4\xB8\x80Z", 2}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TextLine line = layoutText(a, c.text);
    ASSERT_EQ(static_cast<int>(line.glyphs.size()), c.glyphs);
    double pen = 0;
    for (const PlacedGlyph& g : line.glyphs) {
      // Spaces are glyphs of the face too; the pen only ever moves by the advances.
      EXPECT_NEAR(g.x, pen - a.originX(), 1e-9);
      pen += a.advance(g.cell);
    }
    EXPECT_NEAR(line.width, pen, 1e-9);
  }
  // A character the face lacks is left out without moving the pen.
  EXPECT_NEAR(layoutText(a, "A\xE4\xB8\x80Z").width, layoutText(a, "AZ").width, 1e-9);
}

TEST(AlphaStops, GradientsRunBetweenTheirStops) {
  const std::vector<AlphaStop> stops = {{0, 1}, {0.35, 0.6}, {1, 0}};
  const struct {
    double t, alpha;
  } cases[] = {{0, 1}, {0.175, 0.8}, {0.35, 0.6}, {0.675, 0.3}, {1, 0}, {1.2, 0}};
  for (const auto& c : cases) EXPECT_NEAR(alphaAt(stops, c.t), c.alpha, 1e-9) << c.t;
  const gfx::TexturePtr disc = radialTexture(16, stops);
  const std::vector<uint8_t>& px = *disc->pixels();
  EXPECT_GT(px[(8 * 16 + 8) * 4 + 3], 220);  // the centre
  EXPECT_EQ(px[3], 0);                       // a corner, past the rim
  const gfx::TexturePtr strip = verticalTexture(2, 8, {{0, 1}, {1, 0}});
  EXPECT_GT(strip->pixels()->at(3), strip->pixels()->at(7 * 2 * 4 + 3));  // bottom row first
}

TEST(QuadBatch, QuadsCarryTheirPlaceSizeAndColourTimesOpacity) {
  gfx::Scene scene;
  QuadBatch batch(scene, nullptr, 3);
  EXPECT_EQ(scene.children().size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(batch.quad(i).shown);
  batch.set(0, {1, 2, 3}, 4, 5, {1, 0.5f, 0}, 0.5);
  batch.stand(1, {0, -8, 0}, 1, 6, {0, 0, 1});
  batch.set(2, {0, 0, 0}, 0, 1, {1, 1, 1});
  EXPECT_TRUE(batch.quad(0).shown);
  EXPECT_FLOAT_EQ(batch.quad(0).colour.g, 0.25f);
  EXPECT_FLOAT_EQ(batch.quad(1).centre.y, -5);  // standing on y = -8, 6 tall
  EXPECT_FALSE(batch.quad(2).shown);            // no width, nothing to see
  const gfx::Mat4 m = batch.mesh().matrixAt(0);
  EXPECT_FLOAT_EQ(m.translation().x, 1);
  batch.hide(0);
  EXPECT_FALSE(batch.quad(0).shown);
  EXPECT_FLOAT_EQ(batch.mesh().colors()[0], 0);
}

TEST(TextBatch, LabelsAreAlignedOnTheirAnchorAndColouredOneByOne) {
  gfx::Scene scene;
  TextBatch text;
  const int left = text.add("LOW", {-10, 0, 0}, 2, TextBatch::Align::Left);
  const int right = text.add("HIGH", {-10, 3, 0}, 2, TextBatch::Align::Right);
  const int centre = text.add("C", {5, 6, 0}, 1);
  text.build(scene);
  ASSERT_NE(text.mesh(), nullptr);
  const gfx::Geometry& g = *text.mesh()->geometry;
  EXPECT_EQ(g.vertexCount(), 4 * (3 + 4 + 1));
  EXPECT_EQ(g.index.size(), 6u * 8);
  const GlyphAtlas& a = labelGlyphs();
  const auto x = [&](int v) { return g.attribute("position")->vec3(v).x; };
  // Left: the first cell starts left of the anchor by the pen origin.
  EXPECT_NEAR(x(0), -10 - a.originX() * 2, 1e-4);
  // Right: the label ends at its anchor.
  EXPECT_NEAR(text.width(right), layoutText(a, "HIGH").width * 2, 1e-9);
  EXPECT_NEAR(x(12), -10 - text.width(right) - a.originX() * 2, 1e-4);
  // Centre: half the width either side.
  EXPECT_NEAR(x(28), 5 - text.width(centre) / 2 - a.originX(), 1e-4);
  // Hidden until coloured; colouring one label leaves the others dark.
  text.setColour(right, {1, 0.5f, 0}, 0.5);
  const gfx::BufferAttribute& col = *g.attribute("color");
  EXPECT_FLOAT_EQ(col.vec3(12).x, 0.5f);
  EXPECT_FLOAT_EQ(col.vec3(27).y, 0.25f);
  EXPECT_FLOAT_EQ(col.vec3(0).x, 0);
  EXPECT_FLOAT_EQ(col.vec3(28).x, 0);
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace velqa::worlds::kit

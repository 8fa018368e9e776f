// Living Painting's rules on the CPU: the depth map's path, the cover fit, the relief, the
// dolly, the pictures that fail to load, and the palette shift that only instruments turn.
#include "worlds/living_painting/living_painting.h"

#include <gtest/gtest.h>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace painting;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;

TEST(LivingPainting, DepthMapPathBesideThePicture) {
  const struct {
    const char* picture;
    const char* depth;
  } cases[] = {
      {"/scenes/mushroom-forest.webp", "/scenes/mushroom-forest-depth.png"},
      {"/a/b.JPEG", "/a/b-depth.png"},
      {"/a/b.Png", "/a/b-depth.png"},
      {"/a/b.jpg", "/a/b-depth.png"},
      {"/a/b.gif", "/a/b.gif"},              // any other picture is its own depth map
      {"/a.dir/picture", "/a.dir/picture"},  // a dot in a folder is no extension
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(depthPathFor(c.picture), c.depth) << c.picture;
}

TEST(LivingPainting, CoverFitCropsNeverStretches) {
  // A wide screen and a square picture: cropped top and bottom, the width filled.
  const Uv wide = coverFit(0, 0, 16.0 / 9, 1);
  EXPECT_DOUBLE_EQ(wide.u, 0);
  EXPECT_NEAR(wide.v, 0.5 - 0.5 / (16.0 / 9), 1e-12);
  // A portrait screen: cropped left and right.
  const Uv tall = coverFit(0, 1, 9.0 / 16, 1);
  EXPECT_NEAR(tall.u, 0.5 - 0.5 * 0.5625, 1e-12);
  EXPECT_DOUBLE_EQ(tall.v, 1);
}

TEST(LivingPainting, ReliefAndDolly) {
  EXPECT_DOUBLE_EQ(displacement(0.4), 0);
  EXPECT_NEAR(displacement(1), 2.52, 1e-12);
  EXPECT_NEAR(displacement(0), -1.68, 1e-12);
  // At intensity 1 the dolly peaks at 6.6 units: the camera comes to 5.4 from the picture.
  EXPECT_NEAR(dollyPush(M_PI / 0.06, 1), 6.6, 1e-9);
  EXPECT_NEAR(BASE_DISTANCE - dollyPush(M_PI / 0.06, 1), 5.4, 1e-9);
  EXPECT_DOUBLE_EQ(dollyPush(0, 1), 0);
}

TEST(LivingPainting, PicturesThatFailToLoad) {
  const struct {
    const char* picture;
    bool ready, depth;
  } cases[] = {
      {DEFAULT_PICTURE, true, true},
      {"/env/wildflower_field.jpg", true, false},      // no depth map: the picture stays flat
      {"/scenes/no-such-picture.webp", false, false},  // black plane, spores still run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    setPicture(c.picture);
    LivingPaintingWorld w;
    w.buildScene();
    setPicture("");
    EXPECT_EQ(w.ready(), c.ready);
    EXPECT_EQ(w.hasDepth(), c.depth);
    drive(w, 0, 0.5, renderAt(0.5));
  }
  EXPECT_EQ(picture(), DEFAULT_PICTURE);
}

TEST(LivingPainting, OnlyInstrumentsTurnThePalette) {
  LivingPaintingWorld w;
  w.buildScene();
  const auto downbeats = [](double t) {
    auto f = quietFrame(t);
    f.energy = 0.2;
    analysis::BeatGridState b;
    b.confidence = 0.8;
    b.onDownbeat = b.onBeat = std::lround(t * 60) % 30 == 0;  // every half second
    f.beat = b;
    return f;
  };
  drive(w, 0, 3, renderAt(0.5), downbeats);
  EXPECT_EQ(w.paletteShift, 0);
  const gfx::Color fog = w.fogColour(), base = gfx::Color::hex(FOG_COLOUR);
  EXPECT_FLOAT_EQ(fog.r, base.r);
  EXPECT_FLOAT_EQ(fog.b, base.b);
  const auto withKick = [&](double t) {
    auto f = downbeats(t);
    analysis::SourceFrame s;
    s.id = s.kind = "kick";
    s.amp = 0.6;
    s.active = true;
    f.sources = std::vector<analysis::SourceFrame>{s};
    return f;
  };
  drive(w, 3, 1.05, renderAt(0.5), withKick);
  EXPECT_NEAR(w.paletteShift, 0.08 * 2, 1e-9);  // downbeats at 3.5 and 4 s
  EXPECT_NE(w.fogColour().r, base.r);
}

}  // namespace
}  // namespace velqa::worlds

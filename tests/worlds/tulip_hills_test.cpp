// Tulip Hills' rules on the CPU: the bands, the field's band pattern, the valley's day, the kick
// ring's cooldown and what each variant builds.
#include "worlds/tulip_hills/tulip_hills.h"

#include <gtest/gtest.h>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace tulips;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;

TEST(TulipHills, BandTargetsFollowTheirPairOfVoices) {
  EXPECT_NEAR(Bands::target(0.5, 0.5, 0, 0), 0.6, 1e-12);
  EXPECT_DOUBLE_EQ(Bands::target(0.5, 0.5, 0, 1), 1);  // capped
  EXPECT_DOUBLE_EQ(Bands::target(0, 0, 0, 0), 0);
}

TEST(TulipHills, BandPatternRepeatsEvery104Units) {
  const struct {
    double x;
    int band;
  } cases[] = {{0, 6}, {104, 6}, {-104, 6}, {13, 7}, {-600, 0}, {-601, 7}};
  for (const auto& c : cases) EXPECT_EQ(bandAt(c.x), c.band) << c.x;
}

TEST(TulipHills, TheValleyOpensInMidMorning) {
  Day d;
  EXPECT_NEAR(d.sun(), 0.588, 1e-3);
  EXPECT_EQ(d.night(), 0);
  EXPECT_EQ(d.warm(), 0);
  // Half a day later the sun is below the horizon: night.
  d.advance(DAY_SEC / 2);
  EXPECT_GT(d.night(), 0.9);
}

TEST(TulipHills, KickRingRestartsAtMostEveryHalfSecond) {
  KickRing ring;
  int starts = 0;
  const double dt = 1.0 / 60;
  for (int f = 0; f < 180; ++f) {
    const bool kick = f % 18 == 0;  // every 0.3 s
    starts += ring.update(0, kick ? 1 : 0, 5, 7, dt);
  }
  EXPECT_EQ(starts, 5);  // at 0, 0.6, 1.2, 1.8 and 2.4 s
  EXPECT_DOUBLE_EQ(ring.cx, 5);
  EXPECT_DOUBLE_EQ(ring.cz, 7);
}

TEST(TulipHills, VariantsShareTheValleyAndDifferInTheSky) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<TulipBase>()> make;
    bool image;
  } cases[] = {
      {"stylized", [] { return std::make_unique<TulipStylizedWorld>(); }, false},
      {"pipeline", [] { return std::make_unique<TulipPipelineWorld>(); }, true},
      {"hybrid", [] { return std::make_unique<TulipHybridWorld>(); }, true},
      {"splat", [] { return std::make_unique<TulipSplatWorld>(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = c.make();
    w->buildScene();
    EXPECT_EQ(w->tulipCount(), TULIPS);
    EXPECT_EQ(w->grassCount(), GRASS);
    EXPECT_EQ(w->hasBackgroundImage(), c.image);
    // Behind the picture the plain sky colour stays, for the frames before it is drawn.
    if (c.image) {
      const gfx::Color bg = w->scene->background.value_or(gfx::Color{});
      EXPECT_FLOAT_EQ(bg.r, gfx::Color::hex(0x9EC6E8).r);
    }
  }
}

TEST(TulipHills, WithoutSourcesTheBandsStillFollowTheVoices) {
  TulipStylizedWorld w;
  w.buildScene();
  const auto band0 = [](double t) {
    auto f = quietFrame(t);
    f.energy = 0.1;
    f.voices[0].amp = 0.5;
    f.voices[1].amp = 0.5;
    return f;
  };
  drive(w, 0, 1, renderAt(0.5), band0);
  EXPECT_NEAR(w.bands.level[0], 0.6, 0.01);
  EXPECT_NEAR(w.bands.level[1], 0, 1e-9);
  EXPECT_EQ(w.fieldFlare, 0);
  EXPECT_NEAR(w.uniform("uGust"), 0.15 + 0.5 * 0.5 + 0.6 * w.envelopes().pulse, 1e-4);
}

TEST(TulipHills, TheNearFieldIsSentAgainOnlyWhenTheCameraHasMoved) {
  TulipStylizedWorld w;
  w.buildScene();
  // The camera glides at 2.1 m/s: 4.2 m in two seconds of 120 frames, so about one packing in
  // nine frames, each after 0.3 m of travel.
  drive(w, 0, 2, renderAt(0.5));
  EXPECT_GE(w.fieldPacks(), 10);
  EXPECT_LE(w.fieldPacks(), 20);
  EXPECT_GT(w.tulipCount(), 0);
}

}  // namespace
}  // namespace velqa::worlds

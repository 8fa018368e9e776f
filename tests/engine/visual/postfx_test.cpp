/*
 * Checks the finishing pass that turns a rendered scene into the output picture, and the governor
 * that trades quality for frame rate. The PostFx tests take the headless GL context, clear a scene
 * target to a flat colour, finish it into a second target and read the result back, either as
 * single pixels or frame by frame into a flash counter. Parameter resolving and the governor are
 * plain arithmetic driven with made-up values, so their tests touch no GPU.
 */
#include "engine/visual/postfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::visual {
namespace {

TEST(PostParams, DefaultsApplyWhereAbsent) {
  PostParams p;
  p.time = 3;
  p.intensity = 0.4;
  p.pulse = 0.2;
  p.bloom = 0.3;
  const ResolvedPostParams r = resolvePostParams(p);
  EXPECT_EQ(r.threshold, 0.45);
  EXPECT_EQ(r.bloom, 0.3);
  EXPECT_EQ(r.vignette, 0.42);
  EXPECT_EQ(r.grain, 0.05);
  EXPECT_EQ(r.aberration, 1.6);
  EXPECT_EQ(r.time, 3);
}

TEST(PostFx, TinyOutputsUseOnePixelBloomAndTheVignetteDarkensCorners) {
  velqa::testing::headlessGl();
  platform::gpu::RenderTarget scene(3, 2), out(3, 2);
  PostFX fx;
  // The tone curve itself, without the automatic exposure and the flash guard.
  fx.setExposureOptions({.autoExposure = false, .flashGuard = false});
  PostParams p;
  fx.render(scene, out.framebuffer(), 3, 2, p);
  // Bloom works at reduced size; however small the output, each side must keep one pixel, as a
  // target with a zero side cannot be drawn to.
  EXPECT_EQ(fx.bloomWidth(), 1);
  EXPECT_EQ(fx.bloomHeight(), 1);

  platform::gpu::RenderTarget grey(128, 72), finished(128, 72);
  grey.bind();
  glClearColor(0.5f, 0.5f, 0.5f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Grain and bloom would shift the sampled values, so both are off; the vignette keeps its
  // default and separates corner from centre.
  p.grain = 0;
  p.bloom = 0;
  fx.render(grey, finished.framebuffer(), 128, 72, p);
  const int centre = velqa::testing::pixelAt(finished, 64, 36)[1];
  const int corner = velqa::testing::pixelAt(finished, 1, 1)[1];
  EXPECT_GT(centre, corner + 20);
  // Exposure 0.92 and the roll-off: 0.5 * 0.92 / (1 + 0.18 * 0.46) = 0.425.
  EXPECT_NEAR(centre, 0.425 * 255, 3);
  fx.dispose();
}

// A scene that strobes between black and white every other frame, finished at 60 fps: with
// the guard the output flashes at most three times a second, without it every cycle flashes.
TEST(PostFx, TheFlashGuardTamesAStrobingScene) {
  velqa::testing::headlessGl();
  platform::gpu::RenderTarget scene(96, 54), out(96, 54);
  std::vector<unsigned char> px(96 * 54 * 4);
  const struct {
    const char* name;
    bool guard;
  } cases[] = {{"guard on", true}, {"guard off", false}};
  for (const auto& c : cases) {
    PostFX fx;
    fx.setExposureOptions({.autoExposure = true, .flashGuard = c.guard});
    FlashCounter counter(60);
    // 120 frames are two seconds at 60 fps, so the counter sees more than one full second.
    for (int f = 0; f < 120; ++f) {
      scene.bind();
      // Frames 0 and 1 are white, 2 and 3 nearly black: a four-frame cycle, or 15 cycles a second.
      const float v = f % 4 < 2 ? 1.0f : 0.02f;
      glClearColor(v, v, v, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      PostParams p;
      p.time = f / 60.0;
      p.dt = 1.0 / 60;
      fx.render(scene, out.framebuffer(), 96, 54, p);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, out.framebuffer());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, 96, 54, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
      counter.add(px);
    }
    if (c.guard) {
      EXPECT_LE(counter.worstPerSecond(), 3) << c.name;
      EXPECT_GT(fx.exposure().guardedFrames(), 10) << c.name;
    } else {
      EXPECT_GE(counter.worstPerSecond(), 10) << c.name;
    }
    fx.dispose();
  }
}

TEST(PerfGovernor, DropsAfterWarmUpToTheFloorAndHoldsInTheBand) {
  PerfGovernor slow;
  double t = 0;
  std::vector<double> at;
  while (t < 6) {
    const double q = slow.tick(1.0 / 40);
    t += 1.0 / 40;
    if (t <= 2.5) {
      EXPECT_EQ(q, 1) << t;
    }
    at.push_back(q);
  }
  // Six seconds leave 3.5 s after the warm-up, room for more than five steps, so ending at 0.6
  // shows the floor holding.
  EXPECT_NEAR(slow.quality(), 0.6, 1e-9);
  EXPECT_NEAR(slow.fps(), 40, 0.5);
  // One step per half second: 1 -> 0.92 -> ... -> 0.6 takes five steps after the warm-up.
  EXPECT_NEAR(at[static_cast<size_t>(3.0 * 40)], 0.92, 1e-9);

  PerfGovernor steady;
  for (int i = 0; i < 600; ++i) EXPECT_EQ(steady.tick(1.0 / 55), 1);

  PerfGovernorOptions o;
  o.start = 0.6;
  PerfGovernor recovering(o);
  for (int i = 0; i < 60 * 4; ++i) recovering.tick(1.0 / 60);
  // Rises are 0.04 each, half the size of a drop, giving 0.72 here.
  EXPECT_NEAR(recovering.quality(), 0.6 + 0.04 * 3, 1e-9);  // 3 intervals after 2.5 s
}

TEST(PerfGovernor, IgnoresBadFrameTimesAndClampsItsOptions) {
  PerfGovernor g;
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(g.tick(bad), 1);
  }
  EXPECT_EQ(g.fps(), 0);
  PerfGovernorOptions o;
  o.floor = 5;
  o.start = 0;
  PerfGovernor clamped(o);
  EXPECT_EQ(clamped.quality(), 1);
}

}  // namespace
}  // namespace velqa::visual

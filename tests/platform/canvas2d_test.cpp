/*
 * Draws shapes into a small offscreen target and reads single pixels back to check coverage,
 * blending, gradients, image copies and batching. The fixture begins a frame on a 64x64 target and
 * clears it to opaque black, so a test only issues its draws, calls end() and then reads pixels.
 * The remaining tests need no canvas: they check colour conversion, the placement of the default
 * precision line, and the reporting and sharing of shader programs.
 */
#include "platform/gpu/canvas2d.h"

#include <gtest/gtest.h>

#include "platform/gpu/program.h"
#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::platform::gpu {
namespace {

using velqa::testing::headlessGl;
using velqa::testing::pixelAt;

class Canvas2DTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GL objects can only be created with a current context, so this comes before the target and
    // the canvas.
    headlessGl();
    target = std::make_unique<RenderTarget>(64, 64);
    ctx = std::make_unique<Canvas2D>();
    ctx->begin(*target);
    ctx->clear({0, 0, 0, 1});
  }
  std::unique_ptr<RenderTarget> target;
  // Declared after target, so it is destroyed first, while the target it was begun on still
  // exists.
  std::unique_ptr<Canvas2D> ctx;
};

TEST(Hsla, ConvertsHueSaturationLightness) {
  // The rows also cover out-of-range input: hue wraps by 360 (600 gives 240, blue; -60 gives 300,
  // magenta), while saturation 150 counts as 100 and alpha is clamped to 0..1.
  const struct {
    double h, s, l, a;
    Rgba expected;
  } cases[] = {
      {0, 100, 50, 1, {1, 0, 0, 1}},         {120, 100, 50, 0.5, {0, 1, 0, 0.5}},
      {600, 100, 50, 1, {0, 0, 1, 1}},       {-60, 100, 50, 1, {1, 0, 1, 1}},
      {30, 0, 25, 2, {0.25, 0.25, 0.25, 1}}, {200, 150, 50, -1, {0, 2.0f / 3, 1, 0}},
  };
  for (const auto& c : cases) {
    const Rgba r = hsla(c.h, c.s, c.l, c.a);
    EXPECT_NEAR(r.r, c.expected.r, 1e-5) << c.h;
    EXPECT_NEAR(r.g, c.expected.g, 1e-5) << c.h;
    EXPECT_NEAR(r.b, c.expected.b, 1e-5) << c.h;
    EXPECT_NEAR(r.a, c.expected.a, 1e-5) << c.h;
  }
}

TEST_F(Canvas2DTest, CircleCoversItsInsideOnly) {
  ctx->fillCircle(32, 20, 10, {1, 0, 0, 1});
  ctx->end();
  EXPECT_EQ(pixelAt(*target, 32, 20)[0], 255);
  EXPECT_EQ(pixelAt(*target, 32, 28)[0], 255);  // 8 px below the centre, y down
  EXPECT_EQ(pixelAt(*target, 32, 40)[0], 0);
  EXPECT_EQ(pixelAt(*target, 50, 20)[0], 0);
}

TEST_F(Canvas2DTest, LighterAddsAndSourceOverBlends) {
  // This base covers x 0 to 31. The next two rectangles each take one half of it, so x = 8 sees
  // only the additive blend and x = 24 only the source-over blend.
  ctx->fillRect(0, 0, 32, 64, {0.4f, 0, 0, 1});
  ctx->setComposite(Composite::Lighter);
  ctx->fillRect(0, 0, 16, 64, {0.4f, 0, 0, 0.5f});
  ctx->setComposite(Composite::SourceOver);
  ctx->fillRect(16, 0, 16, 64, {1, 0, 0, 0.5f});
  ctx->end();
  EXPECT_NEAR(pixelAt(*target, 8, 8)[0], 153, 2);   // 0.4 + 0.4 * 0.5
  EXPECT_NEAR(pixelAt(*target, 24, 8)[0], 179, 2);  // 0.4 * 0.5 + 1 * 0.5
}

TEST_F(Canvas2DTest, RingIsHollowAndGradientFadesOut) {
  ctx->strokeCircle(20, 20, 12, 3, {0, 1, 0, 1});
  // The colour stays blue and only alpha falls, so over black the blue channel reads as alpha
  // times 255: 8 of 16 pixels out gives about 128, and 15 of 16 about 16.
  const GradientStop stops[3] = {{0, {0, 0, 1, 1}}, {0.5f, {0, 0, 1, 0.5f}}, {1, {0, 0, 1, 0}}};
  ctx->fillRadialGradient(44, 44, 16, stops, 3);
  ctx->end();
  EXPECT_EQ(pixelAt(*target, 20, 20)[1], 0);    // centre of the ring
  EXPECT_GT(pixelAt(*target, 32, 20)[1], 200);  // on the ring
  const int centre = pixelAt(*target, 44, 44)[2];
  const int half = pixelAt(*target, 44 + 8, 44)[2];
  const int rim = pixelAt(*target, 44 + 15, 44)[2];
  EXPECT_GT(centre, 240);
  EXPECT_NEAR(half, 128, 12);
  EXPECT_LT(rim, 40);
  EXPECT_EQ(pixelAt(*target, 44, 44 - 18)[2], 0);  // outside the radius
}

TEST_F(Canvas2DTest, PolylineStarTriangleAndImage) {
  // Three x, y pairs. At width 4 the line spans y 8 to 12, so row 10 is lit and row 14 is not.
  const float line[] = {0, 10, 32, 10, 63, 10};
  ctx->strokePolyline(line, 3, 4, {1, 1, 1, 1});
  // Near its apex at (10, 30) the triangle is narrow: at y = 32 it spans only x 9 to 11, which
  // leaves (2, 32) black.
  ctx->fillTriangle(10, 30, 20, 50, 0, 50, {1, 0, 0, 1});
  ctx->end();
  EXPECT_EQ(pixelAt(*target, 40, 10)[0], 255);
  EXPECT_EQ(pixelAt(*target, 40, 14)[0], 0);
  EXPECT_EQ(pixelAt(*target, 10, 45)[0], 255);
  EXPECT_EQ(pixelAt(*target, 2, 32)[0], 0);

  RenderTarget copy(32, 32);
  ctx->begin(copy);
  ctx->clear({0, 0, 0, 1});
  // Drawing 64x64 into 32x32 halves coordinates, so the line at y = 10 lands at y = 5, and alpha
  // 0.5 over black turns 255 into about 128.
  ctx->drawImage(*target, 0, 0, 32, 32, 0.5f);
  ctx->end();
  // The copy keeps the picture upright: the line is near the top.
  EXPECT_NEAR(pixelAt(copy, 20, 5)[0], 128, 16);
  EXPECT_EQ(pixelAt(copy, 20, 28)[0], 0);
}

TEST_F(Canvas2DTest, ShapesBatchIntoFewDrawCalls) {
  for (int i = 0; i < 2000; ++i)
    ctx->fillCircle(static_cast<float>(i % 64), 10, 2, {1, 1, 1, 0.5f});
  ctx->setComposite(Composite::Lighter);
  for (int i = 0; i < 500; ++i) ctx->strokeCircle(30, 30, 5.0f + i % 20, 1, {1, 0, 0, 0.1f});
  ctx->end();
  // One draw call per composite mode: 2000 discs, then 500 rings after the switch to Lighter.
  EXPECT_EQ(ctx->drawCalls(), 2);
}

TEST(Program, DefaultPrecisionGoesAfterTheVersionLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"void main(){}", "precision mediump float;\nvoid main(){}"},
      {"#version 300 es\nvoid main(){}",
       "#version 300 es\nprecision mediump float;\nvoid main(){}"},
      {"\n#version 100\nx", "\n#version 100\nprecision mediump float;\nx"},
      {"precision highp float;\nvoid main(){}", "precision highp float;\nvoid main(){}"},
  };
  // GLSL allows only blanks and comments before #version, so the precision line has to follow it.
  // A source that already sets a precision comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(withDefaultPrecision(c.in), c.out) << c.in;
}

TEST(Program, FailuresReportTheLogAndTheCacheSharesPrograms) {
  headlessGl();
  std::string err;
  EXPECT_EQ(buildProgram(FULLSCREEN_VERT, "void main() { gl_FragColor = nope; }", &err), nullptr);
  EXPECT_FALSE(err.empty());
  // The generic text alone is not enough: the message must carry more, here about the undeclared
  // name `nope`.
  EXPECT_NE(err, "Shader link failed");

  const char* frag = "void main() { gl_FragColor = vec4(1.0); }";
  // The cache is shared by the whole process, so counts are compared with this baseline rather
  // than with zero.
  const size_t before = ProgramCache::instance().liveCount();
  {
    auto a = ProgramCache::instance().get(FULLSCREEN_VERT, frag, &err);
    auto b = ProgramCache::instance().get(FULLSCREEN_VERT, frag, &err);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(ProgramCache::instance().liveCount(), before + 1);
  }
  // Both handles are gone with the inner scope, and the count falls back: the cache itself does
  // not keep a program alive.
  EXPECT_EQ(ProgramCache::instance().liveCount(), before);
}

}  // namespace
}  // namespace velqa::platform::gpu

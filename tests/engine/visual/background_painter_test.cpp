/*
 * Checks the HSL conversion against known colours, and the background flash by moving one frame's
 * beat phase and tempo between calls.
 */
#include "engine/visual/background_painter.h"

#include <gtest/gtest.h>

namespace velqa::visual {
namespace {

// Hue wraps in both directions: 360 is red again, and -120 equals 240, blue.
TEST(Colour, HslToRgb) {
  const struct {
    double h, s, l;
    Colour rgb;
  } cases[] = {
      {0, 100, 50, {1, 0, 0}},     {120, 100, 50, {0, 1, 0}},     {240, 100, 50, {0, 0, 1}},
      {0, 0, 50, {0.5, 0.5, 0.5}}, {360, 100, 50, {1, 0, 0}},     {-120, 100, 50, {0, 0, 1}},
      {60, 100, 100, {1, 1, 1}},   {300, 100, 25, {0.5, 0, 0.5}},
  };
  for (const auto& c : cases) {
    const Colour r = hslToRgb(c.h, c.s, c.l);
    EXPECT_NEAR(r.r, c.rgb.r, 1e-9) << c.h;
    EXPECT_NEAR(r.g, c.rgb.g, 1e-9) << c.h;
    EXPECT_NEAR(r.b, c.rgb.b, 1e-9) << c.h;
  }
}

TEST(Background, FlashesOnTheBeatAndRestsOnTheBackground) {
  RenderParams p;
  // Channels run from 0 to 255 here but from 0 to 1 in the result: 51 / 255 = 0.2 and 102 / 255 =
  // 0.4.
  p.bg = {51, 102, 153};
  p.hueBase = 0;
  p.saturation = 100;
  p.lightness = 50;
  p.intensity = 1;
  analysis::MusicalFrame f;
  f.beat = analysis::BeatGridState{};
  f.beat->bpm = 124;
  f.beat->beatPhase = 0.999;
  const Colour rest = backgroundColour(p, f);
  EXPECT_NEAR(rest.r, 0.2, 1e-6);
  EXPECT_NEAR(rest.g, 0.4, 1e-6);
  f.beat->beatPhase = 0;
  const Colour hit = backgroundColour(p, f);
  EXPECT_GT(hit.r, rest.r + 0.3);
  // The flash hue is pure red, so green must stay at its resting level.
  EXPECT_NEAR(hit.g, rest.g, 1e-6);
  // Without a tempo there is no flash.
  f.beat->bpm = 0;
  EXPECT_NEAR(backgroundColour(p, f).r, 0.2, 1e-6);
}

}  // namespace
}  // namespace velqa::visual

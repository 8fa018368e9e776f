/*
 * Computes one flat colour per frame and clears the framebuffer with it, taking the palette's hue
 * through hslToRgb() and the flash from the beat phase.
 */
#include "engine/visual/background_painter.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::visual {

Colour hslToRgb(double hueDeg, double satPct, double lightPct) {
  // The second fmod brings negative hues into range: -30 becomes 330.
  const double h = std::fmod(std::fmod(hueDeg, 360.0) + 360.0, 360.0);
  const double s = clamp01(satPct / 100), l = clamp01(lightPct / 100);
  const auto f = [&](double n) {
    const double k = std::fmod(n + h / 30.0, 12.0);
    const double a = s * std::min(l, 1 - l);
    return l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
  };
  return {f(0), f(8), f(4)};
}

Colour backgroundColour(const RenderParams& render, const analysis::MusicalFrame& frame) {
  double pulse = 0;
  if (frame.beat && frame.beat->bpm > 0) {
    // The fourth power keeps the flash short: halfway through the beat only 0.0625 is left.
    pulse = std::pow(1 - clamp01(frame.beat->beatPhase), 4);
  }
  const double k = 0.35 * pulse * (0.4 + 0.6 * clamp01(render.intensity));
  const Colour hue = hslToRgb(render.hueBase, render.saturation, render.lightness);
  return {clamp01(render.bg.r / 255 + k * hue.r), clamp01(render.bg.g / 255 + k * hue.g),
          clamp01(render.bg.b / 255 + k * hue.b)};
}

void paintBackground(const RenderParams& render, const analysis::MusicalFrame& frame) {
  const Colour c = backgroundColour(render, frame);
  // glClear obeys the scissor box, so a leftover one would limit the fill. The test stays disabled
  // afterwards.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

}  // namespace velqa::visual

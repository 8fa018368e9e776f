// Paints a frame as the world's background colour lit by the beat: the stand-in picture
// until a world's own renderer draws it.
#pragma once

#include "engine/analysis/frame.h"
#include "engine/visual/world.h"

namespace velqa::visual {

struct Colour {
  double r = 0, g = 0, b = 0;  // 0..1
};

// HSL (degrees, percent, percent) to RGB 0..1.
Colour hslToRgb(double hueDeg, double satPct, double lightPct);

// The colour of the whole picture for this frame: the background, plus a flash of the
// palette's base hue on each beat, scaled by the live intensity.
Colour backgroundColour(const RenderParams& render, const analysis::MusicalFrame& frame);

// Clears the bound framebuffer to backgroundColour(). Needs a current GL context.
void paintBackground(const RenderParams& render, const analysis::MusicalFrame& frame);

}  // namespace velqa::visual

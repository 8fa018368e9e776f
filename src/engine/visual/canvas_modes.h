// The built-in 2D modes: starfield, rings, aurora, nebula and the spatial field.
#pragma once

#include <memory>

#include "engine/visual/visual_mode.h"

namespace velqa::visual {

std::unique_ptr<VisualMode> makeStarfieldMode();
// Registers "starfield", "rings", "aurora", "nebula" and "field".
void registerCanvasModes();

}  // namespace velqa::visual

#include "engine/visual/canvas_modes.h"

namespace velqa::visual {

std::unique_ptr<VisualMode> makeStarfieldMode() { return nullptr; }
void registerCanvasModes() {}

}  // namespace velqa::visual

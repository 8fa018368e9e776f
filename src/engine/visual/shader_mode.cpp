#include "engine/visual/shader_mode.h"

namespace velqa::visual {

void registerShaderModes() {}

}  // namespace velqa::visual

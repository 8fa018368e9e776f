// The shader family: a whole world drawn by one full-screen fragment program.
#pragma once

namespace velqa::visual {

// Registers the "shader" family in the visual registry.
void registerShaderModes();

}  // namespace velqa::visual

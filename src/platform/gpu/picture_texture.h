// A picture file (PNG or JPEG) as a GL texture, for overlays that draw pictures (the TV's
// home grid tiles). Needs a current GL context.
#pragma once

#include <string>

namespace velqa::platform::gpu {

// The texture (RGBA8, linear, clamped, first row at the top), or 0 when the file cannot be
// read or decoded.
unsigned loadPictureTexture(const std::string& path);
void deletePictureTexture(unsigned texture);

}  // namespace velqa::platform::gpu

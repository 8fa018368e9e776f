// PNG encoding of read-back frames.
#pragma once

#include <string>

#include "platform/gpu/headless_gl.h"

namespace velqa::platform::gpu {

// Writes an RGBA image as PNG; false (with errno-style reason in `error`) on failure.
bool writePng(const std::string& path, const Image& image, std::string* error = nullptr);

}  // namespace velqa::platform::gpu

// Loaders for the two model and image formats the worlds ship: glTF 2.0 binary (.glb) and
// Radiance HDR (.hdr). Both read from memory only; a glTF file that refers to an external
// file or URI is refused, since every asset comes from the embedded bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gfx/scene.h"
#include "gfx/texture.h"

namespace velqa::gfx {

struct HdrImage {
  int width = 0, height = 0;
  std::vector<float> rgba;  // linear light, first row at the bottom of the picture
};

// Decodes a Radiance RGBE picture (flat or run-length encoded scanlines). Returns false and
// sets `error` on malformed input.
bool decodeHdr(const uint8_t* data, size_t size, HdrImage& out, std::string* error);
// The same as a floating-point texture (linear, clamped, mipmapped).
TexturePtr loadHdrTexture(const std::vector<uint8_t>& bytes, std::string* error);

// Decodes a PNG, JPEG or WebP picture into an 8-bit texture (first row at the bottom, as every
// texture here). Returns null and sets `error` when the bytes are no such picture.
TexturePtr loadImageTexture(const std::vector<uint8_t>& bytes, std::string* error);

// Loads a glTF 2.0 binary into a group holding the default scene's nodes. Returns null and
// sets `error` when the file is malformed or refers to anything outside itself.
ObjectPtr loadGlb(const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace velqa::gfx

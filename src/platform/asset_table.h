// The shape of the generated asset table; only the asset API and the generated source see it.
#pragma once

#include <cstddef>

namespace velqa::platform::detail {

struct AssetRecord {
  const char* path;           // "/shaders/background.frag"
  const unsigned char* data;  // Brotli stream
  size_t size;                // compressed bytes
  size_t rawSize;             // bytes after decompression
};

const AssetRecord* assetTable();
size_t assetTableSize();

}  // namespace velqa::platform::detail

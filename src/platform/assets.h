// The embedded asset bundle: every file the program ships (shaders, icons, models,
// environment maps, textures) compiled into the executable as a Brotli-compressed
// path -> bytes table. Nothing is read from disk at run time; everything goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqa::platform {

struct Asset {
  std::string path;
  std::string contentType;
  std::vector<uint8_t> bytes;
};

// Normalises a request path: a leading "/" is added, a query or fragment is dropped, and
// paths that climb out of the bundle ("..") or hold NUL or backslashes are refused.
std::optional<std::string> normaliseAssetPath(std::string_view path);

// The content type of a file kind, from its extension ("application/octet-stream" if unknown).
std::string contentTypeFor(std::string_view path);

bool hasAsset(std::string_view path);
// The decompressed bytes and content type, or nothing when the path is not in the bundle
// (or the stream is corrupt).
std::optional<Asset> readAsset(std::string_view path);
std::optional<std::string> readAssetText(std::string_view path);
// Every path in the bundle, sorted.
std::vector<std::string> listAssets();

// Adds one entry to the bundle for the rest of the process, or replaces what is there: content
// made while the program runs (tests build their models and pictures this way). Returns false
// for a path normaliseAssetPath() refuses. Main thread only, like every other reader here.
bool mountAsset(std::string_view path, std::vector<uint8_t> bytes);

}  // namespace velqa::platform

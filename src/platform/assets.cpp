/*
 * Serves assets by path from two places: entries mounted at run time and, behind them, the table
 * compiled into the program. Both are keyed by the form normaliseAssetPath() produces, so lookups
 * pass through it and a path it refuses is found in neither. Mounted bytes are kept uncompressed
 * and copied out; table entries are decompressed on each readAsset() call, with no cache. The
 * mounted map is shared by the whole process and has no lock.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/asset_table.h"

namespace velqa::platform {

namespace {

// Entries mounted at run time, by normalised path; they take precedence over the table.
std::map<std::string, std::vector<uint8_t>>& mounted() {
  // Built on first use, so mounting works even while other static objects are still being
  // constructed.
  static std::map<std::string, std::vector<uint8_t>> m;
  return m;
}

const std::vector<uint8_t>* lookupMounted(std::string_view path) {
  auto& m = mounted();
  if (m.empty()) return nullptr;
  const auto norm = normaliseAssetPath(path);
  if (!norm) return nullptr;
  const auto it = m.find(*norm);
  // The pointer leads into the map: mounting the same path again changes the bytes behind it.
  return it == m.end() ? nullptr : &it->second;
}

const detail::AssetRecord* lookup(std::string_view path) {
  const auto norm = normaliseAssetPath(path);
  if (!norm) return nullptr;
  const detail::AssetRecord* t = detail::assetTable();
  const size_t n = detail::assetTableSize();
  // The table is sorted by path.
  const auto* end = t + n;
  const auto* it =
      std::lower_bound(t, end, *norm, [](const detail::AssetRecord& r, const std::string& key) {
        // strcmp compares byte by byte, so the table has to be sorted in that order. The search
        // returns the first path not below the key, hence the test for equality afterwards.
        return std::strcmp(r.path, key.c_str()) < 0;
      });
  if (it != end && *norm == it->path) return it;
  return nullptr;
}

}  // namespace

std::optional<std::string> normaliseAssetPath(std::string_view path) {
  // Cut off before the other checks, so "a.js?x=../b" is judged as "a.js", while "?x" leaves
  // nothing and is refused.
  const size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty()) return std::nullopt;
  std::string p(path);
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return std::nullopt;
  if (p[0] != '/') p.insert(p.begin(), '/');
  // Refuse any ".." or "." segment; collapse nothing silently.
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view seg(p.data() + start, end - start);
    // An empty segment is allowed at the very end only: "/a/" passes, "/a//b" does not.
    if (seg == ".." || seg == "." || (seg.empty() && end != p.size())) return std::nullopt;
    start = end + 1;
  }
  return p;
}

std::string contentTypeFor(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot in front of the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"txt", "text/plain"},        {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},  {"hdr", "image/vnd.radiance"},
      {"wasm", "application/wasm"}, {"vert", "text/x-glsl"},
      {"frag", "text/x-glsl"},      {"glsl", "text/x-glsl"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wav", "audio/wav"},         {"bin", "application/octet-stream"},
  };
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}

bool hasAsset(std::string_view path) {
  // Nothing is decompressed here, so a path can exist and readAsset() still return nothing for a
  // corrupt stream.
  return lookupMounted(path) || lookup(path) != nullptr;
}

bool mountAsset(std::string_view path, std::vector<uint8_t> bytes) {
  const auto norm = normaliseAssetPath(path);
  if (!norm) return false;
  mounted()[*norm] = std::move(bytes);
  return true;
}

std::optional<Asset> readAsset(std::string_view path) {
  if (const auto* bytes = lookupMounted(path)) {
    Asset a;
    // Safe to dereference, since lookupMounted() has just normalised the same path.
    a.path = *normaliseAssetPath(path);
    a.contentType = contentTypeFor(a.path);
    a.bytes = *bytes;
    return a;
  }
  const detail::AssetRecord* r = lookup(path);
  if (!r) return std::nullopt;
  Asset a;
  a.path = r->path;
  a.contentType = contentTypeFor(a.path);
  a.bytes.resize(r->rawSize);
  // Goes in as the room in the buffer and comes back as the bytes written; a stream that yields
  // fewer than `rawSize` is rejected along with a broken one.
  size_t outSize = r->rawSize;
  const auto res = BrotliDecoderDecompress(r->size, r->data, &outSize, a.bytes.data());
  if (res != BROTLI_DECODER_RESULT_SUCCESS || outSize != r->rawSize) return std::nullopt;
  return a;
}

std::optional<std::string> readAssetText(std::string_view path) {
  auto a = readAsset(path);
  if (!a) return std::nullopt;
  return std::string(a->bytes.begin(), a->bytes.end());
}

std::vector<std::string> listAssets() {
  std::vector<std::string> out;
  const detail::AssetRecord* t = detail::assetTable();
  for (size_t i = 0; i < detail::assetTableSize(); ++i) out.emplace_back(t[i].path);
  for (const auto& [path, bytes] : mounted()) {
    // A mounted path that covers a table entry is already in the list, so adding it again would
    // show it twice.
    if (!lookup(path)) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velqa::platform

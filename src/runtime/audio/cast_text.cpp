#include "runtime/audio/cast_text.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velqa::runtime {

bool castTextAccepted(const std::string& utf8) {
  // UTF-16 code units: one per code point, two above U+FFFF (a four-byte UTF-8 sequence).
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units <= CAST_TEXT_MAX_BYTES && utf8.size() <= CAST_TEXT_MAX_BYTES;
}

std::optional<std::string> parseCastText(const std::string& utf8) {
  // Untrusted: measured before parsing; what does not parse is ignored. Nesting is bounded so
  // that a message of brackets cannot exhaust the stack.
  if (!castTextAccepted(utf8)) return std::nullopt;
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : utf8) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (deepest > CAST_TEXT_MAX_DEPTH) return std::nullopt;
  const auto j = nlohmann::json::parse(utf8, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velqa::runtime

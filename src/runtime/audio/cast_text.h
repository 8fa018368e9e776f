// Cast-protocol text messages as they come off a stream: untrusted, so measured before they
// are parsed, and parsed only when small and shallow enough.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velqa::runtime {

// Text messages of a cast longer than this (in UTF-16 code units or in UTF-8 bytes) are
// dropped unparsed: the control channel is untrusted.
inline constexpr size_t CAST_TEXT_MAX_BYTES = 65536;
// Deeper nesting than this in a cast text message is refused before parsing.
inline constexpr int CAST_TEXT_MAX_DEPTH = 64;

// Whether a cast text message (UTF-8) is short enough to parse, measured first in UTF-16 code
// units and then in bytes.
bool castTextAccepted(const std::string& utf8);

// A cast text message as the session hands it on: measured, then parsed; its JSON text, or
// none when it is too long, too deep or does not parse.
std::optional<std::string> parseCastText(const std::string& utf8);

}  // namespace velqa::runtime

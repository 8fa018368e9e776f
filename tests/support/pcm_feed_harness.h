// The receiving end of a LAN PCM stream, driven by arbitrary bytes: the libFuzzer target and
// the regression test of its corpus share it.
//
// Input: byte 0 picks the channel count (1..8, what a stream may declare); byte 1 picks the
// jitter buffer (bit 0: adaptive; bits 1-2: a 40, 180, 300 or 20 ms cushion; bit 3: 8 kHz
// instead of 48 kHz). Then records: a length byte L, a control byte C, and L * 7 + C / 8 bytes
// of socket message (fewer at the end of the input), after which C % 8 quanta are rendered.
// Eight quanta are rendered at the end.
//
// The message bytes go the way a socket thread sends them: frame assembly, the feed port,
// the jitter buffer on the render side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velqa::fuzz {

// Empty when every invariant held, else what broke.
std::string runPcmFeed(const uint8_t* data, size_t size);

}  // namespace velqa::fuzz

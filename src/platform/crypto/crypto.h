// Hashes, signatures and text encodings on top of libsodium: SHA-256 and its Subresource
// Integrity text, BLAKE2b-512, Ed25519 verification, standard Base64 and hexadecimal.
// Comparisons of secrets and digests are constant-time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqa::platform::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// "sha256-" followed by the standard Base64 of the SHA-256 digest of `bytes`.
std::string sriSha256(std::string_view bytes);
// True when `integrity` is exactly the SRI text of `bytes` (compared in constant time).
bool sriMatches(std::string_view bytes, std::string_view integrity);
std::array<std::uint8_t, 64> blake2b512(std::string_view bytes);

// Standard Base64 with padding; decoding ignores nothing and fails on any stray character.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
std::optional<Bytes> base64Decode(std::string_view text);
// Hexadecimal digits of either case, an optional "0x" prefix; none on any other character or
// an odd length.
std::optional<Bytes> hexDecode(std::string_view text);
std::string hexEncode(const std::uint8_t* data, std::size_t size);

// Ed25519 over `message` (the standard scheme, SHA-512 inside).
bool ed25519Verify(std::string_view message, const std::uint8_t* signature64,
                   const std::uint8_t* publicKey32);

// Text trimmed of ASCII white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace velqa::platform::crypto

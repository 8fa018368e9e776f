// Minisign public keys and signatures: parsing and verification.
//
// A public key is the 42 bytes "Ed" + 8-byte key id + 32-byte Ed25519 key, as the Base64 key
// line of a public key file; we also take the whole file's text, or that text in Base64 (the
// form a build setting carries). A signature file is four lines: an untrusted comment, the
// Base64 of 74 bytes (algorithm "Ed" = the signature is over the file, "ED" = over the
// file's BLAKE2b-512 digest; key id; 64-byte signature), the trusted comment, and the Base64
// of the global signature over the signature bytes followed by the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velqa::platform::crypto {

struct MinisignKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> publicKey{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> globalSignature{};
};

template <typename T>
struct Parsed {
  bool ok = false;
  T value{};
  std::string reason;  // why it was refused, when not ok
};

Parsed<MinisignKey> parseMinisignKey(std::string_view text);
Parsed<MinisignSignature> parseMinisignSignature(std::string_view text);

// Ok when the signature is by `key` (same key id), verifies over `data` in its form, and its
// trusted comment carries the key's global signature. The reason names the first failure.
Parsed<bool> minisignVerify(std::string_view data, std::string_view signatureText,
                            const MinisignKey& key);

// The key id as minisign prints it (16 upper-case hexadecimal digits, little-endian order).
std::string minisignKeyIdText(const std::array<std::uint8_t, 8>& id);

}  // namespace velqa::platform::crypto

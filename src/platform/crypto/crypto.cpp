/*
 * Wraps libsodium's hashing, Base64 and signature checks in standard C++ types, next to plain
 * hexadecimal and trimming helpers that need no library. The functions that call libsodium's
 * hashing, Base64 or verification first go through one shared initialisation. The integrity text
 * is built from the hash and Base64 functions here.
 */
#include "platform/crypto/crypto.h"

#include <sodium.h>

namespace velqa::platform::crypto {

namespace {

// The static local runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already initialised, so 0 and above both mean ready.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* ptr(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  sodiumReady();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), ptr(bytes), bytes.size());
  return out;
}

std::string sriSha256(std::string_view bytes) {
  const auto d = sha256(bytes);
  return "sha256-" + base64Encode(d.data(), d.size());
}

// The lengths must agree first, since sodium_memcmp reads the same number of bytes from both. A
// match needs exactly 51 characters: 7 of prefix and 44 of Base64 for 32 bytes.
bool sriMatches(std::string_view bytes, std::string_view integrity) {
  const std::string want = sriSha256(bytes);
  if (integrity.size() != want.size()) return false;
  return sodium_memcmp(want.data(), integrity.data(), want.size()) == 0;
}

std::array<std::uint8_t, 64> blake2b512(std::string_view bytes) {
  sodiumReady();
  std::array<std::uint8_t, 64> out{};
  // The null key of length 0 selects plain, unkeyed hashing.
  crypto_generichash(out.data(), out.size(), ptr(bytes), bytes.size(), nullptr, 0);
  return out;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  sodiumReady();
  // The macro counts the terminating zero: 32 bytes need 45 characters here, and 44 remain after
  // the resize.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  sodiumReady();
  // Rounded up so that the output always fits: 56 characters get room for 45 bytes and decode to
  // at most 42.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, libsodium stops at a foreign character and still reports success, so
  // only this check rejects trailing text.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // Checked after the prefix is gone; it also guarantees that text[i + 1] exists below. An empty
  // text, or "0x" alone, gives an empty result rather than none.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Lower case without a prefix: the byte 171 splits into 10 and 11 and becomes "ab".
std::string hexEncode(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The pointers carry no length, so the caller must supply 64 and 32 readable bytes. If libsodium
// cannot start, the answer is false, the same as for a bad signature.
bool ed25519Verify(std::string_view message, const std::uint8_t* signature64,
                   const std::uint8_t* publicKey32) {
  if (!sodiumReady()) return false;
  return crypto_sign_verify_detached(signature64, ptr(message), message.size(), publicKey32) == 0;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace velqa::platform::crypto

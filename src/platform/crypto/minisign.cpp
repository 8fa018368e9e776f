/*
 * Reads minisign public keys and signature files, and checks data against them. Verification
 * parses the signature text, compares key ids, checks the signature over the data, and last checks
 * the global signature that covers the trusted comment. Each failed step returns at once with its
 * reason. Parsing checks only the form, so a parsed signature or comment proves nothing until
 * verification has succeeded.
 */
#include "platform/crypto/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/crypto/crypto.h"

namespace velqa::platform::crypto {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
// The trailing space belongs to the prefix and is cut off with it, because the signed comment
// starts after it.
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::size_t MAX_LINE = 8192;

// Splits into lines on "\n" (a "\r" before it is dropped); at most `limit` lines.
std::vector<std::string_view> lines(std::string_view text, std::size_t limit) {
  // The views point into `text`. A final newline adds no empty line: "a\nb\n" gives two lines.
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < limit) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// Accepts three forms: a key file with its comment line, the bare key line, or the Base64 of a
// whole key file.
Parsed<MinisignKey> parseMinisignKey(std::string_view text) {
  Parsed<MinisignKey> r;
  text = trim(text);
  // Declared at function level because `text` and `keyLine` may point into it until the key line
  // is decoded.
  std::string decodedText;
  if (text.substr(0, UNTRUSTED.size()) != UNTRUSTED) {
    // The key line itself, or the Base64 of a whole key file.
    auto raw = base64Decode(text);
    // A bare key decodes to exactly 42 bytes, so anything longer can only be a wrapped key file.
    if (raw && raw->size() > 42) {
      decodedText.assign(raw->begin(), raw->end());
      text = trim(decodedText);
      if (text.substr(0, UNTRUSTED.size()) != UNTRUSTED) {
        r.reason = "not a minisign public key";
        return r;
      }
    }
  }
  std::string_view keyLine = text;
  if (text.substr(0, UNTRUSTED.size()) == UNTRUSTED) {
    auto ls = lines(text, 3);
    if (ls.size() < 2) {
      r.reason = "public key: missing key line";
      return r;
    }
    keyLine = trim(ls[1]);
  }
  auto raw = base64Decode(keyLine);
  if (!raw || raw->size() != 42) {
    r.reason = "public key: key line is not 42 bytes of Base64";
    return r;
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    r.reason = "public key: unsupported algorithm";
    return r;
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
  std::memcpy(r.value.keyId.data(), raw->data() + 2, 8);
  std::memcpy(r.value.publicKey.data(), raw->data() + 10, 32);
  r.ok = true;
  return r;
}

// Fields are filled as the lines are read, so on failure `value` may be partly set; check `ok`
// first.
Parsed<MinisignSignature> parseMinisignSignature(std::string_view text) {
  Parsed<MinisignSignature> r;
  // Caps the whole text at 4 * 8192 = 32768 bytes before any decoding.
  if (text.size() > 4 * MAX_LINE) {
    r.reason = "signature: too long";
    return r;
  }
  // Four lines are required; anything after them is ignored.
  auto ls = lines(text, 5);
  if (ls.size() < 4) {
    r.reason = "signature: expected four lines";
    return r;
  }
  if (ls[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) {
    r.reason = "signature: missing untrusted comment";
    return r;
  }
  auto sig = base64Decode(trim(ls[1]));
  if (!sig || sig->size() != 74) {
    r.reason = "signature: signature line is not 74 bytes of Base64";
    return r;
  }
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    r.reason = "signature: unsupported algorithm";
    return r;
  }
  // "ED" means that the BLAKE2b-512 digest of the data was signed, "Ed" the data itself.
  r.value.prehashed = (*sig)[1] == 'D';
  // The layout is 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
  std::memcpy(r.value.keyId.data(), sig->data() + 2, 8);
  std::memcpy(r.value.signature.data(), sig->data() + 10, 64);
  if (ls[2].substr(0, TRUSTED.size()) != TRUSTED) {
    r.reason = "signature: missing trusted comment";
    return r;
  }
  // Kept untrimmed, since the global signature covers these exact bytes and a changed space would
  // make it fail.
  r.value.trustedComment = std::string(ls[2].substr(TRUSTED.size()));
  auto global = base64Decode(trim(ls[3]));
  if (!global || global->size() != 64) {
    r.reason = "signature: global signature is not 64 bytes of Base64";
    return r;
  }
  std::memcpy(r.value.globalSignature.data(), global->data(), 64);
  r.ok = true;
  return r;
}

Parsed<bool> minisignVerify(std::string_view data, std::string_view signatureText,
                            const MinisignKey& key) {
  Parsed<bool> r;
  auto sig = parseMinisignSignature(signatureText);
  if (!sig.ok) {
    r.reason = sig.reason;
    return r;
  }
  const MinisignSignature& s = sig.value;
  // The id only tells which key was meant and gives a clearer error for the wrong one. The proof
  // is in the signature checks below.
  if (sodium_memcmp(s.keyId.data(), key.keyId.data(), 8) != 0) {
    r.reason = "signature key id " + minisignKeyIdText(s.keyId) + " does not match the key " +
               minisignKeyIdText(key.keyId);
    return r;
  }
  bool good;
  if (s.prehashed) {
    const auto digest = blake2b512(data);
    good =
        ed25519Verify(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                      s.signature.data(), key.publicKey.data());
  } else {
    good = ed25519Verify(data, s.signature.data(), key.publicKey.data());
  }
  if (!good) {
    r.reason = "signature verification failed";
    return r;
  }
  // The global signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this signature; one moved from another file fails.
  std::string global(reinterpret_cast<const char*>(s.signature.data()), 64);
  global += s.trustedComment;
  if (!ed25519Verify(global, s.globalSignature.data(), key.publicKey.data())) {
    r.reason = "trusted comment signature verification failed";
    return r;
  }
  // Reached only when both signatures hold.
  r.ok = r.value = true;
  return r;
}

// The id is printed as a little-endian number, last byte first: bytes 1 to 8 give
// "0807060504030201".
std::string minisignKeyIdText(const std::array<std::uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 15]);
  }
  return out;
}

}  // namespace velqa::platform::crypto

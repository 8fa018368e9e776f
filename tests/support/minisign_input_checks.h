// The check shared by the fuzz target of minisign signatures and keys and its regression
// corpus: any bytes are parsed or refused with a reason, and nothing verifies against a key
// that signed nothing. Returns an empty text when all held, else what broke.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/minisign.h"

namespace velqa::testing {

inline std::string checkMinisignInput(std::string_view text, bool* accepted = nullptr) {
  const auto sig = platform::crypto::parseMinisignSignature(text);
  const auto key = platform::crypto::parseMinisignKey(text);
  if (accepted) *accepted = sig.ok;
  if (!sig.ok && sig.reason.empty()) return "signature refused without a reason";
  if (!key.ok && key.reason.empty()) return "key refused without a reason";
  // A fixed key that signed nothing: no input verifies against it.
  platform::crypto::MinisignKey fixed;
  fixed.keyId = sig.ok ? sig.value.keyId : fixed.keyId;
  const auto v = platform::crypto::minisignVerify("data", text, fixed);
  if (v.ok) return "a signature verified against a key that signed nothing";
  if (v.reason.empty()) return "verification refused without a reason";
  return {};
}

}  // namespace velqa::testing

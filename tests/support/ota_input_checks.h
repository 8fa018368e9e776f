// Checks shared by the fuzz targets of the over-the-air manifest and of minisign signatures
// and their regression corpora: any bytes are parsed or refused with a reason, and what is
// accepted holds together. Each returns an empty text when all held, else what broke.
#pragma once

#include <string>
#include <string_view>

#include "ota/versions.h"
#include "platform/crypto/minisign.h"

namespace velqa::testing {

inline std::string checkManifestInput(std::string_view text, bool* accepted = nullptr) {
  const auto r = ota::parseManifest(text);
  if (accepted) *accepted = r.ok;
  if (!r.ok) return r.reason.empty() ? "refused without a reason" : "";
  for (const auto& m : r.manifest.modules) {
    if (m.name.empty()) return "module without a name accepted";
    (void)ota::visualModuleId(m.name);
    (void)ota::parseSemver(m.version);
  }
  const auto plan =
      ota::resolveModules(r.manifest, {}, {{"worldProtocol", "1.3.0"}, {"engineApi", "1.7.0"}});
  for (const auto& p : plan) {
    if (p.action != "install") return "nothing is installed, yet " + p.action;
  }
  return {};
}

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

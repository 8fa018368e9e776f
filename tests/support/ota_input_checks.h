// The check shared by the fuzz target of the over-the-air manifest and its regression corpus:
// any bytes are parsed or refused with a reason, and what is accepted resolves. Returns an
// empty text when all held, else what broke.
#pragma once

#include <string>
#include <string_view>

#include "ota/versions.h"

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

}  // namespace velqa::testing

// Engine-core packages for the client's tests, built in variants: "newer" (a build above the
// bundled one), "older" (engineApi 1.6.9), "empty" (no worlds), "incomplete" (no director).
#include <cstring>

#include "ota/package_abi.h"

namespace {

velqa::EngineNamespace* core() {
  auto ns = velqa::makeBuiltinEngine();
  const char* variant = ENGINE_VARIANT;
  if (std::strcmp(variant, "newer") == 0) ns->build = "0.11.2";
  if (std::strcmp(variant, "older") == 0) {
    ns->build = "9.0.0";
    for (auto& c : ns->contracts) {
      if (c.name == "engineApi") c.version = "1.6.9";
    }
  }
  if (std::strcmp(variant, "empty") == 0) ns->worlds.clear();
  if (std::strcmp(variant, "incomplete") == 0) ns->makeDirector = nullptr;
  // The marker world tells the tests which core is in use.
  if (!ns->worlds.empty()) ns->worlds.front().name = "core:" ENGINE_VARIANT;
  return new velqa::EngineNamespace(*ns);
}

}  // namespace

VELQA_ENGINE_CORE(core())

// Module versions and the registry's manifest: semantic versions and ranges, the contract
// check, the manifest parser, and the resolution of what to install, update or keep.
//
// Versions never go backwards: an installed module is only ever replaced by a newer one.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/visual/engine.h"

namespace velqa::ota {

// MAJOR.MINOR.PATCH as three runs of digits (trimmed); none otherwise.
std::optional<std::array<long long, 3>> parseSemver(std::string_view v);
// -1, 0, 1. An unparsable text is lower than any parsable one; two unparsable ones are equal.
int cmpSemver(std::string_view a, std::string_view b);
// "" or "*", ">=X", "^X", "~X", or an exact version.
bool satisfies(std::string_view version, std::string_view range);

using Contracts = std::vector<EngineContract>;
using Requirements = std::map<std::string, std::string>;

// Every required contract exists in `contracts` and satisfies its range; no requirements is ok.
bool contractsOk(const std::optional<Requirements>& requirements, const Contracts& contracts);

struct ModuleEntry {
  std::string name;
  std::string version;
  std::string url;  // may be empty or relative to the manifest's address
  std::optional<std::string> integrity;
  std::optional<Requirements> requirements;
  std::optional<std::string> kind;
};

struct Manifest {
  int schema = 1;
  // Grows with every manifest the registry publishes; 0 when absent. A manifest older than one
  // already seen never removes what the newer one installed.
  long long serial = 0;
  std::vector<ModuleEntry> modules;
};

struct ManifestParse {
  bool ok = false;
  Manifest manifest;
  std::string reason;
};

// Strict JSON in UTF-8: schema 1, `modules` a list. Entries without a text name or version,
// or with members of the wrong type, are dropped; unknown members are ignored.
ManifestParse parseManifest(std::string_view bytes);

// name -> installed version.
using InstalledMap = std::map<std::string, std::string>;

struct Resolution {
  std::string name;
  std::string version;
  std::string url;
  std::optional<std::string> integrity;
  std::string action;  // "install", "update" or "keep"
};

std::vector<Resolution> resolveModules(const Manifest& manifest, const InstalledMap& installed,
                                       const Contracts& contracts);

// "world:", "field:" and "visual:" modules.
bool isVisualModule(std::string_view name);
// The world id: any "@suffix" (not at the start) removed, then everything up to the first ":".
std::string visualModuleId(std::string_view name);

// Part-by-part numeric comparison where a missing or non-numeric part counts as 0 (the
// engine-core age rule).
int cmpLoose(std::string_view a, std::string_view b);

}  // namespace velqa::ota

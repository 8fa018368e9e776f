/*
 * Works out what should happen to each module, given the manifest, the installed map and the
 * engine's contracts. parseManifest() turns the registry's bytes into entries and skips malformed
 * ones. resolveModules() then takes, for each name, the highest version whose requirements pass
 * contractsOk(), which tests the ranges with satisfies(), and weighs it against the installed
 * version with cmpSemver(). The functions keep no state between calls. The helpers at the end
 * stand apart from that path: they take module names to pieces and compare versions leniently.
 */
#include "ota/versions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/crypto/crypto.h"

namespace velqa::ota {

using platform::crypto::trim;

std::optional<std::array<long long, 3>> parseSemver(std::string_view v) {
  v = trim(v);
  std::array<long long, 3> out{};
  int part = 0;
  std::size_t i = 0;
  // Reads a run of digits three times, with a dot required after the first two. "1..2" fails on
  // the empty run, "1.2" on the absent second dot, and "1.2.3-beta" on the length check after the
  // loop.
  while (part < 3) {
    const std::size_t start = i;
    long long n = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
      // Tested before the multiplication, so `n` stays near 10^13 at most and cannot overflow.
      if (n > 1000000000000LL) return std::nullopt;  // absurdly long: not a version
      n = n * 10 + (v[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    out[part++] = n;
    if (part < 3) {
      if (i >= v.size() || v[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != v.size()) return std::nullopt;
  return out;
}

int cmpSemver(std::string_view a, std::string_view b) {
  const auto pa = parseSemver(a), pb = parseSemver(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  for (int i = 0; i < 3; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

bool satisfies(std::string_view version, std::string_view range) {
  range = trim(range);
  // Comes before the version is parsed, so an open range accepts even a version that is not
  // MAJOR.MINOR.PATCH.
  if (range.empty() || range == "*") return true;
  const auto v = parseSemver(version);
  if (!v) return false;
  if (range.substr(0, 2) == ">=") return cmpSemver(version, range.substr(2)) >= 0;
  // "^" fixes the major number, "~" the minor one too, and both set a lower bound. ^1.2.3 accepts
  // 1.9.0 but neither 1.2.2 nor 2.0.0; ~1.2.3 accepts 1.2.9 but not 1.3.0.
  if (range[0] == '^' || range[0] == '~') {
    const auto x = parseSemver(range.substr(1));
    if (!x) return false;
    if ((*v)[0] != (*x)[0]) return false;
    if (range[0] == '~' && (*v)[1] != (*x)[1]) return false;
    return cmpSemver(version, range.substr(1)) >= 0;
  }
  // An exact range is compared as text, so "01.2.3" does not match "1.2.3" although both parse to
  // the same numbers.
  return trim(version) == range;
}

bool contractsOk(const std::optional<Requirements>& requirements, const Contracts& contracts) {
  if (!requirements) return true;
  for (const auto& requirement : *requirements) {
    const std::string& name = requirement.first;
    // The first contract with the name decides; a later one of the same name is not looked at.
    auto it = std::find_if(contracts.begin(), contracts.end(),
                           [&](const EngineContract& c) { return c.name == name; });
    if (it == contracts.end() || !satisfies(it->version, requirement.second)) return false;
  }
  return true;
}

ManifestParse parseManifest(std::string_view bytes) {
  ManifestParse r;
  // The last argument turns exceptions off: a syntax error gives a discarded value, tested next,
  // instead of a throw.
  nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) {
    r.reason = "manifest is not JSON";
    return r;
  }
  if (!j.is_object()) {
    r.reason = "manifest is not an object";
    return r;
  }
  auto schema = j.find("schema");
  if (schema == j.end() || !schema->is_number_integer() || schema->get<long long>() != 1) {
    r.reason = "manifest schema is not 1";
    return r;
  }
  auto serial = j.find("serial");
  if (serial != j.end()) {
    if (!serial->is_number_integer()) {
      r.reason = "manifest serial is not an integer";
      return r;
    }
    r.manifest.serial = serial->get<long long>();
  }
  auto modules = j.find("modules");
  if (modules == j.end() || !modules->is_array()) {
    r.reason = "manifest modules is not a list";
    return r;
  }
  for (const auto& m : *modules) {
    if (!m.is_object()) continue;
    // Gives nothing both for an absent member and for one that is not a string. present() tells
    // the two apart, so an absent optional member is accepted while one of the wrong type drops
    // the entry.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = m.find(key);
      if (it == m.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto present = [&](const char* key) { return m.find(key) != m.end(); };
    ModuleEntry e;
    auto name = text("name"), version = text("version");
    if (!name || !version || name->empty()) continue;
    e.name = *name;
    e.version = *version;
    if (present("url") && !text("url")) continue;
    e.url = text("url").value_or("");
    if (present("integrity") && !text("integrity")) continue;
    e.integrity = text("integrity");
    if (present("kind") && !text("kind")) continue;
    e.kind = text("kind");
    if (present("requires")) {
      const auto& req = m["requires"];
      if (!req.is_object()) continue;
      Requirements rq;
      bool good = true;
      for (auto it = req.begin(); it != req.end(); ++it) {
        // One range that is not text drops the whole entry; leaving out just that requirement
        // would let the module run on looser terms than it states.
        if (!it.value().is_string()) {
          good = false;
          break;
        }
        rq[it.key()] = it.value().get<std::string>();
      }
      if (!good) continue;
      e.requirements = std::move(rq);
    }
    r.manifest.modules.push_back(std::move(e));
  }
  r.ok = true;
  return r;
}

std::vector<Resolution> resolveModules(const Manifest& manifest, const InstalledMap& installed,
                                       const Contracts& contracts) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& m : manifest.modules) {
    if (seen.insert(m.name).second) names.push_back(m.name);
  }
  // Names that are installed but not listed are visited too, yet yield no entry: `best` stays null
  // and `listed` false. checkAndSync() deals with them itself.
  for (const auto& [name, version] : installed) {
    if (seen.insert(name).second) names.push_back(name);
  }
  std::vector<Resolution> out;
  for (const auto& name : names) {
    const ModuleEntry* best = nullptr;
    bool listed = false;
    for (const auto& m : manifest.modules) {
      if (m.name != name) continue;
      listed = true;
      if (!contractsOk(m.requirements, contracts)) continue;
      // The strict comparison keeps the first of several entries with equal versions.
      if (!best || cmpSemver(m.version, best->version) > 0) best = &m;
    }
    auto inst = installed.find(name);
    const bool isInstalled = inst != installed.end();
    // With 1.4.0 installed, 1.5.0 failing its contracts and 1.3.0 passing, `best` is 1.3.0; that
    // is not newer, so the module falls through to "keep" at 1.4.0.
    if (best && (!isInstalled || cmpSemver(best->version, inst->second) > 0)) {
      out.push_back(
          {name, best->version, best->url, best->integrity, isInstalled ? "update" : "install"});
    } else if (isInstalled && listed) {
      Resolution keep{name, inst->second, "", std::nullopt, "keep"};
      // The address and integrity are filled in when the manifest still lists the installed
      // version; otherwise they stay empty.
      for (const auto& m : manifest.modules) {
        if (m.name == name && m.version == inst->second) {
          keep.url = m.url;
          keep.integrity = m.integrity;
          break;
        }
      }
      out.push_back(std::move(keep));
    }
  }
  return out;
}

bool isVisualModule(std::string_view name) {
  return name.rfind("world:", 0) == 0 || name.rfind("field:", 0) == 0 ||
         name.rfind("visual:", 0) == 0;
}

std::string visualModuleId(std::string_view name) {
  const auto at = name.rfind('@');
  if (at != std::string_view::npos && at > 0) name = name.substr(0, at);
  const auto colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return std::string(name);
}

int cmpLoose(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view s) {
    std::vector<long long> out;
    while (true) {
      const auto dot = s.find('.');
      std::string_view p = s.substr(0, dot);
      long long n = 0;
      // Fewer than 15 digits always fit in a long long; longer parts count as 0. "1.x.3" is read
      // as 1, 0, 3, and an empty text as a single 0.
      bool numeric = !p.empty() && p.size() < 15;
      for (char c : p) {
        if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
      }
      if (numeric) {
        for (char c : p) n = n * 10 + (c - '0');
      }
      out.push_back(numeric ? n : 0);
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter list is filled up with zeros, so "1.2" equals "1.2.0".
    const long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace velqa::ota

// Versions, ranges, contracts, the manifest parser and module resolution.
#include "ota/versions.h"

#include <gtest/gtest.h>

namespace velqa::ota {
namespace {

TEST(Semver, ParseAndCompare) {
  const struct {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},  {" 1.2.3 ", "1.2.3", 0}, {"1.2.10", "1.2.9", 1},
      {"1.10.0", "1.9.9", 1}, {"2.0.0", "10.0.0", -1}, {"1.2", "1.2.0", -1},
      {"x", "0.0.0", -1},     {"x", "y", 0},           {"1.2.3-beta", "0.0.1", -1},
      {"01.2.3", "1.2.3", 0}, {"1..3", "1.2.3", -1},   {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpSemver(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, or a choice of the newest version would depend
    // on the order of the entries.
    EXPECT_EQ(cmpSemver(c.b, c.a), -c.cmp) << c.b << " vs " << c.a;
  }
  EXPECT_FALSE(parseSemver("1.2.3.4"));
  EXPECT_FALSE(parseSemver("1.2.-3"));
  // The number does not fit 64 bits; it has to be refused, not wrapped or cut.
  EXPECT_FALSE(parseSemver("99999999999999999999.0.0"));
  EXPECT_EQ(parseSemver("3.4.5")->at(1), 4);
}

// A caret keeps the major version and a tilde the minor one: ^1.2.0 takes 1.9.3 but not 2.0.0,
// ~1.2.0 takes 1.2.9 but not 1.3.0. A bare version must match exactly. A star or an empty range
// takes even a version that does not parse, and a range that does not parse takes nothing.
TEST(Semver, Satisfies) {
  const struct {
    const char* version;
    const char* range;
    bool ok;
  } cases[] = {
      {"1.9.3", "^1.2.0", true},    {"2.0.0", "^1.2.0", false},  {"1.1.9", "^1.2.0", false},
      {"1.2.9", "~1.2.0", true},    {"1.3.0", "~1.2.0", false},  {"1.2.0", "1.2.0", true},
      {"1.2.1", "1.2.0", false},    {"garbage", "*", true},      {"garbage", "", true},
      {"garbage", "^1.0.0", false}, {"2.0.0", ">=1.5.0", true},  {"1.4.9", ">=1.5.0", false},
      {"1.0.0", "^x", false},       {"1.3.0", " ^1.0.0 ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(satisfies(c.version, c.range), c.ok) << c.version << " in " << c.range;
  }
}

// No requirements at all pass. Otherwise one failing entry is enough to refuse, and a contract the
// engine does not have fails even with a star, which would match any version.
TEST(Contracts, EveryRequirementMustMatch) {
  const Contracts engine = builtinEngineContracts();
  const struct {
    std::optional<Requirements> req;
    bool ok;
  } cases[] = {
      {std::nullopt, true},
      {Requirements{{"worldProtocol", "^1.0.0"}}, true},
      {Requirements{{"worldProtocol", "^2.0.0"}}, false},
      {Requirements{{"worldProtocol", "^1.0.0"}, {"engineApi", "~1.7.0"}}, true},
      {Requirements{{"worldProtocol", "^1.0.0"}, {"engineApi", "~1.6.0"}}, false},
      {Requirements{{"noSuchContract", "*"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(contractsOk(c.req, engine), c.ok);
}

// Builds an entry that is complete apart from what the test varies. The hash is only a filler, as
// these tests download nothing.
ModuleEntry entry(const char* name, const char* version, const char* url = "u",
                  std::optional<Requirements> req = std::nullopt) {
  ModuleEntry e;
  e.name = name;
  e.version = version;
  e.url = url;
  e.integrity = "sha256-x";
  e.requirements = std::move(req);
  return e;
}

// For each listed name the newest version that fits the engine is chosen and compared with the
// installed one: above it is an update, otherwise the installed version is kept. Names that are
// installed but not listed give no result.
TEST(Resolve, KeepInstallUpdate) {
  const Contracts engine = builtinEngineContracts();
  // The built-in engine does not meet ^2.0.0, so an entry with this requirement is never a
  // candidate for installing.
  const Requirements future{{"worldProtocol", "^2.0.0"}};
  const struct {
    const char* name;
    std::vector<ModuleEntry> modules;
    // With 1.1.0 installed and only 1.0.0 compatible, the result is keep at 1.1.0: an installed
    // version is not replaced by an older one, even when its own requirements fail.
    InstalledMap installed;
    std::vector<std::string> expected;  // "name@version:action"
  } cases[] = {
      {"new module installs", {entry("world:a", "1.0.0")}, {}, {"world:a@1.0.0:install"}},
      {"newer updates",
       {entry("world:a", "1.1.0")},
       {{"world:a", "1.0.0"}},
       {"world:a@1.1.0:update"}},
      {"same keeps", {entry("world:a", "1.0.0")}, {{"world:a", "1.0.0"}}, {"world:a@1.0.0:keep"}},
      {"older never downgrades",
       {entry("world:a", "0.9.0")},
       {{"world:a", "1.0.0"}},
       {"world:a@1.0.0:keep"}},
      {"incompatible newest skipped",
       {entry("world:x", "1.0.0"), entry("world:x", "1.1.0", "u", future)},
       {},
       {"world:x@1.0.0:install"}},
      {"installed incompatible kept",
       {entry("world:x", "1.0.0"), entry("world:x", "1.1.0", "u", future)},
       {{"world:x", "1.1.0"}},
       {"world:x@1.1.0:keep"}},
      {"unlisted drops out",
       {entry("world:a", "1.0.0")},
       {{"world:gone", "1.0.0"}},
       {"world:a@1.0.0:install"}},
      {"only incompatible and not installed: skipped",
       {entry("world:y", "1.0.0", "u", future)},
       {},
       {}},
      {"equal versions: the earlier entry",
       {entry("m", "1.0.0", "first"), entry("m", "1.0.0", "second")},
       {},
       {"m@1.0.0:install"}},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.modules = c.modules;
    std::vector<std::string> got;
    for (const auto& r : resolveModules(m, c.installed, engine)) {
      // The result's url is not part of this text, so the checks after the loop cover it.
      got.push_back(r.name + "@" + r.version + ":" + r.action);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  Manifest m;
  m.modules = {entry("m", "1.0.0", "first"), entry("m", "1.0.0", "second")};
  // With equal versions the first entry in the manifest wins.
  EXPECT_EQ(resolveModules(m, {}, engine).at(0).url, "first");
  m.modules = {entry("m", "1.0.0", "keep-url"), entry("m", "0.5.0", "other")};
  const auto keep = resolveModules(m, {{"m", "1.0.0"}}, engine);
  // A kept module takes its url from the entry with the installed version.
  EXPECT_EQ(keep.at(0).url, "keep-url");
  // Version 2.0.0 is installed but not listed, and the newest listed one is 1.0.0. The module is
  // kept, with an empty url because no entry describes it.
  const auto keepUnlistedVersion = resolveModules(m, {{"m", "2.0.0"}}, engine);
  EXPECT_EQ(keepUnlistedVersion.at(0).action, "keep");
  EXPECT_EQ(keepUnlistedVersion.at(0).url, "");
}

// A fault at the top level refuses the whole manifest: a schema other than 1, modules that are no
// array, a serial that is no number, or broken JSON. A faulty entry is only left out. Unknown keys
// such as _comment do no harm.
TEST(Manifest, Parse) {
  const struct {
    const char* text;
    bool ok;
    // In the last case one of five entries remains: a has no version, the second has a number as
    // its name, b has a number as a range and c a number as its url. The last, d, counts although
    // it has neither url nor integrity.
    size_t modules;
  } cases[] = {
      {R"({"schema":1,"modules":[]})", true, 0},
      {R"({"schema":1,"_comment":"x","serial":7,"modules":[{"name":"world:a","version":"1.0.0",
          "url":"/m/a.so","integrity":"sha256-abc","requires":{"worldProtocol":"^1.0.0"},
          "kind":"three"}]})",
       true, 1},
      {R"({"schema":2,"modules":[]})", false, 0},
      {R"({"modules":[]})", false, 0},
      {R"({"schema":1,"modules":{}})", false, 0},
      {R"({"schema":1,"serial":"7","modules":[]})", false, 0},
      {R"([1,2])", false, 0},
      {R"({"schema":1,"modules":[)", false, 0},
      {R"({"schema":1,"modules":[{"name":"a"},{"name":1,"version":"1.0.0"},
          {"name":"b","version":"1.0.0","requires":{"x":1}},
          {"name":"c","version":"1.0.0","url":5},{"name":"d","version":"1.0.0"}]})",
       true, 1},
  };
  for (const auto& c : cases) {
    const auto r = parseManifest(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text << " " << r.reason;
    if (r.ok) {
      EXPECT_EQ(r.manifest.modules.size(), c.modules) << c.text;
    }
  }
  // Uses the second row of the table again, so that row has to stay in its place.
  const auto full = parseManifest(cases[1].text);
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.manifest.serial, 7);
  EXPECT_EQ(full.manifest.modules[0].requirements->at("worldProtocol"), "^1.0.0");
  EXPECT_EQ(*full.manifest.modules[0].kind, "three");
}

// The prefixes world:, field: and visual: make a module visual. The id is what follows the first
// colon, cut at its last @: world:x@y@z gives x@y, and world:@x gives an empty id. A name with
// neither sign is its own id.
TEST(VisualModules, NamesAndIds) {
  const struct {
    const char* name;
    bool visual;
    const char* id;
  } cases[] = {
      {"world:tulip", true, "tulip"},  {"field:f@2", true, "f"},
      {"visual:a:b", true, "a:b"},     {"engine-core", false, "engine-core"},
      {"director", false, "director"}, {"world:@x", true, ""},
      {"@world:x", false, "x"},        {"world:x@y@z", true, "x@y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVisualModule(c.name), c.visual) << c.name;
    EXPECT_EQ(visualModuleId(c.name), c.id) << c.name;
  }
}

// Unlike cmpSemver, this comparison accepts any text: a missing part or one that is no number
// counts as 0, so 1.7 equals 1.7.0 and 1.x.0 equals 1.0.0.
TEST(Versions, LooseCompare) {
  EXPECT_EQ(cmpLoose("1.7", "1.7.0"), 0);
  EXPECT_EQ(cmpLoose("1.6.9", "1.7.0"), -1);
  EXPECT_EQ(cmpLoose("1.x.0", "1.0.0"), 0);
  EXPECT_EQ(cmpLoose("0.11.2", "0.11.1"), 1);
}

}  // namespace
}  // namespace velqa::ota

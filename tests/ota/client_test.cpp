// The boot pass, activation of engine cores and world packages loaded from sealed memory
// files, registration rules, the mode factory's order and the badges.
#include "ota/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/visual/world_registry.h"
#include "ota/loader.h"
#include "ota/package_abi.h"
#include "ota_test_support.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace velqa::ota {
namespace {

using otatest::readFile;
using otatest::TestRegistry;

// The id hands back the name given at construction, which is how the tests tell whose factory made
// a mode. Nothing here is rendered, so the other methods do nothing.
class StubMode : public visual::VisualMode {
 public:
  explicit StubMode(std::string name) : name_(std::move(name)) {}
  std::string id() const override { return name_; }
  void attach(visual::Canvas&) override {}
  void update(const visual::ModeInput&) override {}
  void render() override {}
  void dispose() override {}

 private:
  std::string name_;
};

// Builds a minimal package whose modes answer to "pkg:" plus the world's id, so "foo-a" yields
// "pkg:foo-a". The factory captures the id by value because it is called long after this function
// has returned.
worlds::sdk::WorldPackage package(const std::string& id, const std::string& mode = "three",
                                  std::optional<std::string> threeId = std::nullopt) {
  worlds::sdk::WorldDefinition def;
  def.meta.world.id = id;
  def.meta.world.name = id;
  def.meta.world.mode = mode;
  def.meta.world.threeId = threeId;
  def.create = [id] { return std::make_unique<StubMode>("pkg:" + id); };
  return worlds::sdk::defineWorld(std::move(def));
}

struct ClientFixture : ::testing::Test {
  velqa::testing::TempDir dir{"velqa-ota-client"};
  // Shared with the client through resetOtaForTests, so a test can read what the client stored and
  // can keep the store across a simulated restart.
  std::shared_ptr<platform::MemoryStore> settings = std::make_shared<platform::MemoryStore>();
  TestRegistry registry;
  void SetUp() override {
    // The engine and the client's registrations are global to the process, so both are put back
    // before and after each test.
    setEngine(makeBuiltinEngine());
    resetOtaForTests(settings);
  }
  void TearDown() override {
    resetOtaForTests();
    setEngine(makeBuiltinEngine());
  }
  // Each call names the same registry, key and cache directory. A second config() in one test
  // therefore stands for another start over the files already downloaded.
  OtaConfig config() {
    OtaConfig c;
    c.manifestUrl = registry.manifestUrl();
    c.pubKeyHex = registry.pubKeyHex();
    c.cacheDir = (dir.path() / "cache").string();
    c.fetch = registry.fetch();
    return c;
  }
};

TEST_F(ClientFixture, RegistrationRules) {
  // Counts are compared with this value, so the test does not depend on how many worlds the engine
  // brings.
  const size_t before = WORLDS().size();
  auto noId = package("");
  auto noCreate = package("x");
  noCreate.create = nullptr;
  auto contract2 = package("c2");
  contract2.contract = 2;
  auto wantsV2 = package("v2");
  wantsV2.requirements = Requirements{{"worldProtocol", "^2.0.0"}};
  auto wantsV1 = package("v1");
  wantsV1.requirements = Requirements{{"worldProtocol", "^1.0.0"}};
  // Both packages ask for the mode key three:foo, and the first to register keeps it. The order of
  // the table matters for that reason: foo-a must come before foo-b.
  auto foo = package("foo-a", "three", "foo");
  auto fooAgain = package("foo-b", "three", "foo");
  const struct {
    const worlds::sdk::WorldPackage* pkg;
    bool ok;
    const char* log;
  } cases[] = {
      {&noId, false, "[velqa·ota] visual package rejected: not a visual module"},
      {&noCreate, false, "[velqa·ota] visual package rejected: not a visual module"},
      {&contract2, false, "[velqa·ota] visual \"c2\" rejected: incompatible (contract 2)"},
      {&wantsV2, false,
       "[velqa·ota] visual \"v2\" rejected: incompatible ({\"worldProtocol\":\"^2.0.0\"})"},
      {&wantsV1, true, ""},
      {&foo, true, ""},
      {&fooAgain, false,
       "[velqa·ota] visual \"foo-b\" rejected: modeKey three:foo already claimed by \"foo-a\""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case ties the expected count of one to this registration alone. An
    // accepted package has an empty `log`, and its output is not checked.
    velqa::test::StderrCapture err;
    EXPECT_EQ(registerOtaVisual(*c.pkg), c.ok) << c.log;
    if (*c.log) {
      EXPECT_EQ(err.count(c.log), 1u) << err.text();
    }
  }
  // Of the seven packages only v1 and foo-a are accepted.
  EXPECT_EQ(WORLDS().size(), before + 2);
  ASSERT_TRUE(findWorld("v1"));
  // A package that names no threeId gets its own world id in that place.
  EXPECT_EQ(findWorld("v1")->threeId.value_or(""), "v1");
  EXPECT_TRUE(visual::hasWorldRenderer("v1"));
  EXPECT_EQ(otaModeFactory(*findWorld("foo-a"))->id(), "pkg:foo-a");
  EXPECT_EQ(otaWorldsForVolume(1).size(), 2u);
  EXPECT_TRUE(otaWorldsForVolume(2).empty());
}

TEST_F(ClientFixture, PackageShadowsABuiltInWorld) {
  // Taken as a copy because the registration below replaces this entry in the table, and the old
  // id is still needed afterwards.
  const visual::World builtin = WORLDS().front();
  const size_t before = WORLDS().size();
  auto shadow = package(builtin.id, "rings-of-my-own");
  ASSERT_TRUE(registerOtaVisual(shadow));
  // The package takes over the built-in entry with the same id and adds none, so the count stays
  // as it was.
  EXPECT_EQ(WORLDS().size(), before);
  EXPECT_EQ(findWorld(builtin.id)->mode, "rings-of-my-own");
  EXPECT_EQ(otaModeFactory(*findWorld(builtin.id))->id(), "pkg:" + builtin.id);
}

TEST_F(ClientFixture, ModeFactoryFallsBackToTheEngineFamilies) {
  visual::World w;
  // No package has registered this id, so the mode comes from the engine's own family, chosen by
  // `mode`.
  w.id = "plain";
  w.mode = "rings";
  EXPECT_EQ(otaModeFactory(w)->id(), "rings");
}

TEST_F(ClientFixture, Badges) {
  // An empty list writes nothing, not even an empty object.
  markNewWorlds({});
  EXPECT_FALSE(settings->get("velqa.ota.newWorlds"));
  markNewWorlds({"a", "b"});
  // Each load uses up one of the world's NEW_BADGE_LOADS, and the badge shows as long as one is
  // left. When the last is gone the entry itself is removed, which leaves "{}".
  for (int load = 0; load < NEW_BADGE_LOADS; ++load) {
    EXPECT_TRUE(isNewWorld("a")) << load;
    consumeNewBadgeLoad();
  }
  EXPECT_FALSE(isNewWorld("a"));
  EXPECT_EQ(settings->get("velqa.ota.newWorlds").value_or(""), "{}");
}

TEST_F(ClientFixture, AutoSetting) {
  // With nothing stored the setting counts as on; switching it off stores "0".
  EXPECT_TRUE(otaAutoEnabled());
  setOtaAuto(false);
  EXPECT_EQ(settings->get("velqa.ota.auto").value_or(""), "0");
  EXPECT_FALSE(otaAutoEnabled());
  setOtaAuto(true);
  EXPECT_TRUE(otaAutoEnabled());
}

TEST_F(ClientFixture, WithoutAKeyTheClientIsOff) {
  OtaConfig c = config();
  c.pubKeyHex.clear();
  initOta(c);
  EXPECT_FALSE(otaConfigured());
  // Without a key, not even the manifest is requested.
  EXPECT_EQ(registry.fetches, 0);
  EXPECT_EQ(checkForUpdatesNow(), 0);
}

TEST_F(ClientFixture, BootInstallsAndBadgesAPackage) {
  registry.publish({{"world:stub-one", "1.0.0", readFile(STUB_ONE_PACKAGE)}});
  velqa::test::StderrCapture err;
  initOta(config());
  EXPECT_EQ(err.count("[velqa·ota] world:stub-one@1.0.0 registered"), 1u) << err.text();
  ASSERT_TRUE(findWorld("stub-one"));
  // The "stub:" prefix comes from the library that was loaded; package() in this test would have
  // given "pkg:".
  EXPECT_EQ(otaModeFactory(*findWorld("stub-one"))->id(), "stub:stub-one");
  // Badged on this start and the next one.
  EXPECT_TRUE(isNewWorld("stub-one"));
  // Installing marks the world with 3, and the same start already consumes one, which leaves 2.
  EXPECT_EQ(settings->get("velqa.ota.newWorlds").value_or(""), "{\"stub-one\":2}");
}

TEST_F(ClientFixture, PackagesThatDoNotLoadAreSkipped) {
  // The first entry is no library at all. The second loads as a library but is an engine package
  // without the entry point of a world. Both give the same message, and the good package listed
  // last shows that a failure does not end the pass.
  registry.publish({{"world:junk", "1.0.0", "not a library"},
                    {"world:no-entry", "1.0.0", readFile(ENGINE_NEWER_PACKAGE)},
                    {"world:stub-one", "1.0.0", readFile(STUB_ONE_PACKAGE)}});
  velqa::test::StderrCapture err;
  initOta(config());
  EXPECT_EQ(err.count("[velqa·ota] world:junk@1.0.0: import failed\n"), 1u) << err.text();
  EXPECT_EQ(err.count("[velqa·ota] world:no-entry@1.0.0: import failed\n"), 1u) << err.text();
  EXPECT_EQ(err.count("[velqa·ota] world:stub-one@1.0.0 registered"), 1u);
  EXPECT_TRUE(findWorld("stub-one"));
}

TEST_F(ClientFixture, StoredPackageChangedAfterDownloadIsNotLoaded) {
  registry.publish({{"world:stub-one", "1.0.0", readFile(STUB_ONE_PACKAGE)}});
  initOta(config());
  auto bytes = readFile(STUB_ONE_PACKAGE);
  // Flipping a single bit leaves the length unchanged, so only a check of the contents can notice
  // it.
  bytes[bytes.size() / 2] ^= 1;
  {
    // A second store over the same settings and directory is used only to find the file's path.
    // The stream is a temporary, so the changed bytes are on disk before the next start.
    OtaStore store(*settings, (dir.path() / "cache").string());
    std::ofstream(*store.bundlePath("world:stub-one", "1.0.0"), std::ios::binary | std::ios::trunc)
        << bytes;
  }
  // Passing the same settings keeps the record of what is installed, while registrations are
  // dropped as at a real restart.
  resetOtaForTests(settings);
  setEngine(makeBuiltinEngine());
  OtaConfig c = config();
  c.cacheOnly = true;
  velqa::test::StderrCapture err;
  initOta(c);
  EXPECT_EQ(err.count("[velqa·ota] world:stub-one@1.0.0: integrity mismatch — rejected"), 1u);
  EXPECT_FALSE(findWorld("stub-one"));
}

TEST_F(ClientFixture, TimerWinsStartsOnTheStoredSet) {
  registry.publish({{"world:stub-one", "1.0.0", readFile(STUB_ONE_PACKAGE)}});
  OtaConfig c = config();
  // The timer runs out before the sync reports: nothing of this sync is active yet.
  c.wait = [](const std::function<bool()>&, long timeoutMs) {
    EXPECT_EQ(timeoutMs, BOOT_TIMEOUT_MS);
    return false;
  };
  initOta(c);
  EXPECT_TRUE(lastBootReport().timerWon);
  EXPECT_FALSE(findWorld("stub-one"));
}

TEST_F(ClientFixture, UnreachableRegistryStartsBundled) {
  OtaConfig c = config();
  // Replaces the in-memory registry with real HTTPS, so the refused connection is a genuine one.
  // It fails before the boot timer runs out, hence timerWon is false.
  c.fetch = httpsFetch();
  c.manifestUrl = "https://127.0.0.1:1/manifest.json";  // nothing listens there
  const size_t before = WORLDS().size();
  initOta(c);
  EXPECT_FALSE(lastBootReport().timerWon);
  EXPECT_FALSE(lastBootReport().result.online);
  EXPECT_EQ(WORLDS().size(), before);
}

TEST_F(ClientFixture, CheckNowMarksWithoutConsuming) {
  registry.publish({});
  initOta(config());
  registry.publish(
      {{"world:stub-one", "1.0.0", readFile(STUB_ONE_PACKAGE)}, {"other", "1.0.0", "x"}});
  // Both modules count as updates, but only the one with the "world:" prefix gets a badge, stored
  // under the bare id. The value is still 3 because a check, unlike a start, consumes nothing.
  EXPECT_EQ(checkForUpdatesNow(), 2);
  EXPECT_EQ(settings->get("velqa.ota.newWorlds").value_or(""), "{\"stub-one\":3}");
  // Not active before the next start.
  EXPECT_FALSE(findWorld("stub-one"));
  // Both versions are already stored, so the same manifest brings nothing new.
  EXPECT_EQ(checkForUpdatesNow(), 0);
}

TEST_F(ClientFixture, EngineCores) {
  const struct {
    const char* file;
    const char* log;
    bool replaced;
  } cases[] = {
      {ENGINE_NEWER_PACKAGE, "[velqa·ota] engine-core 2.0.0 active", true},
      {ENGINE_OLDER_PACKAGE,
       "[velqa·ota] engine-core 2.0.0 is older than the bundled engine — keeping bundled", false},
      {ENGINE_EMPTY_PACKAGE,
       "[velqa·ota] engine-core rejected: world table empty — running bundled engine", false},
      {ENGINE_INCOMPLETE_PACKAGE,
       "[velqa·ota] engine-core rejected: API surface incomplete — running bundled engine", false},
  };
  for (const auto& c : cases) {
    setEngine(makeBuiltinEngine());
    // Every core is published as 2.0.0, so each round needs its own settings, registry and cache
    // directory; otherwise the first core would count as already installed.
    resetOtaForTests(std::make_shared<platform::MemoryStore>());
    TestRegistry reg;
    reg.publish({{"engine-core", "2.0.0", readFile(c.file)}});
    OtaConfig conf = config();
    conf.manifestUrl = reg.manifestUrl();
    conf.pubKeyHex = reg.pubKeyHex();
    conf.fetch = reg.fetch();
    conf.cacheDir = (dir.path() / std::filesystem::path(c.file).filename()).string();
    velqa::test::StderrCapture err;
    initOta(conf);
    EXPECT_EQ(err.count(c.log), 1u) << c.file << "\n" << err.text();
    // The worlds of the packaged core have names starting with "core:", so the first name tells
    // which engine is running.
    EXPECT_EQ(Engine().worlds.front().name.rfind("core:", 0) == 0, c.replaced) << c.file;
    EXPECT_FALSE(Engine().worlds.empty());
  }
}

TEST(EngineCoreAge, Table) {
  auto builtin = makeBuiltinEngine();
  const struct {
    const char* api;
    const char* frame;
    const char* build;
    bool older;
  } cases[] = {
      {"1.6.9", "1.2.0", "99.0.0", true}, {"1.7.0", "1.2.0", "0.11.1", false},
      {"1.7.0", "1.2.0", "0.11.0", true}, {"1.7.0", "1.1.0", "9.0.0", true},
      {"1.8.0", "0.0.0", "0.0.1", false}, {"", "1.2.0", "9.9.9", true},
      {"1.7.0", "", "9.9.9", true},       {"1.7", "1.2", "0.11.1", false},
  };
  // The API version decides first, then the frame version, then the build. API 1.6.9 is older even
  // with build 99.0.0, while 1.8.0 is not, even with frame 0.0.0. With both contracts equal, build
  // 0.11.0 is older and 0.11.1 is not. A missing contract counts as older, and 1.7 compares equal
  // to 1.7.0.
  for (const auto& c : cases) {
    EngineNamespace core = *builtin;
    core.contracts.clear();
    // An empty string in the table leaves the contract out altogether; it does not add one with an
    // empty version.
    if (*c.api) core.contracts.push_back({"engineApi", c.api});
    if (*c.frame) core.contracts.push_back({"MusicalFrame", c.frame});
    core.build = c.build;
    EXPECT_EQ(engineCoreOlder(core, *builtin), c.older)
        << c.api << " " << c.frame << " " << c.build;
  }
  EngineNamespace none = *builtin;
  none.contracts.clear();
  EXPECT_TRUE(engineCoreOlder(none, *builtin));
}

}  // namespace
}  // namespace velqa::ota

namespace velqa::ota {
namespace {

TEST(SealedLoader, LoadsFromASealedMemoryFileOnly) {
  std::string error;
  EXPECT_EQ(loadSealedLibrary("not a library", "velqa-test-garbage", &error), nullptr);
  EXPECT_FALSE(error.empty());
  const std::string bytes = otatest::readFile(STUB_ONE_PACKAGE);
  void* a = loadSealedLibrary(bytes, "velqa-test-sealed", &error);
  void* b = loadSealedLibrary(bytes, "velqa-test-sealed", &error);
  ASSERT_TRUE(a && b) << error;
  EXPECT_NE(a, b);  // two loads are two libraries, never the first one again
  EXPECT_TRUE(librarySymbol(a, VELQA_WORLD_PACKAGE_ENTRY));
  // The memory file behind a loaded library can no longer be written, grown or shrunk.
  int sealedFiles = 0;
  // The loader does not hand out its descriptors, so they are found through the process's own
  // list, where a memory file's link shows the name it was created with.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // An entry can vanish between listing and reading. With the error code the link then comes
    // back empty and is skipped, where otherwise an exception would end the test.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.find("memfd:velqa-test-sealed") == std::string::npos) continue;
    const int fd = std::stoi(e.path().filename().string());
    const int seals = fcntl(fd, F_GET_SEALS);
    // F_SEAL_SEAL is checked too because it fixes the set of seals itself.
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_EQ(write(fd, "x", 1), -1);
    ++sealedFiles;
  }
  // One file for each of the two loads. The failed load used another name and is not counted.
  EXPECT_EQ(sealedFiles, 2);
}

}  // namespace
}  // namespace velqa::ota

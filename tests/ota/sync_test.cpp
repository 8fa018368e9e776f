// The registry sync against a registry in memory: signature, integrity, the offline store,
// keep/install/update and uninstall, replayed manifests.
#include "ota/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ota/store.h"
#include "ota_test_support.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace velqa::ota {
namespace {

using otatest::TestRegistry;

// One registry and one store per test. The order of the members matters: store is built from
// settings and dir, so both must be declared before it.
struct SyncFixture : ::testing::Test {
  velqa::testing::TempDir dir{"velqa-ota-sync"};
  platform::MemoryStore settings;
  OtaStore store{settings, (dir.path() / "cache").string()};
  TestRegistry registry;
  // Gives a new client on each call, so what a second run remembers can only come from the store
  // and its settings.
  OtaSync sync() {
    return OtaSync(registry.manifestUrl(), builtinEngineContracts(), registry.pubKeyHex(), store,
                   registry.fetch());
  }
};

// The first run installs both modules in the order of the manifest; the second finds the same
// versions installed and applies nothing.
TEST_F(SyncFixture, InstallsVerifiedBundlesIntoAPrivateStore) {
  registry.publish({{"world:a", "1.0.0", "AAA"}, {"director", "1.0.0", "DDD"}});
  const auto r = sync().checkAndSync();
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.applied, (std::vector<std::string>{"world:a@1.0.0", "director@1.0.0"}));
  EXPECT_EQ(store.getInstalled(), (InstalledMap{{"world:a", "1.0.0"}, {"director", "1.0.0"}}));
  EXPECT_EQ(store.readBundle("world:a", "1.0.0").value_or(""), "AAA");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "cache").c_str(), &st), 0);
  // Only the owner may read, write or enter the cache directory: 0777 masks out the file type
  // bits, and 0700 must be left.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second run downloads nothing: the installed version is kept.
  const auto again = sync().checkAndSync();
  EXPECT_TRUE(again.applied.empty());
  // Modules that are kept still count as active, although applied is empty.
  EXPECT_EQ(again.active.size(), 2u);
}

// Any mismatch between manifest and signature makes the sync count as offline: nothing is
// installed and what was installed before stays active. The first case uses a signature made with
// the right key, but over other bytes.
TEST_F(SyncFixture, RefusesWhatIsNotExactlyAsSigned) {
  const struct {
    const char* name;
    std::function<void(TestRegistry&)> spoil;
    // An empty text means that the case makes no demand on the log.
    const char* log;
  } cases[] = {
      {"bad signature",
       [](TestRegistry& r) { r.files[r.manifestUrl() + ".sig"] = r.sign("something else"); },
       "[velqa·ota] manifest signature INVALID — ignoring manifest"},
      {"manifest changed after signing", [](TestRegistry& r) { r.files[r.manifestUrl()] += " "; },
       "[velqa·ota] manifest signature INVALID — ignoring manifest"},
      {"no signature", [](TestRegistry& r) { r.files.erase(r.manifestUrl() + ".sig"); }, ""},
      {"signature not Base64", [](TestRegistry& r) { r.files[r.manifestUrl() + ".sig"] = "!!"; },
       "[velqa·ota] manifest signature INVALID — ignoring manifest"},
  };
  // Each case gets its own registry, settings and cache directory, so a spoiled file or an
  // installed module cannot leak into the next one.
  for (const auto& c : cases) {
    TestRegistry reg;
    platform::MemoryStore kv;
    OtaStore st(kv, (dir.path() / c.name).string());
    // Only the installed map is filled, without a bundle; that is enough for world:old to be
    // reported as active below.
    st.setInstalled({{"world:old", "1.0.0"}});
    reg.publish({{"world:a", "1.0.0", "AAA"}});
    // Spoiling comes after publish, which would otherwise write a good manifest and signature over
    // it.
    c.spoil(reg);
    velqa::test::StderrCapture err;
    OtaSync s(reg.manifestUrl(), builtinEngineContracts(), reg.pubKeyHex(), st, reg.fetch());
    const auto r = s.checkAndSync();
    EXPECT_FALSE(r.online) << c.name;
    EXPECT_EQ(r.active, (std::vector<ActiveModule>{{"world:old", "1.0.0"}})) << c.name;
    EXPECT_FALSE(st.hasBundle("world:a", "1.0.0")) << c.name;
    if (*c.log) {
      EXPECT_EQ(err.count(c.log), 1u) << c.name;
    }
  }
}

// A module without a hash is blocked and one with a wrong hash is rejected, but neither takes the
// whole sync offline, as the manifest itself is properly signed.
TEST_F(SyncFixture, IntegrityIsRequiredAndChecked) {
  store.setInstalled({{"world:b", "1.0.0"}});
  ASSERT_TRUE(store.putBundle("world:b", "1.0.0", "B1", platform::crypto::sriSha256("B1")));
  TestRegistry::Module missing{"world:a", "1.0.0", "AAA"};
  missing.withIntegrity = false;
  TestRegistry::Module wrong{"world:b", "2.0.0", "B2"};
  // A well-formed hash of other bytes, so the refusal comes from comparing it with the download
  // and not from its form.
  wrong.integrityOverride = platform::crypto::sriSha256("something else");
  registry.publish({missing, wrong});
  velqa::test::StderrCapture err;
  const auto r = sync().checkAndSync();
  EXPECT_TRUE(r.online);
  EXPECT_TRUE(r.applied.empty());
  // The previous version of world:b stays active; world:a is blocked.
  EXPECT_EQ(r.active, (std::vector<ActiveModule>{{"world:b", "1.0.0"}}));
  EXPECT_EQ(r.blocked, (std::vector<std::string>{"world:a"}));
  EXPECT_EQ(err.count("[velqa·ota] world:b@2.0.0: integrity mismatch — rejected"), 1u);
  EXPECT_FALSE(store.hasBundle("world:b", "2.0.0"));
}

// The hash is checked again when a bundle is read, not just when it is stored, so a file changed
// on disk is refused.
TEST_F(SyncFixture, StoredCopyIsCheckedOnEveryRead) {
  registry.publish({{"world:a", "1.0.0", "AAA"}});
  sync().checkAndSync();
  const auto path = store.bundlePath("world:a", "1.0.0");
  ASSERT_TRUE(path);
  EXPECT_TRUE(store.readBundle("world:a", "1.0.0"));
  // AAB is as long as AAA, so a check of the size alone would miss the change. The temporary
  // stream closes at the end of the statement, which puts the bytes in the file before the read
  // below.
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << "AAB";
  velqa::test::StderrCapture err;
  EXPECT_FALSE(store.readBundle("world:a", "1.0.0"));
  EXPECT_EQ(err.count("[velqa·ota] world:a@1.0.0: integrity mismatch — rejected"), 1u);
}

// The serial decides whether a missing module may be removed: 5 after 6 removes nothing, while 6
// after 6 does.
TEST_F(SyncFixture, DroppedModulesAreUninstalledButNotByAnOlderManifest) {
  registry.publish({{"world:a", "1.0.0", "AAA"}}, 5);
  // Copies are taken now because the next publish overwrites both entries. The pair stays validly
  // signed, so only its serial tells that it is old.
  const std::string old = registry.files[registry.manifestUrl()];
  const std::string oldSig = registry.files[registry.manifestUrl() + ".sig"];
  registry.publish({{"world:a", "1.0.0", "AAA"}, {"world:b", "1.0.0", "BBB"}}, 6);
  sync().checkAndSync();
  ASSERT_TRUE(store.hasBundle("world:b", "1.0.0"));
  // The older manifest is replayed: world:b stays.
  registry.files[registry.manifestUrl()] = old;
  registry.files[registry.manifestUrl() + ".sig"] = oldSig;
  auto r = sync().checkAndSync();
  EXPECT_TRUE(store.hasBundle("world:b", "1.0.0"));
  EXPECT_EQ(store.getInstalled().count("world:b"), 1u);
  // A manifest at least as new drops it.
  {
    velqa::test::StderrCapture err;
    // The same serial as the last manifest that was synced: equal is new enough to uninstall.
    registry.publish({{"world:a", "1.0.0", "AAA"}}, 6);
    r = sync().checkAndSync();
    EXPECT_EQ(err.count("[velqa·ota] world:b@1.0.0 removed from the registry — uninstalled"), 1u);
  }
  EXPECT_FALSE(store.hasBundle("world:b", "1.0.0"));
  EXPECT_EQ(store.getInstalled(), (InstalledMap{{"world:a", "1.0.0"}}));
}

// An update adds the new bundle beside the old one and moves the installed version on. Only a
// module that leaves the registry loses its bundle.
TEST_F(SyncFixture, UpdateKeepsThePreviousVersionInTheStore) {
  registry.publish({{"world:a", "1.0.0", "A1"}});
  sync().checkAndSync();
  registry.publish({{"world:a", "1.1.0", "A2"}});
  const auto r = sync().checkAndSync();
  EXPECT_EQ(r.applied, (std::vector<std::string>{"world:a@1.1.0"}));
  EXPECT_TRUE(store.hasBundle("world:a", "1.0.0"));
  EXPECT_EQ(store.getInstalled().at("world:a"), "1.1.0");
}

// The module is signed and hashed correctly, so the store is the one reason why nothing is
// applied. The failure is logged once and does not throw.
TEST_F(SyncFixture, StoreWithoutCacheFails) {
  platform::MemoryStore kv;
  OtaStore noCache(kv, "");
  registry.publish({{"world:a", "1.0.0", "A1"}});
  OtaSync s(registry.manifestUrl(), builtinEngineContracts(), registry.pubKeyHex(), noCache,
            registry.fetch());
  velqa::test::StderrCapture err;
  EXPECT_TRUE(s.checkAndSync().applied.empty());
  EXPECT_EQ(err.count("Cache API unavailable"), 1u);
}

// Blanks and line ends around the signature and a 0X before the key are tolerated; one changed
// byte, a short key, an empty key or an empty signature is not.
TEST(ManifestSignature, Verify) {
  TestRegistry r;
  const std::string sig = r.sign("bytes");
  EXPECT_TRUE(verifyManifestSignature("bytes", sig, r.pubKeyHex()));
  EXPECT_TRUE(verifyManifestSignature("bytes", "  " + sig + "\n", "0X" + r.pubKeyHex()));
  EXPECT_FALSE(verifyManifestSignature("bytes!", sig, r.pubKeyHex()));
  // Two hex digits fewer leave 31 of the 32 bytes of an Ed25519 key.
  EXPECT_FALSE(verifyManifestSignature("bytes", sig, r.pubKeyHex().substr(2)));
  EXPECT_FALSE(verifyManifestSignature("bytes", sig, ""));
  EXPECT_FALSE(verifyManifestSignature("bytes", "", r.pubKeyHex()));
}

// A path with a leading slash keeps scheme, host and port; a bare name replaces the last segment
// of the manifest's path; a full address is taken as it is.
TEST(ResolveUrl, RelativeToTheManifest) {
  const std::string m = "https://h.test:8443/ota/manifest.json";
  EXPECT_EQ(resolveUrl(m, "/modules/a"), "https://h.test:8443/modules/a");
  EXPECT_EQ(resolveUrl(m, "a-1.0.0.so"), "https://h.test:8443/ota/a-1.0.0.so");
  EXPECT_EQ(resolveUrl(m, "https://cdn.test/x"), "https://cdn.test/x");
}

}  // namespace
}  // namespace velqa::ota

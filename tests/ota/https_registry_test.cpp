// The over-the-air client end to end against a registry on loopback: HTTPS with a certificate
// authority made by the test, a manifest signed by a key made by the test, and the sample world
// package built from examples/. The package's world registers, renders on a headless GPU, and
// carries its "new" badge for the starts it should.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/visual/synthetic_music.h"
#include "ota/client.h"
#include "ota_test_support.h"
#include "platform/gpu/headless_gl.h"
#include "tests/support/gpu/gpu_test_support.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velqa::ota {
namespace {

namespace fs = std::filesystem;
using otatest::readFile;

// Returns the command's exit code, or -1 if it was ended by a signal or could not be run.
int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HttpsRegistry : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since making certificates and starting a server is slow. All
  // tests here share one server process and one www directory.
  static void SetUpTestSuite() {
    dir_ = new velqa::testing::TempDir("velqa-ota-https");
    const fs::path d = dir_->path();
    // A certificate authority and a server certificate for 127.0.0.1, made for this run.
    const std::string cmd =
        "cd " + d.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=velqa-test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext -out server.pem";
    // The parentheses make the redirection cover the whole chain of commands and not just the last
    // one.
    ASSERT_EQ(sh("(" + cmd + ") >/dev/null 2>&1"), 0)
        << "openssl could not make the test certificates";
    fs::create_directories(d / "www/ota");
    fs::create_directories(d / "www/modules");
    const std::string portFile = (d / "port").string();
    const std::string script = std::string(VELQA_TEST_SOURCE) + "/ota/registry_server.py";
    std::vector<std::string> args = {"python3",
                                     script,
                                     (d / "www").string(),
                                     (d / "server.pem").string(),
                                     (d / "server.key").string(),
                                     portFile,
                                     "120"};
    std::vector<char*> argv;
    // argv points into the strings of `args`, so that vector must not change or go away before the
    // spawn. The null pointer added below ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&server_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // The server picks its own port, and the appearance of this file is the sign that it is ready.
    // The wait is at most 200 times 25 ms, or 5 s.
    for (int i = 0; i < 200 && !fs::exists(portFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(fs::exists(portFile)) << "the registry did not start";
    port_ = readFile(portFile);
  }
  static void TearDownTestSuite() {
    // The check matters because server_ stays -1 if nothing was spawned, and kill with -1 would
    // signal every process this user may signal. waitpid then collects the child, so it is gone
    // before its directory is.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    delete dir_;
  }

  void SetUp() override {
    setEngine(makeBuiltinEngine());
    resetOtaForTests();
  }
  void TearDown() override {
    resetOtaForTests();
    setEngine(makeBuiltinEngine());
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  static fs::path www() { return dir_->path() / "www"; }

  // Publishes `modules` as the registry's signed manifest.
  void publish(const std::vector<otatest::TestRegistry::Module>& modules, long long serial = 1) {
    // Cleared so that only the modules of this call are written out.
    registry_.files.clear();
    registry_.publish(modules, serial);
    for (const auto& [address, body] : registry_.files) {
      const std::string path = address.substr(std::string(otatest::TestRegistry::ORIGIN).size());
      std::ofstream(www() / path.substr(1), std::ios::binary | std::ios::trunc) << body;
    }
  }

  // `name` gives each caller its own settings file and cache. Using the same config again is what
  // makes a later restart find the earlier downloads.
  OtaConfig config(const std::string& name) {
    OtaConfig c;
    c.manifestUrl = url("/ota/manifest.json");
    c.pubKeyHex = registry_.pubKeyHex();
    c.caFile = (dir_->path() / "ca.pem").string();
    c.settingsPath = (dir_->path() / name / "settings.sqlite").string();
    c.cacheDir = (dir_->path() / name / "cache").string();
    return c;
  }

  // A fresh start of the program: registrations and the engine gone, the stores kept.
  void restart(const OtaConfig& c) {
    resetOtaForTests();
    setEngine(makeBuiltinEngine());
    initOta(c);
  }

 public:
  // Public because the table in RefusedRegistries calls it through a reference to the base
  // fixture, which protected access does not allow.
  otatest::TestRegistry& registry() { return registry_; }

 protected:
  static velqa::testing::TempDir* dir_;
  static pid_t server_;
  static std::string port_;
  otatest::TestRegistry registry_;
};

velqa::testing::TempDir* HttpsRegistry::dir_ = nullptr;
pid_t HttpsRegistry::server_ = -1;
std::string HttpsRegistry::port_;

TEST_F(HttpsRegistry, SamplePackageArrivesRendersAndIsNewForTwoStarts) {
  publish({{"world:lantern-drift", "1.0.0", readFile(LANTERN_DRIFT_PACKAGE)}});
  const OtaConfig c = config("sample");
  {
    velqa::test::StderrCapture err;
    restart(c);
    EXPECT_EQ(err.count("[velqa·ota] world:lantern-drift@1.0.0 registered"), 1u) << err.text();
  }
  EXPECT_EQ(lastBootReport().result.applied,
            (std::vector<std::string>{"world:lantern-drift@1.0.0"}));
  const visual::World* world = findWorld("lantern-drift");
  ASSERT_TRUE(world);
  EXPECT_EQ(world->name, "Lantern Drift");
  ASSERT_EQ(otaWorldsForVolume(1).size(), 1u);
  EXPECT_TRUE(isNewWorld("lantern-drift"));

  // It renders: a live picture on the synthetic groove, without GL errors.
  velqa::testing::headlessGl();
  // Reads away errors left by earlier GL work, so that the check after the loop speaks for this
  // world only.
  platform::gpu::glErrorText();
  platform::gpu::RenderTarget canvas(160, 90);
  auto mode = otaModeFactory(*world);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->id(), "three");
  mode->attach(canvas);
  visual::SyntheticMusic groove;
  const visual::RenderParams render = visual::worldRenderParams(*world, 0.6, 0.5);
  double first = -1;
  // Forty frames at 30 per second cover times from 0 to 1.3 s. One level is taken after the frame
  // with i = 10 and one after the last; the picture must be brighter than 20 and must have changed
  // in between.
  for (int i = 0; i < 40; ++i) {
    const double t = i / 30.0;
    const analysis::MusicalFrame frame = groove.frame(t);
    mode->update({frame, render, 1.0 / 30, t, canvas.width(), canvas.height()});
    mode->render();
    if (i == 10) first = velqa::testing::meanLevel(canvas);
  }
  EXPECT_EQ(platform::gpu::glErrorText(), "");
  const double last = velqa::testing::meanLevel(canvas);
  std::printf("lantern drift: mean level %.1f at frame 10, %.1f at frame 40\n", first, last);
  EXPECT_GT(last, 20.0);
  EXPECT_NE(first, last);
  // Disposed of while the canvas it was attached to still exists.
  mode->dispose();

  // Second start: from the store, still new. Third start: no longer.
  restart(c);
  ASSERT_TRUE(findWorld("lantern-drift"));
  EXPECT_TRUE(lastBootReport().result.applied.empty());
  EXPECT_TRUE(isNewWorld("lantern-drift"));
  restart(c);
  ASSERT_TRUE(findWorld("lantern-drift"));
  EXPECT_FALSE(isNewWorld("lantern-drift"));
}

TEST_F(HttpsRegistry, RefusedRegistries) {
  // The bad signature is made with the right key but over other text. The tampered package grows
  // by one byte after signing, so the manifest still verifies and the package does not. Without
  // caFile the test's own authority is unknown. Cases with an empty `log` are judged by the
  // outcome alone.
  const struct {
    const char* name;
    std::function<void(HttpsRegistry&, OtaConfig&)> spoil;
    const char* log;
  } cases[] = {
      {"bad signature",
       [](HttpsRegistry& t, OtaConfig&) {
         std::ofstream(www() / "ota/manifest.json.sig", std::ios::trunc)
             << t.registry().sign("another manifest");
       },
       "[velqa·ota] manifest signature INVALID — ignoring manifest"},
      {"tampered package",
       [](HttpsRegistry&, OtaConfig&) {
         std::ofstream(www() / "modules/world-lantern-drift-1.0.0", std::ios::app) << "x";
       },
       "[velqa·ota] world:lantern-drift@1.0.0: integrity mismatch — rejected"},
      {"certificate not trusted", [](HttpsRegistry&, OtaConfig& c) { c.caFile.clear(); }, ""},
      {"plain http",
       [](HttpsRegistry&, OtaConfig& c) { c.manifestUrl = "http" + c.manifestUrl.substr(5); }, ""},
  };
  for (const auto& c : cases) {
    // Publishing anew repairs what the previous case damaged on disk, and the separate store keeps
    // one case from finding another's files. The spoiling has to follow, or it would be
    // overwritten.
    publish({{"world:lantern-drift", "1.0.0", readFile(LANTERN_DRIFT_PACKAGE)}});
    OtaConfig conf = config(std::string("refused-") + c.name);
    c.spoil(*this, conf);
    velqa::test::StderrCapture err;
    restart(conf);
    if (*c.log) {
      EXPECT_EQ(err.count(c.log), 1u) << c.name << "\n" << err.text();
    }
    EXPECT_FALSE(findWorld("lantern-drift")) << c.name;
    EXPECT_TRUE(lastBootReport().result.applied.empty()) << c.name;
  }
}

TEST_F(HttpsRegistry, EmptyEngineCoreIsRefused) {
  publish({{"engine-core", "3.0.0", readFile(ENGINE_EMPTY_PACKAGE)}});
  velqa::test::StderrCapture err;
  restart(config("empty-engine"));
  EXPECT_EQ(
      err.count("[velqa·ota] engine-core rejected: world table empty — running bundled engine"), 1u)
      << err.text();
  // The count is compared with a freshly made built-in engine, which shows that the refused core
  // did not replace the world table.
  EXPECT_EQ(Engine().worlds.size(), makeBuiltinEngine()->worlds.size());
}

TEST_F(HttpsRegistry, SlowRegistryStartsOnTheStoredSetWithinTheCap) {
  publish({{"world:lantern-drift", "1.0.0", readFile(LANTERN_DRIFT_PACKAGE)}});
  OtaConfig c = config("slow");
  // The registry answers after the boot timer has run out (the test's clock decides when).
  c.wait = [](const std::function<bool()>&, long timeoutMs) {
    EXPECT_EQ(timeoutMs, BOOT_TIMEOUT_MS);
    return false;
  };
  restart(c);
  EXPECT_TRUE(lastBootReport().timerWon);
  EXPECT_FALSE(findWorld("lantern-drift"));
  // The sync went on in the background; its download is active at the next start.
  c.wait = nullptr;
  // The next start is to use the stored files alone, so finding the world proves that the
  // background sync had saved it.
  c.cacheOnly = true;
  // The restart must not come before the download is recorded as installed. The settings are
  // opened afresh in each round to see what the sync has written, for at most 400 times 25 ms, or
  // 10 s.
  for (int i = 0; i < 400; ++i) {
    platform::SettingsStore s(c.settingsPath);
    if (s.get("velqa.ota.installed").value_or("").find("lantern-drift") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  restart(c);
  EXPECT_TRUE(findWorld("lantern-drift"));
}

}  // namespace
}  // namespace velqa::ota

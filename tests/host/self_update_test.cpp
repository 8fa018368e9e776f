// The self-update: the feed, minisign verification with keys and signatures made by the
// minisign tool (both signature forms), the atomic swap of a standalone installation, the
// package flavour that never checks, and refusal as root.
//
// Installing is refused as root, and the tests may run as root: the install cases run in a
// child process that has dropped to the unprivileged user "nobody".
#include "host/self_update.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/crypto/crypto.h"
#include "platform/crypto/minisign.h"
#include "tests/support/site_in_memory.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace velqa::host {
namespace {

namespace fs = std::filesystem;
// Serves as both the user id and the group id, here and in the chown of SetUp.
constexpr uid_t NOBODY = 65534;

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns the shell's exit code, or -1 when it did not exit normally, so comparing with 0 covers
// both kinds of failure.
int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `work` as "nobody" in a child process; its exit code (0 = all held).
int asNobody(const std::function<int()>& work) {
  // The child works on a copy of the fixture: it sees the site as it is now, but changes it makes
  // to members stay in the child. Files on disk and the exit code are what comes back.
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once the user id is dropped, the process may no longer change its groups.
    // Without root the drop is skipped and the work runs as the current user.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                          setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      _exit(90);
    }
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent, whose
    // text would otherwise be printed twice.
    _exit(work());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A release site in memory with minisign keys and archives made by the minisign tool.
struct Release : ::testing::Test {
  velqa::testing::TempDir dir{"velqa-self-update"};
  // Maps a URL to the body served for it. A test can change an entry after publish() to serve
  // something other than what was signed.
  std::map<std::string, std::string> site;
  // Counts fetches made in this process only; those made inside asNobody are lost with the child.
  int fetches = 0;

  fs::path tmp(const std::string& name) const { return dir.path() / name; }

  void SetUp() override {
    ASSERT_EQ(sh("command -v minisign >/dev/null && command -v tar >/dev/null"), 0)
        << "minisign and tar are needed (scripts/setup installs them)";
    // config() trusts "ours"; "other" is a valid key pair that the updater has no reason to
    // accept.
    for (const char* k : {"ours", "other"}) {
      // -W makes a key without a password, so signing in publish() never stops at a prompt.
      ASSERT_EQ(sh("minisign -G -W -p " + tmp(std::string(k) + ".pub").string() + " -s " +
                   tmp(std::string(k) + ".key").string() + " >/dev/null 2>&1"),
                0);
    }
    // The installation we update: a standalone one, owned by the user who runs the update.
    fs::create_directories(tmp("app/bin"));
    writeProgram(tmp("app/bin/velqa"), "1.3.6");
    std::ofstream(tmp("app") / STANDALONE_MARKER) << "standalone\n";
    // Has to follow the creation of the files. The directory itself must belong to the user too,
    // because the update puts .app.previous beside app.
    sh("chown -R " + std::to_string(NOBODY) + ":" + std::to_string(NOBODY) + " " +
       dir.path().string() + " && chmod 0755 " + dir.path().string());
  }

  // The program is a shell script that prints its version, so running it shows which release is
  // installed. It needs the execute bits for that.
  static void writeProgram(const fs::path& p, const std::string& version) {
    std::ofstream(p) << "#!/bin/sh\necho velqa " << version << "\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                           fs::perms::group_exec | fs::perms::others_exec);
  }

  // An archive of a release with bin/velqa printing `version`, signed by `key` ("-l": legacy).
  void publish(const std::string& version, const std::string& key, const std::string& form) {
    const fs::path build = tmp("release-" + version);
    fs::create_directories(build / "bin");
    writeProgram(build / "bin/velqa", version);
    const fs::path archive = tmp("velqa-" + version + ".tar.gz");
    // -C keeps the build directory out of the archive, whose top entry is then bin.
    ASSERT_EQ(sh("tar -czf " + archive.string() + " -C " + build.string() + " bin"), 0);
    // With an empty form the command just has an extra space and minisign uses its default form.
    ASSERT_EQ(sh("minisign -S " + form + " -s " + tmp(key + ".key").string() + " -m " +
                 archive.string() + " -x " + archive.string() + ".minisig >/dev/null 2>&1"),
              0);
    const std::string url = "https://releases.test/velqa-" + version + ".tar.gz";
    // The served archive is a copy in memory, so a test can alter it while the signature in the
    // feed still belongs to the original.
    site[url] = slurp(archive);
    nlohmann_feed(version, url, slurp(archive.string() + ".minisig"));
  }
  // Replaces the whole feed, so the last release published is the one offered. Newlines and tabs,
  // which JSON strings can't hold raw, are escaped; quotes and backslashes are not, so sig must
  // contain none.
  void nlohmann_feed(const std::string& version, const std::string& url, const std::string& sig) {
    std::string escaped;
    for (char c : sig) {
      if (c == '\n') {
        escaped += "\\n";
      } else if (c == '\t') {
        escaped += "\\t";
      } else {
        escaped += c;
      }
    }
    site["https://releases.test/latest.json"] =
        "{\"version\":\"" + version + "\",\"notes\":\"n\",\"pub_date\":\"2026-12-01T10:00:00Z\"," +
        "\"platforms\":{\"linux-x86_64\":{\"url\":\"" + url + "\",\"signature\":\"" + escaped +
        "\"}}}";
  }

  UpdaterConfig config() {
    UpdaterConfig c;
    c.feedUrl = "https://releases.test/latest.json";
    c.publicKey = slurp(tmp("ours.pub"));
    c.currentVersion = "1.3.6";
    c.installRoot = tmp("app").string();
    // Looks at site when called, so changes made after config() still count. The config must not
    // outlive the fixture it points to.
    c.fetch = [this](const std::string& url) {
      return velqa::test::answerFrom(site, url, &fetches);
    };
    return c;
  }

  // Gives the first line of output with its newline, such as "velqa 1.3.6\n", or an empty string
  // if nothing was printed.
  std::string runInstalled() {
    FILE* p = popen(tmp("app/bin/velqa").c_str(), "r");
    char buf[64] = {0};
    if (p) {
      if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
      pclose(p);
    }
    return buf;
  }
};

TEST_F(Release, NewerReleaseIsInstalledInBothSignatureForms) {
  for (const char* form : {"", "-l"}) {
    // Each round has its own version: 1.4.0 for the default form, 1.4.1 for "-l". The second round
    // can't pass on what the first one installed.
    const std::string version = *form ? "1.4.1" : "1.4.0";
    publish(version, "ours", form);
    const auto c = config();
    // A failed EXPECT in the child would not reach the parent's test result, so each check has an
    // exit code of its own.
    const int code = asNobody([&] {
      std::string got;
      const auto r = runSelfUpdate(c, &got);
      if (!r || !r->ok) return 1;
      if (got != version) return 2;
      if (r->executable != tmp("app/bin/velqa").string()) return 3;
      return 0;
    });
    ASSERT_EQ(code, 0) << "form '" << form << "'";
    // The relaunched program is the new one; the old one waits beside it until then.
    EXPECT_EQ(runInstalled(), "velqa " + version + "\n");
    EXPECT_TRUE(fs::exists(tmp(".app.previous/bin/velqa")));
    // The archive holds only bin, so the marker must be carried over from the old installation;
    // without it the program would count as a package and stop updating.
    EXPECT_TRUE(fs::exists(tmp("app") / STANDALONE_MARKER));
    finishSelfUpdate(tmp("app").string());
    EXPECT_FALSE(fs::exists(tmp(".app.previous")));
    EXPECT_FALSE(fs::exists(tmp("app") / UPDATE_PENDING_MARKER));
    EXPECT_FALSE(fs::exists(tmp(".app.new-" + version)));
  }
}

TEST_F(Release, RefusedReleasesLeaveTheOldVersionRunning) {
  const struct {
    const char* name;
    std::function<void(Release&)> make;
    const char* reason;
  } cases[] = {
      {"another key", [](Release& r) { r.publish("1.5.0", "other", ""); },
       "does not match the key"},
      {"another key with our key id",
       [](Release& r) {
         // Signed by the wrong key, as in the case before; the steps below change only the key id.
         r.publish("1.5.0", "other", "");
         // Rewrite the signature's key id to ours: the signature itself no longer verifies.
         const auto ours = platform::crypto::parseMinisignKey(slurp(r.tmp("ours.pub"))).value;
         const auto other = platform::crypto::parseMinisignKey(slurp(r.tmp("other.pub"))).value;
         const std::string sigText = slurp(r.tmp("velqa-1.5.0.tar.gz.minisig"));
         std::istringstream lines(sigText);
         std::string l1, l2, rest, line;
         std::getline(lines, l1);
         std::getline(lines, l2);
         while (std::getline(lines, line)) rest += line + "\n";
         // The decoded signature line is 74 bytes: 2 for the algorithm, 8 for the key id and 64
         // for the signature.
         std::string raw(74, '\0');
         FILE* p = popen(("echo " + l2 + " | base64 -d").c_str(), "r");
         const size_t n = fread(raw.data(), 1, raw.size(), p);
         pclose(p);
         ASSERT_EQ(n, 74u);
         // Confirms that bytes 2 to 9 really are the key id before they are overwritten.
         ASSERT_EQ(std::memcmp(raw.data() + 2, other.keyId.data(), 8), 0);
         std::memcpy(raw.data() + 2, ours.keyId.data(), 8);
         // With our id in place the key lookup passes, so the refusal has to come from checking
         // the signature itself.
         const std::string forged =
             l1 + "\n" +
             platform::crypto::base64Encode(reinterpret_cast<const uint8_t*>(raw.data()), 74) +
             "\n" + rest;
         r.nlohmann_feed("1.5.0", "https://releases.test/velqa-1.5.0.tar.gz", forged);
       },
       "signature verification failed"},
      {"archive changed after signing",
       [](Release& r) {
         r.publish("1.5.0", "ours", "");
         // One byte more than was signed; the feed and its signature stay as published.
         r.site["https://releases.test/velqa-1.5.0.tar.gz"] += "x";
       },
       "signature verification failed"},
      {"no platform entry",
       [](Release& r) {
         r.site["https://releases.test/latest.json"] =
             R"({"version":"1.5.0","pub_date":"2026-12-01T10:00:00Z","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})";
       },
       "the feed has no entry for linux-x86_64"},
      {"invalid pub_date",
       [](Release& r) {
         r.publish("1.5.0", "ours", "");
         auto& feed = r.site["https://releases.test/latest.json"];
         // Month 13 replaces month 12 at the same length. Archive and signature stay good, so the
         // date alone causes the refusal.
         feed.replace(feed.find("2026-12-01T10"), 13, "2026-13-01T10");
       },
       "the feed's pub_date is not a valid date"},
      {"feed unreachable", [](Release& r) { r.site.clear(); }, "feed: HTTP status 404"},
  };
  for (const auto& c : cases) {
    // Keeps a feed or archive of the case before from answering for this one.
    site.clear();
    c.make(*this);
    const auto conf = config();
    const int code = asNobody([&] {
      // The capture has to be in the child, where the updater writes its log.
      test::StderrCapture err;
      const auto r = runSelfUpdate(conf, nullptr);
      if (r) return 1;
      // The failure must be logged exactly once, not once per layer it passes through.
      if (err.count(std::string(UPDATE_LOG_FAILED) + ": ") != 1) return 2;
      if (err.text().find(c.reason) == std::string::npos) return 3;
      return 0;
    });
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(runInstalled(), "velqa 1.3.6\n") << c.name;
    EXPECT_FALSE(fs::exists(tmp(".app.new-1.5.0"))) << c.name;
  }
}

TEST_F(Release, NoUpdateForEqualOrOlderVersions) {
  for (const char* version : {"1.3.6", "1.3.5", "0.9.9"}) {
    publish(version, "ours", "");
    // Only checks and installs nothing, so it can run in this process, even as root.
    const auto check = checkForUpdate(config());
    // Finding nothing newer is a success without an update, not an error.
    EXPECT_TRUE(check.ok) << check.error;
    EXPECT_FALSE(check.update) << version;
  }
  // Shows that the same set-up does offer an update one patch level up, so the loop above does not
  // pass for some other reason.
  publish("1.3.7", "ours", "");
  EXPECT_TRUE(checkForUpdate(config()).update);
}

TEST_F(Release, PackageFlavourNeverChecks) {
  // A newer release is on offer, so only the missing marker can hold the update back.
  publish("2.0.0", "ours", "");
  fs::remove(tmp("app") / STANDALONE_MARKER);
  auto c = config();
  EXPECT_EQ(appFlavor(c.installRoot), "package");
  EXPECT_FALSE(runSelfUpdate(c, nullptr));
  // Valid because runSelfUpdate ran in this process; zero means that not even the feed was
  // requested.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(appFlavor("/usr"), "package");
  EXPECT_EQ(appFlavor(""), "package");
}

TEST_F(Release, NeverAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  publish("2.0.0", "ours", "");
  // SetUp gave the tree to nobody; as root's own, it leaves the user id as the ground for refusal,
  // not foreign ownership.
  sh("chown -R 0:0 " + tmp("app").string());
  // The check itself works as root; it is the install step that refuses.
  const auto r = downloadAndInstall(config(), *checkForUpdate(config()).update);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "refusing to update as root");
  EXPECT_EQ(runInstalled(), "velqa 1.3.6\n");
}

TEST(Feed, Parse) {
  const struct {
    const char* text;
    const char* reason;  // "" = ok
  } cases[] = {
      {R"({"version":"1.4.0","notes":"x","pub_date":"2026-01-02T03:04:05.123+01:00",
          "platforms":{"linux-x86_64":{"url":"https://a/b","signature":"s"}}})",
       ""},
      {R"({"version":"1.4","platforms":{}})", "the feed has no valid version"},
      {R"({"version":"1.4.0","pub_date":"yesterday","platforms":{}})",
       "the feed's pub_date is not a valid date"},
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"s"}}})",
       "the linux-x86_64 entry has no https url"},
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
       "the linux-x86_64 entry has no signature"},
      {R"({"version":"1.4.0"})", "the feed has no entry for linux-x86_64"},
      {R"(not json)", "the feed is not a JSON object"},
  };
  for (const auto& c : cases) {
    // Some rows lack several things, which fixes the order of the checks: "1.4" with no platforms
    // reports the version, and "yesterday" with no platforms reports the date.
    const auto r = parseFeed(c.text);
    // An empty reason starts with the terminating zero, so !*c.reason is true just for the row
    // that should parse.
    EXPECT_EQ(r.ok, !*c.reason) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text;
  }
}

}  // namespace
}  // namespace velqa::host

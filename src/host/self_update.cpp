/*
 * Updates a standalone installation in place from a signed release archive. runSelfUpdate drives
 * it: checkForUpdate fetches and parses the feed and compares versions, then downloadAndInstall
 * verifies the archive, unpacks it beside the installation and exchanges the two folders. The old
 * version is kept as a sibling folder, named in a marker file inside the new one. finishSelfUpdate
 * reads that marker later and removes the old folder. Until the exchange, a failure leaves the
 * installed folder as it was.
 */
#include "host/self_update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "host/lib.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/minisign.h"

#ifndef VELQA_UPDATE_FEED_URL_DEFAULT
#define VELQA_UPDATE_FEED_URL_DEFAULT ""
#endif
#ifndef VELQA_UPDATE_PUBKEY_DEFAULT
#define VELQA_UPDATE_PUBKEY_DEFAULT ""
#endif

extern char** environ;

namespace velqa::host {

namespace fs = std::filesystem;
namespace crypto = platform::crypto;

namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Serves both the feed and the archive, hence the wide limits of 15 minutes and 512 MiB. A `fetch`
// in the configuration replaces the network access and these limits.
platform::net::HttpResult fetchWith(const UpdaterConfig& c, const std::string& url) {
  if (c.fetch) return c.fetch(url);
  platform::net::HttpOptions o;
  o.caFile = c.caFile;
  o.timeoutMs = 15 * 60 * 1000;
  o.maxBytes = 512u << 20;
  return platform::net::httpGet(url, o);
}

// MAJOR.MINOR.PATCH compare; none when either does not parse.
std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  // At most nine digits per part, so std::stol cannot overflow even where long has 32 bits.
  static const std::regex re(R"(^\s*(\d{1,9})\.(\d{1,9})\.(\d{1,9})\s*$)");
  std::smatch ma, mb;
  if (!std::regex_match(a, ma, re) || !std::regex_match(b, mb, re)) return std::nullopt;
  // The first differing part decides, compared as a number: 1.10.0 is newer than 1.9.9 because 10
  // > 9.
  for (int i = 1; i <= 3; ++i) {
    const long x = std::stol(ma[i]), y = std::stol(mb[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool validDate(const std::string& d) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  std::smatch m;
  if (!std::regex_match(d, m, re)) return false;
  const int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]),
            minute = std::stoi(m[5]), second = std::stoi(m[6]);
  // The pattern admits only digits, so hour, minute and second need no lower bound. Second 60
  // allows for a leap second.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

// The signature as minisign text: given as is, or as the Base64 of that text.
std::string signatureText(const std::string& s) {
  if (s.rfind("untrusted comment:", 0) == 0) return s;
  auto raw = crypto::base64Decode(crypto::trim(s));
  // Text that is not Base64 is passed on unchanged, which leaves the verdict to minisignVerify.
  if (!raw) return s;
  return std::string(raw->begin(), raw->end());
}

bool runTar(const std::string& archive, const std::string& into, std::string* error) {
  // The system's tar unpacks; it refuses member names with ".." and strips leading "/".
  std::vector<std::string> args = {"tar",
                                   "-xzf",
                                   archive,
                                   "-C",
                                   into,
                                   "--no-same-owner",
                                   "--no-same-permissions",
                                   "--no-overwrite-dir"};
  // The pointers refer to the strings in `args`, so that vector must stay as it is until the
  // spawn. The closing null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0) {
    *error = "cannot run tar";
    return false;
  }
  int status = 0;
  // Succeeds only if tar exits by itself with status 0; death by a signal counts as failure.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "the release archive could not be unpacked";
    return false;
  }
  return true;
}

}  // namespace

// Environment values take precedence over the ones built in.
UpdaterConfig buildUpdaterConfig() {
  UpdaterConfig c;
  c.feedUrl = envOr("VELQA_UPDATE_FEED_URL", VELQA_UPDATE_FEED_URL_DEFAULT);
  c.publicKey = envOr("VELQA_UPDATE_PUBKEY", VELQA_UPDATE_PUBKEY_DEFAULT);
  c.caFile = envOr("VELQA_UPDATE_CA_FILE", "");
  c.currentVersion = APP_VERSION;
  c.installRoot = selfInstallRoot();
  return c;
}

// Rejects the feed at the first fault and gives the reason. `entry` may be partly filled by then,
// so use it only when `ok` is set.
FeedParse parseFeed(const std::string& text, const std::string& target) {
  FeedParse r;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    r.reason = "the feed is not a JSON object";
    return r;
  }
  // A missing key and a value that is not a string both come back as none.
  auto str = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = str(j, "version");
  // The comparison serves only to test the form. It also matters for paths: downloadAndInstall
  // puts the version into file names, and the accepted form holds no slash.
  if (!version || !compareVersions(*version, "0.0.0")) {
    r.reason = "the feed has no valid version";
    return r;
  }
  r.entry.version = *version;
  r.entry.notes = str(j, "notes").value_or("");
  auto date = str(j, "pub_date");
  // The date is optional, but one that is present must be a valid string; a number or null rejects
  // the feed.
  if (j.contains("pub_date") && (!date || !validDate(*date))) {
    r.reason = "the feed's pub_date is not a valid date";
    return r;
  }
  r.entry.pubDate = date.value_or("");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(target) ||
      !(*platforms)[target].is_object()) {
    r.reason = "the feed has no entry for " + target;
    return r;
  }
  const auto& p = (*platforms)[target];
  auto url = str(p, "url");
  auto sig = str(p, "signature");
  if (!url || url->rfind("https://", 0) != 0) {
    r.reason = "the " + target + " entry has no https url";
    return r;
  }
  if (!sig || sig->empty()) {
    r.reason = "the " + target + " entry has no signature";
    return r;
  }
  r.entry.url = *url;
  r.entry.signature = *sig;
  r.ok = true;
  return r;
}

// `ok` says that the check itself worked. `ok` without an `update` means that the feed offers
// nothing newer.
UpdateCheck checkForUpdate(const UpdaterConfig& config) {
  UpdateCheck r;
  if (config.feedUrl.empty() || config.publicKey.empty()) {
    r.error = "no update feed or key configured";
    return r;
  }
  const auto got = fetchWith(config, config.feedUrl);
  if (!got.ok) {
    r.error = "feed: " + got.error;
    return r;
  }
  const auto feed = parseFeed(got.body, config.target);
  if (!feed.ok) {
    r.error = feed.reason;
    return r;
  }
  const auto cmp = compareVersions(feed.entry.version, config.currentVersion);
  if (!cmp) {
    r.error = "the running version is not a semantic version";
    return r;
  }
  r.ok = true;
  // Strictly newer only: with 1.3.6 running, a feed at 1.3.6 or 1.3.5 yields no update.
  if (*cmp > 0) r.update = feed.entry;
  return r;
}

InstallResult downloadAndInstall(const UpdaterConfig& config, const FeedEntry& update) {
  InstallResult r;
  // Comes before any download or file change, as do the flavor and key checks.
  if (::geteuid() == 0) {
    r.error = "refusing to update as root";
    return r;
  }
  if (appFlavor(config.installRoot) != "standalone") {
    r.error = "not a standalone installation";
    return r;
  }
  const auto key = crypto::parseMinisignKey(config.publicKey);
  if (!key.ok) {
    r.error = key.reason;
    return r;
  }
  const auto got = fetchWith(config, update.url);
  if (!got.ok) {
    r.error = "download: " + got.error;
    return r;
  }
  // The signature covers the archive's bytes, so it is checked before anything is written to disk
  // or unpacked.
  const auto verified =
      crypto::minisignVerify(got.body, signatureText(update.signature), key.value);
  if (!verified.ok) {
    r.error = verified.reason;
    return r;
  }

  const fs::path root = fs::path(config.installRoot).lexically_normal();
  const fs::path parent = root.parent_path();
  const std::string base = root.filename().string();
  // All three paths are siblings of the installation, because a rename cannot cross file systems.
  // For /home/u/velqa and version 1.4.0 they are .velqa.new-1.4.0, .velqa.previous and
  // .velqa.download-1.4.0.tar.gz in /home/u.
  const fs::path staging = parent / ("." + base + ".new-" + update.version);
  const fs::path previous = parent / ("." + base + ".previous");
  const fs::path archive = parent / ("." + base + ".download-" + update.version + ".tar.gz");
  std::error_code ec;
  // Clears what an interrupted attempt left. If something remains, create_directory answers false
  // and the update ends here.
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec) {
    r.error = "cannot make " + staging.string();
    return r;
  }
  ::chmod(staging.c_str(), 0755);
  {
    // O_NOFOLLOW makes the open fail if a symbolic link sits at that name, instead of writing
    // through it.
    const int fd =
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && ::write(fd, got.body.data(), got.body.size()) ==
                                  static_cast<ssize_t>(got.body.size());
    // A close can report a delayed write error, so it counts towards success; a short write counts
    // as failure too.
    if (fd >= 0) written = ::close(fd) == 0 && written;
    if (!written) {
      fs::remove_all(staging, ec);
      fs::remove(archive, ec);
      r.error = "cannot store the release archive";
      return r;
    }
  }
  std::string tarError;
  const bool unpacked = runTar(archive.string(), staging.string(), &tarError);
  fs::remove(archive, ec);
  const fs::path exe = staging / "bin" / "velqa";
  struct stat st {};
  // lstat does not follow links, so a bin/velqa that is a symbolic link is refused as well.
  if (!unpacked || ::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fs::remove_all(staging, ec);
    r.error = unpacked ? "the release archive holds no bin/velqa" : tarError;
    return r;
  }
  // The new installation stays a standalone one.
  std::ofstream(staging / STANDALONE_MARKER) << "standalone\n";
  // Swap the two folders in one step: the installation is never half old, half new.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(),
                RENAME_EXCHANGE) != 0) {
    fs::remove_all(staging, ec);
    r.error = "cannot swap in the new version";
    return r;
  }
  // After the exchange `staging` holds the old version. Any older copy has to go first, since a
  // rename cannot replace a folder that is not empty.
  fs::remove_all(previous, ec);
  fs::rename(staging, previous, ec);
  // Written into the new installation, where finishSelfUpdate looks for it.
  std::ofstream(root / UPDATE_PENDING_MARKER) << previous.string() << "\n";
  r.ok = true;
  // Built from `root`, not from /proc/self/exe: that link follows the running file, which has
  // moved away with the old folder.
  r.executable = (root / "bin" / "velqa").string();
  return r;
}

// Answers "standalone" only when every test passes; any doubt gives "package", which rules out a
// self-update.
std::string appFlavor(const std::string& installRoot) {
  if (installRoot.empty()) return "package";
  std::error_code ec;
  // Resolves symbolic links first, so that a link leading into /usr is recognised as such.
  const fs::path root = fs::weakly_canonical(installRoot, ec);
  if (ec) return "package";
  const std::string r = root.string();
  // The slash in the prefix keeps a name such as /usrlocal from matching.
  if (r == "/usr" || r.rfind("/usr/", 0) == 0) return "package";
  struct stat st {};
  if (::stat((root / STANDALONE_MARKER).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "package";
  // The folder must belong to the effective user, not merely be writable.
  if (::stat(root.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return "package";
  return "standalone";
}

std::string selfInstallRoot() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Drops the file name and its folder: /opt/velqa/bin/velqa gives /opt/velqa.
  return exe.parent_path().parent_path().string();
}

// Does nothing unless a marker exists, and removes the marker even when the folder it names is not
// the expected one, so the clean-up is not repeated.
void finishSelfUpdate(const std::string& installRoot) {
  if (installRoot.empty()) return;
  const fs::path marker = fs::path(installRoot) / UPDATE_PENDING_MARKER;
  std::ifstream in(marker);
  if (!in) return;
  std::string previous;
  std::getline(in, previous);
  const fs::path root = fs::path(installRoot).lexically_normal();
  // Must follow the same naming as `previous` in downloadAndInstall, or the old version is never
  // removed.
  const fs::path expected = root.parent_path() / ("." + root.filename().string() + ".previous");
  std::error_code ec;
  // Only the folder this updater made is ever removed.
  if (fs::path(previous).lexically_normal() == expected) fs::remove_all(expected, ec);
  fs::remove(marker, ec);
}

// None covers every outcome without an installation: not applicable, up to date or failed, the
// last with a line on stderr. `newVersion` may be null and is written only on success.
std::optional<InstallResult> runSelfUpdate(const UpdaterConfig& config, std::string* newVersion) {
  // A build without a feed or key has no self-update.
  if (config.feedUrl.empty() || config.publicKey.empty()) return std::nullopt;
  // A system installation is updated by the system's package manager.
  if (appFlavor(config.installRoot) != "standalone") return std::nullopt;
  try {
    const auto check = checkForUpdate(config);
    if (!check.ok) {
      std::fprintf(stderr, "%s: %s\n", UPDATE_LOG_FAILED, check.error.c_str());
      return std::nullopt;
    }
    if (!check.update) return std::nullopt;
    auto installed = downloadAndInstall(config, *check.update);
    if (!installed.ok) {
      std::fprintf(stderr, "%s: %s\n", UPDATE_LOG_FAILED, installed.error.c_str());
      return std::nullopt;
    }
    if (newVersion) *newVersion = check.update->version;
    return installed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", UPDATE_LOG_FAILED, e.what());
    return std::nullopt;
  }
}

}  // namespace velqa::host

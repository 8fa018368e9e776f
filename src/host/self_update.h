// The program's self-update from a signed release feed ("latest.json").
//
// check: fetch the feed, take the "linux-x86_64" entry, compare versions (equal or older: no
// update, never a downgrade). download and install: fetch the release archive, verify its
// minisign signature against the embedded public key (both the legacy "Ed" and the pre-hashed
// "ED" forms; the key id must be the key's), unpack it beside the user's own installation and
// swap the two folders in one atomic rename; the old version stays beside it until the new one
// has started once. relaunch: start the new program. Nothing downloaded is ever run except the
// verified program itself, and nothing is done as root.
//
// Only the "standalone" flavour (a user's own installation, marked by a file in its root)
// updates itself; a system installation ("package": under /usr, or from a .deb) is updated by
// the system's package manager and never checks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/net/http_client.h"

namespace velqa::host {

inline constexpr const char* UPDATE_TARGET = "linux-x86_64";
inline constexpr const char* UPDATE_LOG_FAILED = "[shell-update] check failed";
// In the root of a standalone installation.
inline constexpr const char* STANDALONE_MARKER = ".velqa-standalone";
inline constexpr const char* UPDATE_PENDING_MARKER = ".velqa-update-pending";

using UpdateFetch = std::function<platform::net::HttpResult(const std::string& url)>;

struct UpdaterConfig {
  std::string feedUrl;
  std::string publicKey;  // minisign public key: key line, key file text, or its Base64
  std::string currentVersion;
  std::string target = UPDATE_TARGET;
  std::string installRoot;  // the folder holding bin/velqa
  UpdateFetch fetch;        // empty: https through libcurl (with `caFile` when set)
  std::string caFile;
};

// The build's updater: feed address and key from the build settings VELQA_UPDATE_FEED_URL and
// VELQA_UPDATE_PUBKEY (environment variables of the same names override them), the running
// version, and this executable's installation root.
UpdaterConfig buildUpdaterConfig();

struct FeedEntry {
  std::string version, notes, pubDate, url, signature;
};

struct FeedParse {
  bool ok = false;
  FeedEntry entry;
  std::string reason;
};

// The feed's version, notes, date (RFC 3339) and the target's url (https) and signature.
FeedParse parseFeed(const std::string& text, const std::string& target = UPDATE_TARGET);

struct UpdateCheck {
  bool ok = false;                  // false: `error` says why
  std::optional<FeedEntry> update;  // none: up to date
  std::string error;
};
UpdateCheck checkForUpdate(const UpdaterConfig& config);

struct InstallResult {
  bool ok = false;
  std::string error;
  std::string executable;  // the new program
};
// Downloads, verifies and installs `update` into config.installRoot.
InstallResult downloadAndInstall(const UpdaterConfig& config, const FeedEntry& update);

// "standalone" for a user's own installation (marker file in its root, not under /usr, owned
// by the user), "package" otherwise.
std::string appFlavor(const std::string& installRoot);
// The installation root of this executable: the folder above its bin/.
std::string selfInstallRoot();

// Called once the program has started: removes the version an update replaced.
void finishSelfUpdate(const std::string& installRoot);

// The whole pass the UI runs once per start in a standalone build: check, install, and on
// success return the new program's path (the caller relaunches). Logs
// "[shell-update] check failed: <reason>" on any failure.
std::optional<InstallResult> runSelfUpdate(const UpdaterConfig& config, std::string* newVersion);

}  // namespace velqa::host

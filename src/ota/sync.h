// The registry sync: fetch the signed manifest, resolve it against the installed map and the
// engine's contracts, download what is new (each bundle checked against its SHA-256
// integrity), store it, and drop what the registry no longer lists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ota/store.h"
#include "ota/versions.h"
#include "platform/net/http_client.h"

namespace velqa::ota {

// Fetches one address with the given time-out in milliseconds (0: none).
using Fetch = std::function<platform::net::HttpResult(const std::string& url, long timeoutMs)>;
// The default: https through libcurl, with extra trust anchors when `caFile` is set.
Fetch httpsFetch(std::string caFile = {});

struct ActiveModule {
  std::string name;
  std::string version;
  bool operator==(const ActiveModule&) const = default;
};

struct SyncResult {
  bool online = false;
  std::vector<ActiveModule> active;
  std::vector<std::string> applied;  // "name@version" newly downloaded
  std::vector<std::string> blocked;  // listed with a URL, not runnable
};

// The standard Base64 Ed25519 signature over the exact bytes, against a 64-digit hex key.
bool verifyManifestSignature(const std::string& bytes, const std::string& sigB64,
                             const std::string& pubKeyHex);

// A module address relative to the manifest's: absolute https stays, "/path" joins the
// manifest's origin, anything else its folder.
std::string resolveUrl(const std::string& manifestUrl, const std::string& url);

class OtaSync {
 public:
  using SignedUrlResolver = std::function<std::optional<std::string>(const std::string& name,
                                                                     const std::string& version)>;

  OtaSync(std::string manifestUrl, Contracts contracts, std::string pubKeyHex, OtaStore& store,
          Fetch fetch, SignedUrlResolver resolver = {});

  SyncResult cachedOnly();
  std::optional<Manifest> fetchManifest(long timeoutMs);
  SyncResult checkAndSync(long timeoutMs = 4000);

 private:
  bool download(const Resolution& entry, long long serial);

  std::string manifestUrl_;
  Contracts contracts_;
  std::string pubKeyHex_;
  OtaStore& store_;
  Fetch fetch_;
  SignedUrlResolver resolver_;
};

}  // namespace velqa::ota

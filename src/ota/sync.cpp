/*
 * Brings the installed modules into line with a signed manifest. checkAndSync() gets it from
 * fetchManifest(), which parses the text once its signature holds, gives it to resolveModules()
 * together with the installed map, and passes the entries to install or update to download(),
 * which checks a bundle's integrity before storing it. The installed map is written back after the
 * downloads, from the modules that ended up active. Without a usable manifest the result is built
 * from the installed map and the store is left as it was.
 */
#include "ota/sync.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/crypto/crypto.h"

namespace velqa::ota {

namespace crypto = platform::crypto;

Fetch httpsFetch(std::string caFile) {
  return [caFile](const std::string& url, long timeoutMs) {
    platform::net::HttpOptions o;
    o.timeoutMs = timeoutMs;
    o.caFile = caFile;
    return platform::net::httpGet(url, o);
  };
}

bool verifyManifestSignature(const std::string& bytes, const std::string& sigB64,
                             const std::string& pubKeyHex) {
  // Both texts are trimmed before decoding, so a trailing newline does no harm. The lengths must
  // be checked here, because ed25519Verify() receives bare pointers: 32 bytes for the key, 64 for
  // the signature.
  const auto key = crypto::hexDecode(crypto::trim(pubKeyHex));
  if (!key || key->size() != 32) return false;
  const auto sig = crypto::base64Decode(crypto::trim(sigB64));
  if (!sig || sig->size() != 64) return false;
  return crypto::ed25519Verify(bytes, sig->data(), key->data());
}

std::string resolveUrl(const std::string& manifestUrl, const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  const auto scheme = manifestUrl.find("://");
  if (scheme == std::string::npos) return url;
  const auto pathStart = manifestUrl.find('/', scheme + 3);
  const std::string origin =
      pathStart == std::string::npos ? manifestUrl : manifestUrl.substr(0, pathStart);
  if (!url.empty() && url[0] == '/') return origin + url;
  const auto lastSlash = manifestUrl.rfind('/');
  const std::string folder = lastSlash == std::string::npos || lastSlash < scheme + 3
                                 ? origin + "/"
                                 : manifestUrl.substr(0, lastSlash + 1);
  return folder + url;
}

OtaSync::OtaSync(std::string manifestUrl, Contracts contracts, std::string pubKeyHex,
                 OtaStore& store, Fetch fetch, SignedUrlResolver resolver)
    : manifestUrl_(std::move(manifestUrl)),
      contracts_(std::move(contracts)),
      pubKeyHex_(std::move(pubKeyHex)),
      store_(store),
      fetch_(std::move(fetch)),
      resolver_(std::move(resolver)) {}

SyncResult OtaSync::cachedOnly() {
  SyncResult r;
  for (const auto& [name, version] : store_.getInstalled()) r.active.push_back({name, version});
  return r;
}

std::optional<Manifest> OtaSync::fetchManifest(long timeoutMs) {
  try {
    const auto body = fetch_(manifestUrl_, timeoutMs);
    if (!body.ok) return std::nullopt;
    // Each of the two fetches gets the full time-out, so 4000 ms can add up to about 8 s.
    const auto sig = fetch_(manifestUrl_ + ".sig", timeoutMs);
    if (!sig.ok) return std::nullopt;
    // The signature covers the received bytes, so it is checked on the raw body and before the
    // parser sees it.
    if (!verifyManifestSignature(body.body, sig.body, pubKeyHex_)) {
      std::fprintf(stderr, "[velqa·ota] manifest signature INVALID — ignoring manifest\n");
      return std::nullopt;
    }
    auto parsed = parseManifest(body.body);
    if (!parsed.ok) return std::nullopt;
    return std::move(parsed.manifest);
  } catch (...) {
    return std::nullopt;
  }
}

bool OtaSync::download(const Resolution& entry, long long serial) {
  try {
    // Without an integrity value the body could not be checked, so the entry is refused before
    // anything is fetched.
    if (!entry.integrity || entry.integrity->empty()) return false;
    std::string url = entry.url;
    if (url.empty() && resolver_) url = resolver_(entry.name, entry.version).value_or("");
    if (url.empty()) return false;
    const auto got = fetch_(resolveUrl(manifestUrl_, url), 0);
    if (!got.ok) return false;
    if (!crypto::sriMatches(got.body, *entry.integrity)) {
      std::fprintf(stderr, "[velqa·ota] %s@%s: integrity mismatch — rejected\n", entry.name.c_str(),
                   entry.version.c_str());
      return false;
    }
    if (!store_.putBundle(entry.name, entry.version, got.body, *entry.integrity)) {
      std::fprintf(stderr, "[velqa·ota] %s@%s: Cache API unavailable\n", entry.name.c_str(),
                   entry.version.c_str());
      return false;
    }
    // Recorded after the bundle is stored; checkAndSync() compares this serial with a later
    // manifest's before it uninstalls the module.
    store_.setSerial(entry.name, serial);
    return true;
  } catch (...) {
    return false;
  }
}

SyncResult OtaSync::checkAndSync(long timeoutMs) {
  SyncResult r;
  // The state before this sync: the uninstall loop and the fallback after a failed download both
  // take their versions from it.
  const InstalledMap installed = store_.getInstalled();
  const auto manifest = fetchManifest(timeoutMs);
  if (!manifest) {
    for (const auto& [name, version] : installed) r.active.push_back({name, version});
    return r;
  }
  r.online = true;
  const auto plan = resolveModules(*manifest, installed, contracts_);

  std::set<std::string> listed;
  for (const auto& m : manifest->modules) listed.insert(m.name);
  // A module the registry dropped is uninstalled, unless this manifest is older than the one
  // that installed it (a replayed manifest must not undo a newer one).
  std::set<std::string> kept;
  for (const auto& [name, version] : installed) {
    if (listed.count(name)) continue;
    // For a module recorded with serial 7, a manifest of serial 5 keeps it, while one of serial 7
    // or 8 uninstalls it.
    if (manifest->serial < store_.serialOf(name)) {
      kept.insert(name);
      continue;
    }
    store_.deleteBundle(name, version);
    std::fprintf(stderr, "[velqa·ota] %s@%s removed from the registry — uninstalled\n",
                 name.c_str(), version.c_str());
  }

  for (const auto& entry : plan) {
    if (entry.action == "keep") {
      r.active.push_back({entry.name, entry.version});
      continue;
    }
    if (download(entry, manifest->serial)) {
      r.applied.push_back(entry.name + "@" + entry.version);
      r.active.push_back({entry.name, entry.version});
    } else {
      // A failed update leaves the old version active, so the next sync can try again; a failed
      // first install leaves the module out.
      auto inst = installed.find(entry.name);
      if (inst != installed.end()) r.active.push_back({entry.name, inst->second});
    }
  }
  // resolveModules() returns nothing for names the manifest does not list, so the kept ones have
  // to be added here or they would drop out of the installed map below.
  for (const auto& name : kept) r.active.push_back({name, installed.at(name)});

  InstalledMap next;
  for (const auto& a : r.active) next[a.name] = a.version;
  store_.setInstalled(next);

  std::set<std::string> seenBlocked;
  for (const auto& m : manifest->modules) {
    if (m.url.empty()) continue;
    const bool active = std::any_of(r.active.begin(), r.active.end(),
                                    [&](const ActiveModule& a) { return a.name == m.name; });
    // Covers modules whose contracts do not fit as well as failed first downloads. The set reports
    // a name once even when several of its versions are listed.
    if (!active && seenBlocked.insert(m.name).second) r.blocked.push_back(m.name);
  }
  return r;
}

}  // namespace velqa::ota

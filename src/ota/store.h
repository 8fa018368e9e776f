// The offline store of over-the-air modules: the installed map and the bookkeeping in the
// settings store, the bundles as files in a private cache folder.
//
//   settings "velqa.ota.installed"  {name: version}
//   settings "velqa.ota.integrity"  {"name@version": "sha256-..."}  what each stored bundle
//                                   must hash to; checked on every read
//   settings "velqa.ota.serials"    {name: serial of the manifest that installed it}
//   files    <cache>/velqa-ota-v1/<name>/<version>   (URI-component-encoded, folders 0700)
//
// Safe to use from the boot sync's worker thread and the UI thread at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ota/versions.h"
#include "platform/store/settings_store.h"

namespace velqa::ota {

// "$XDG_CACHE_HOME/velqa", or "~/.cache/velqa" when unset or not absolute.
std::string defaultCacheDir();

class OtaStore {
 public:
  // `cacheDir` empty: the store cannot hold bundles (every put fails).
  OtaStore(platform::KeyValueStore& settings, std::string cacheDir);

  InstalledMap getInstalled();
  void setInstalled(const InstalledMap& installed);
  long long serialOf(const std::string& name);
  void setSerial(const std::string& name, long long serial);

  // Writes the bundle (atomically: a temporary file renamed into place) and records its
  // integrity. False when it cannot be stored.
  bool putBundle(const std::string& name, const std::string& version, const std::string& bytes,
                 const std::string& integrity);
  void deleteBundle(const std::string& name, const std::string& version);
  bool hasBundle(const std::string& name, const std::string& version);
  // The stored bytes, only when they still hash to the integrity recorded at download; a
  // mismatch logs "integrity mismatch — rejected".
  std::optional<std::string> readBundle(const std::string& name, const std::string& version);
  // Where the bundle's file is (for diagnostics and tests); none when not stored.
  std::optional<std::string> bundlePath(const std::string& name, const std::string& version);

  const std::string& cacheDir() const { return cacheDir_; }

 private:
  std::string fileOf(const std::string& name, const std::string& version) const;
  std::map<std::string, std::string> readMap(const char* key);
  void writeMap(const char* key, const std::map<std::string, std::string>& map);

  platform::KeyValueStore& settings_;
  std::string cacheDir_;
  std::mutex mutex_;
};

// encodeURIComponent of a text.
std::string uriComponent(const std::string& text);

}  // namespace velqa::ota

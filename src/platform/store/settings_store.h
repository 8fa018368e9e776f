// The program's persistent settings ("velqa.adapt", "velqa.train", ...) and the per-session
// store ("velqa.scene"): small key-value stores behind one interface, so the player's logic
// can be tested on the in-memory one.
//
// The persistent store is one SQLite file under the user's configuration directory. Every
// write is a transaction, so a crash never leaves half a value. A database that cannot be
// opened or read (corrupt, locked by a stray process, not a database at all) is moved aside
// with a log line and the program starts on defaults with a fresh file.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace velqa::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // None when the key is absent or the store cannot be read.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // False when the value could not be stored.
  virtual bool set(const std::string& key, const std::string& value) = 0;
  virtual bool remove(const std::string& key) = 0;
};

// Lives for the run only: the per-session store, and a stand-in in tests.
class MemoryStore : public KeyValueStore {
 public:
  std::optional<std::string> get(const std::string& key) override;
  bool set(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;
  // Tests: make every call fail, as an unreadable store does.
  void setBroken(bool broken) { broken_ = broken; }

 private:
  std::map<std::string, std::string> values_;
  bool broken_ = false;
};

// "$XDG_CONFIG_HOME/velqa/settings.sqlite", or "~/.config/velqa/settings.sqlite" when the
// variable is unset or not an absolute path.
std::string defaultSettingsPath();

class SettingsStore : public KeyValueStore {
 public:
  // Opens (or creates) the database at `path`, creating its folder. A file that is not a
  // usable database is renamed to "<path>.broken-<unix time>" and a new one is made; when even
  // that fails, the store works in memory for this run and says so on standard error.
  explicit SettingsStore(const std::string& path = defaultSettingsPath());
  ~SettingsStore() override;
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<std::string> get(const std::string& key) override;
  bool set(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;

  const std::string& path() const { return path_; }
  // Where a broken database was moved this run; empty when none was.
  const std::string& movedAside() const { return movedAside_; }
  // False when the store fell back to memory for this run.
  bool persistent() const { return db_ != nullptr; }

 private:
  bool open();
  std::string path_;
  std::string movedAside_;
  ::sqlite3* db_ = nullptr;
  MemoryStore fallback_;
};

}  // namespace velqa::platform

/*
 * Keeps string settings in a one-table SQLite file, or in memory when no file can be used. open()
 * runs once, from the constructor, and decides which: while db_ is null, get, set and remove go to
 * fallback_ instead. A file that fails the checks in openChecked() is renamed, and a second
 * attempt makes a new one. Each operation prepares, steps and finalizes its own statement, so none
 * is left open when the destructor closes the database.
 */
#include "platform/store/settings_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace velqa::platform {

namespace fs = std::filesystem;

std::optional<std::string> MemoryStore::get(const std::string& key) {
  if (broken_) return std::nullopt;
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool MemoryStore::set(const std::string& key, const std::string& value) {
  if (broken_) return false;
  values_[key] = value;
  return true;
}

bool MemoryStore::remove(const std::string& key) {
  if (broken_) return false;
  // Removing an absent key still counts as success, as it does in SettingsStore.
  values_.erase(key);
  return true;
}

std::string defaultSettingsPath() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".config";
  }
  return (base / "velqa" / "settings.sqlite").string();
}

namespace {

// How long a call waits for another connection's lock before it gives up.
constexpr int BUSY_TIMEOUT_MS = 1500;

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Opens the file and proves it is a usable settings database: the table exists (or is made)
// and an integrity check passes. Null with the reason otherwise.
sqlite3* openChecked(const std::string& path, std::string* reason) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *reason = db ? sqlite3_errmsg(db) : "out of memory";
    // SQLite can hand back a connection even when opening fails, so it is closed here, after its
    // message was copied.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  // SQLite reads the file lazily, so a file that is no database is first noticed by these
  // statements, not by the open call.
  bool ok =
      exec(db, "PRAGMA synchronous=FULL") &&
      exec(db, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  if (ok) {
    sqlite3_stmt* st = nullptr;
    ok = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW &&
         std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    // Must come before sqlite3_close(), which refuses to close a connection that has an
    // unfinalized statement.
    sqlite3_finalize(st);
  }
  if (!ok) {
    *reason = sqlite3_errmsg(db);
    // Damage found by quick_check comes back as an ordinary row, not as an SQLite error, so the
    // message has to be supplied here.
    if (reason->empty() || *reason == "not an error") *reason = "integrity check failed";
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

SettingsStore::SettingsStore(const std::string& path) : path_(path) {
  if (!open()) {
    std::fprintf(stderr, "[velqa] settings are kept in memory for this run: %s cannot be used\n",
                 path_.c_str());
  }
}

SettingsStore::~SettingsStore() {
  sqlite3_close(db_);
}

bool SettingsStore::open() {
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  std::string reason;
  db_ = openChecked(path_, &reason);
  if (db_) return true;
  // Whatever is there cannot be used: keep it for the user (it may be recoverable) and start
  // on defaults with a new file.
  const std::string aside = path_ + ".broken-" + std::to_string(std::time(nullptr));
  // With nothing at path_ to move, as when the folder could not be made, this fails and the store
  // stays in memory.
  fs::rename(path_, aside, ec);
  if (ec) return false;
  // A journal left under the old name would be taken for the new file's own and might be replayed
  // into it. Errors are ignored, since these files often do not exist.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::rename(path_ + suffix, aside + suffix, ec);
  }
  movedAside_ = aside;
  std::fprintf(stderr, "[velqa] settings database unreadable (%s); moved aside to %s\n",
               reason.c_str(), aside.c_str());
  db_ = openChecked(path_, &reason);
  return db_ != nullptr;
}

std::optional<std::string> SettingsStore::get(const std::string& key) {
  if (!db_) return fallback_.get(key);
  sqlite3_stmt* st = nullptr;
  std::optional<std::string> out;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?1", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The length comes from sqlite3_column_bytes(), so a value with a zero byte inside is kept
      // whole.
      out = std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
  }
  sqlite3_finalize(st);
  return out;
}

bool SettingsStore::set(const std::string& key, const std::string& value) {
  if (!db_) return fallback_.set(key, value);
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db_,
                               "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                               -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    // A statement without result rows ends in SQLITE_DONE; a lock still held after the busy
    // timeout gives another code, and thus false.
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  return ok;
}

bool SettingsStore::remove(const std::string& key) {
  if (!db_) return fallback_.remove(key);
  sqlite3_stmt* st = nullptr;
  bool ok =
      sqlite3_prepare_v2(db_, "DELETE FROM settings WHERE key = ?1", -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  // A failed prepare leaves st null, which sqlite3_finalize() accepts.
  sqlite3_finalize(st);
  return ok;
}

}  // namespace velqa::platform

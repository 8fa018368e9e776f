/*
 * Keeps downloaded bundles as files and their bookkeeping as small JSON objects in the settings
 * store, so that a bundle is handed out only if its bytes still match a recorded hash. Writing
 * goes through a temporary file, a flush and a rename before the hash is recorded; reading loads
 * the whole file and compares it with that hash. The map helpers take no lock themselves: the
 * public methods that call them hold the one mutex across the whole read-change-write, since it is
 * not recursive and a gap would lose another thread's entry.
 */
#include "ota/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/crypto/crypto.h"

namespace velqa::ota {

namespace {

constexpr const char* KEY_INSTALLED = "velqa.ota.installed";
constexpr const char* KEY_INTEGRITY = "velqa.ota.integrity";
constexpr const char* KEY_SERIALS = "velqa.ota.serials";
constexpr const char* CACHE_NAME = "velqa-ota-v1";

// Makes every folder of `path` that is missing with mode 0700; true when it is a folder.
bool makeFolders(const std::string& path) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a" at i = 2, then "/a/b" at i = 4.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST also comes back for a plain file, so the finished path is checked to be a folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string defaultCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value is ignored. Without HOME either, the result is "/tmp/.cache/velqa".
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/velqa";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/velqa";
}

std::string uriComponent(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0..15, the bounds of the digit table. A slash becomes "%2F",
  // so "a/b" stays one path component, "a%2Fb".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
        c == '\'' || c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // "." and ".." are not file names we want.
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  // At this point ".." has become "%2E.", which cannot climb out of the cache folder.
  return out;
}

// The settings store is held by reference and must outlive this object.
OtaStore::OtaStore(platform::KeyValueStore& settings, std::string cacheDir)
    : settings_(settings), cacheDir_(std::move(cacheDir)) {}

std::map<std::string, std::string> OtaStore::readMap(const char* key) {
  std::map<std::string, std::string> out;
  auto text = settings_.get(key);
  if (!text) return out;
  // With exceptions off, malformed text gives a discarded value, which is no object, so it reads
  // as an empty map.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    // Integers are accepted as well as strings; writeMap turns them into strings at the next
    // write.
    if (it.value().is_number_integer()) out[it.key()] = std::to_string(it.value().get<long long>());
  }
  return out;
}

void OtaStore::writeMap(const char* key, const std::map<std::string, std::string>& map) {
  settings_.set(key, nlohmann::json(map).dump());
}

InstalledMap OtaStore::getInstalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return readMap(KEY_INSTALLED);
}

void OtaStore::setInstalled(const InstalledMap& installed) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeMap(KEY_INSTALLED, installed);
}

long long OtaStore::serialOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto m = readMap(KEY_SERIALS);
  auto it = m.find(name);
  // An unknown name and text that is not a number both give 0.
  return it == m.end() ? 0 : std::atoll(it->second.c_str());
}

void OtaStore::setSerial(const std::string& name, long long serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto m = readMap(KEY_SERIALS);
  m[name] = std::to_string(serial);
  writeMap(KEY_SERIALS, m);
}

std::string OtaStore::fileOf(const std::string& name, const std::string& version) const {
  return cacheDir_ + "/" + CACHE_NAME + "/" + uriComponent(name) + "/" + uriComponent(version);
}

bool OtaStore::putBundle(const std::string& name, const std::string& version,
                         const std::string& bytes, const std::string& integrity) {
  if (cacheDir_.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string file = fileOf(name, version);
  const std::string folder = file.substr(0, file.rfind('/'));
  // mkdir leaves an existing folder's mode alone, hence the explicit chmod of the cache root.
  if (!makeFolders(cacheDir_) || ::chmod(cacheDir_.c_str(), 0700) != 0 || !makeFolders(folder)) {
    return false;
  }
  const std::string tmp = file + ".part";
  // O_TRUNC clears what an interrupted put left behind; O_NOFOLLOW refuses a symbolic link in the
  // file's place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // write may take fewer bytes than asked, so the next round continues from here.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The hash is stored as given, not checked against the bytes. If the process stops before this
  // point, readBundle rejects a new bundle for want of an entry.
  auto sums = readMap(KEY_INTEGRITY);
  sums[name + "@" + version] = integrity;
  writeMap(KEY_INTEGRITY, sums);
  return true;
}

void OtaStore::deleteBundle(const std::string& name, const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cacheDir_.empty()) ::unlink(fileOf(name, version).c_str());
  auto sums = readMap(KEY_INTEGRITY);
  if (sums.erase(name + "@" + version)) writeMap(KEY_INTEGRITY, sums);
}

bool OtaStore::hasBundle(const std::string& name, const std::string& version) {
  // Presence only: the hash is not checked, so readBundle can still return none.
  return bundlePath(name, version).has_value();
}

std::optional<std::string> OtaStore::bundlePath(const std::string& name,
                                                const std::string& version) {
  if (cacheDir_.empty()) return std::nullopt;
  const std::string file = fileOf(name, version);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

std::optional<std::string> OtaStore::readBundle(const std::string& name,
                                                const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cacheDir_.empty()) return std::nullopt;
  const auto sums = readMap(KEY_INTEGRITY);
  auto sum = sums.find(name + "@" + version);
  const int fd = ::open(fileOf(name, version).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A missing hash entry counts as a mismatch.
  if (sum == sums.end() || !platform::crypto::sriMatches(bytes, sum->second)) {
    std::fprintf(stderr, "[velqa·ota] %s@%s: integrity mismatch — rejected\n", name.c_str(),
                 version.c_str());
    return std::nullopt;
  }
  return bytes;
}

}  // namespace velqa::ota

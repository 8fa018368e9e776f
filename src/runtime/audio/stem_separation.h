// Separation of a file into four stems, the file side: the stem cache and `separateFile`
// (decode, MODEL_RATE, the cache, the segment pipeline of engine/analysis/separation.h).
//
// The cache keeps the last KEEP_STEM_SETS separated sets as files in a folder of their own
// ("velqa-stems" under the user's cache folder), one file per set, named by the cache key:
// the SHA-256 of the whole file and its size. An entry is written to a temporary file and
// renamed into place, so a crash never leaves a half entry under a valid name; an entry that
// does not read back whole counts as a miss. A hit refreshes the entry's time (least recently
// used goes first).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/separation.h"

namespace velqa::runtime {

inline constexpr const char* SEP_STARTING = "[velqa·sep] starting separation of";
inline constexpr const char* SEP_COMPLETE = "[velqa·sep] separation complete:";
inline constexpr const char* SEP_FAILED = "[velqa·sep] separation FAILED:";
inline constexpr const char* SEP_SEPARATOR = "[velqa·sep] separator:";
inline constexpr const char* SEP_CACHE_STORE = "velqa-stems";
inline constexpr int KEEP_STEM_SETS = 3;

// Lower-case hex SHA-256 of the whole file, ":" and its size in bytes; none (with the reason)
// when it cannot be read.
std::optional<std::string> stemCacheKey(const std::string& path, std::string* error = nullptr);

// The cache folder: $XDG_CACHE_HOME/velqa/velqa-stems, else ~/.cache/velqa/velqa-stems.
std::string defaultStemCacheDir();

class StemCache {
 public:
  explicit StemCache(std::string dir) : dir_(std::move(dir)) {}
  // The set stored under `key` (its time refreshed), or none.
  std::optional<analysis::SeparatedStems> get(const std::string& key);
  // Stores the set, then deletes all but the KEEP_STEM_SETS most recent. False (and nothing
  // half-written left behind) when it cannot.
  bool put(const std::string& key, const analysis::SeparatedStems& stems);
  // The keys stored, most recent first.
  std::vector<std::string> keys() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string pathOf(const std::string& key) const;
  std::string dir_;
};

struct SeparateFileOptions {
  std::string cacheDir;                            // empty: no cache
  const analysis::Separator* separator = nullptr;  // null: the built-in spectral separator
  unsigned processors = 0;                         // 0: the machine's
  size_t memoryBudget = 0;                         // 0: a quarter of the memory available now
  const std::atomic<bool>* stop = nullptr;
};

// Separates a file: (0, "starting"), a cache hit gives (100, "cached"); otherwise (25,
// "decoding"), (28, "separating"), (28 + 70·done/n, "separating done/n") per segment, (99,
// "caching"), (100, "done"). The result is at MODEL_RATE in STEM_ORDER. None with the reason
// on failure. A cache that cannot be written does not fail the separation.
std::optional<analysis::SeparatedStems> separateFile(
    const std::string& path, const std::function<void(double, const std::string&)>& onProgress,
    const SeparateFileOptions& options, std::string* error);

// Stereo at `toRate` (libsamplerate); the input as it is when the rates match.
void resampleStereo(std::vector<float>& l, std::vector<float>& r, double fromRate, double toRate);

}  // namespace velqa::runtime

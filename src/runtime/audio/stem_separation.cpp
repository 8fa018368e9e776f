// Separation of a file, the file side (see stem_separation.h).
//
// Sections: the cache key, the cache, resampling, separateFile.
#include "runtime/audio/stem_separation.h"

#include <samplerate.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/audio/file_player.h"

namespace velqa::runtime {

namespace fs = std::filesystem;
using analysis::SeparatedStems;

// ---- the cache key ----

std::optional<std::string> stemCacheKey(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The file is hashed in 1 MiB pieces, so memory use does not grow with its length.
  std::vector<unsigned char> buf(size_t{1} << 20);
  uint64_t size = 0;
  for (;;) {
    const size_t got = std::fread(buf.data(), 1, buf.size(), f);
    // fread gives 0 both at the end and on an error; ferror below tells them apart, so a partly
    // read file yields no key.
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), got);
    size += got;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    if (error) *error = path + ": read error";
    return std::nullopt;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static const char* hex = "0123456789abcdef";
  std::string key;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 32 bytes make 64
  // characters.
  for (unsigned char c : digest) {
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  return key + ":" + std::to_string(size);
}

std::string defaultStemCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::string base;
  // A variable that is set but empty counts as unset, here and for HOME; with neither, the base is
  // /tmp/.cache.
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.cache";
  }
  return base + "/velqa/" + SEP_CACHE_STORE;
}

// ---- the cache ----

namespace {

// An entry is MAGIC, the stem count and the rate (4 bytes each), the frame count (8), a 16-byte
// name per stem, two blocks of float samples per stem, and TAIL. get() and put() must agree on
// this layout; if it changes, MAGIC must change too, so that older entries read as misses.
constexpr char MAGIC[8] = {'V', 'Q', 'S', 'T', 'E', 'M', 'S', '1'};
constexpr char TAIL[4] = {'E', 'N', 'D', '.'};
constexpr const char* ENTRY_SUFFIX = ".stems";

// Writes the value's own bytes, so its type sets the width in the file: put() casts to the
// fixed-width types that get() reads back.
template <typename T>
void writeValue(std::ostream& o, T v) {
  o.write(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
bool readValue(std::istream& i, T& v) {
  return static_cast<bool>(i.read(reinterpret_cast<char*>(&v), sizeof v));
}

}  // namespace

// "ab12:500" is stored as "ab12-500.stems". keys() turns the last dash back into a colon, which
// restores a key from stemCacheKey() because that holds one colon and no dash.
std::string StemCache::pathOf(const std::string& key) const {
  std::string name = key;
  std::replace(name.begin(), name.end(), ':', '-');
  return dir_ + "/" + name + ENTRY_SUFFIX;
}

std::optional<SeparatedStems> StemCache::get(const std::string& key) {
  const std::string path = pathOf(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char magic[8];
  uint32_t count = 0, rate = 0;
  uint64_t frames = 0;
  if (!in.read(magic, 8) || std::memcmp(magic, MAGIC, 8) != 0) return std::nullopt;
  if (!readValue(in, count) || !readValue(in, rate) || !readValue(in, frames)) return std::nullopt;
  // A sane header only: at most eight stems of at most six hours.
  if (count == 0 || count > 8 || rate == 0 || frames > uint64_t{6} * 3600 * 192000)
    return std::nullopt;
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // The exact size the header implies: 2 stems of 1000 frames make 24 + 32 + 16000 + 4 = 16060
  // bytes. It is compared before any sample vector is sized, so a damaged frame count cannot cause
  // a huge allocation; the limits above keep the product within 64 bits.
  const uint64_t expect = 8 + 4 + 4 + 8 + count * 16ull + count * 2ull * frames * 4 + 4;
  if (ec || size != expect) return std::nullopt;
  SeparatedStems out;
  out.sampleRate = static_cast<int>(rate);
  for (uint32_t s = 0; s < count; ++s) {
    char id[16];
    if (!in.read(id, 16)) return std::nullopt;
    // A name that fills all 16 bytes has no terminator, hence strnlen.
    out.ids.emplace_back(id, strnlen(id, 16));
  }
  for (uint32_t s = 0; s < count; ++s) {
    std::array<std::vector<float>, 2> ch;
    for (auto& c : ch) {
      c.resize(frames);
      if (!in.read(reinterpret_cast<char*>(c.data()), static_cast<std::streamsize>(frames * 4)))
        return std::nullopt;
    }
    out.channels.push_back(std::move(ch));
  }
  char tail[4];
  if (!in.read(tail, 4) || std::memcmp(tail, TAIL, 4) != 0) return std::nullopt;
  // Used now: the least recently used goes first.
  fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  // ec is not looked at: a hit stands even when its time could not be refreshed.
  return out;
}

bool StemCache::put(const std::string& key, const SeparatedStems& stems) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const std::string path = pathOf(key);
  std::random_device rd;
  // The process id and a random number keep two writers of one key on separate files. The name
  // does not end in ENTRY_SUFFIX, so keys() passes over it, and it sits in the entry's own folder,
  // so the rename stays within one file system.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
  bool ok = false;
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (o) {
      o.write(MAGIC, 8);
      const uint64_t frames = stems.frames();
      writeValue(o, static_cast<uint32_t>(stems.ids.size()));
      writeValue(o, static_cast<uint32_t>(stems.sampleRate));
      writeValue(o, frames);
      for (const auto& id : stems.ids) {
        char name[16] = {};
        std::memcpy(name, id.data(), std::min<size_t>(16, id.size()));
        o.write(name, 16);
      }
      for (const auto& ch : stems.channels) {
        for (const auto& c : ch) {
          std::vector<float> v(c.begin(), c.end());
          // Each channel is padded or cut to `frames` samples, because get() accepts only the size
          // the header implies.
          v.resize(frames, 0.0f);
          o.write(reinterpret_cast<const char*>(v.data()),
                  static_cast<std::streamsize>(frames * 4));
        }
      }
      o.write(TAIL, 4);
      // Flushed before the state is read, so that an error held back by buffering, such as a full
      // disk, still counts.
      o.flush();
      ok = static_cast<bool>(o);
    }
  }
  // The data reaches the disk before the name does.
  if (ok) {
    // An ofstream gives no descriptor, so the file is opened again; fsync acts on the file's data
    // whichever descriptor names it.
    if (std::FILE* f = std::fopen(tmp.c_str(), "rb")) {
      ok = ::fsync(fileno(f)) == 0;
      std::fclose(f);
    }
  }
  // The rename replaces an earlier entry of this key in one step, so a reader finds either the old
  // set or the new one.
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  const std::vector<std::string> all = keys();
  // The list runs from newest to oldest: with 3 sets kept and 5 stored, indexes 3 and 4 are
  // deleted.
  for (size_t i = KEEP_STEM_SETS; i < all.size(); ++i) fs::remove(pathOf(all[i]), ec);
  return true;
}

std::vector<std::string> StemCache::keys() const {
  std::vector<std::pair<fs::file_time_type, std::string>> entries;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty range, so the result is an empty
  // list.
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    const std::string suffix = ENTRY_SUFFIX;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string key = name.substr(0, name.size() - suffix.size());
    const size_t dash = key.rfind('-');
    if (dash != std::string::npos) key[dash] = ':';
    entries.emplace_back(e.last_write_time(ec), std::move(key));
  }
  // Equal times are ordered by key, so the order does not depend on how the folder is listed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

// ---- resampling ----

void resampleStereo(std::vector<float>& l, std::vector<float>& r, double fromRate, double toRate) {
  if (fromRate == toRate || l.empty() || fromRate <= 0 || toRate <= 0) return;
  const double ratio = toRate / fromRate;
  // The length of l sets the frame count, so r must be at least as long.
  const size_t frames = l.size();
  std::vector<float> in(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    in[2 * i] = l[i];
    in[2 * i + 1] = r[i];
  }
  // Room for the rounded-up length and 16 frames to spare: 1000 frames from 24000 to 48000 Hz get
  // 2016.
  const size_t outFrames = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 16;
  std::vector<float> out(outFrames * 2);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = static_cast<long>(frames);
  d.data_out = out.data();
  d.output_frames = static_cast<long>(outFrames);
  d.src_ratio = ratio;
  if (src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 2) != 0) return;
  // The converter reports how many frames it really made; the channels take that length, not the
  // estimate.
  const size_t got = static_cast<size_t>(d.output_frames_gen);
  l.resize(got);
  r.resize(got);
  for (size_t i = 0; i < got; ++i) {
    l[i] = out[2 * i];
    r[i] = out[2 * i + 1];
  }
}

// ---- separateFile ----

namespace {

size_t availableMemory() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for what it cannot tell; 1 GiB is assumed then.
  if (pages <= 0 || page <= 0) return size_t{1} << 30;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

}  // namespace

std::optional<SeparatedStems> separateFile(
    const std::string& path, const std::function<void(double, const std::string&)>& onProgress,
    const SeparateFileOptions& options, std::string* error) {
  const auto report = [&](double pct, const std::string& phase) {
    if (onProgress) onProgress(pct, phase);
  };
  const auto fail = [&](const std::string& why) -> std::optional<SeparatedStems> {
    if (error) *error = why;
    return std::nullopt;
  };
  report(0, "starting");
  std::optional<std::string> key;
  if (!options.cacheDir.empty()) {
    // No error is asked for here: a file that cannot be hashed merely goes uncached, and decoding
    // gives its own reason if it fails too.
    key = stemCacheKey(path);
    if (key) {
      StemCache cache(options.cacheDir);
      if (auto hit = cache.get(*key)) {
        report(100, "cached");
        return hit;
      }
    }
  }
  // Built once, when a call first gets this far, and shared by later calls.
  static const analysis::SpectralSeparator builtIn;
  const analysis::Separator& separator = options.separator ? *options.separator : builtIn;

  report(25, "decoding");
  std::string why;
  auto decoded = platform::audio::decodeFile(path, &why);
  if (!decoded) return fail(why);
  const size_t frames = static_cast<size_t>(decoded->frames);
  const size_t ch = static_cast<size_t>(std::max(1, decoded->channels));
  const double rate = decoded->sampleRate;
  std::vector<float> l(frames), r(frames);
  for (size_t i = 0; i < frames; ++i) {
    // With 6 channels, frame 2 reads samples 12 and 13; the other four are ignored.
    l[i] = decoded->interleaved[i * ch];
    r[i] = ch > 1 ? decoded->interleaved[i * ch + 1] : l[i];  // mono on both channels
  }
  // Frees the decoded samples before resampling allocates its own interleaved copies, which lowers
  // the peak memory.
  decoded.reset();
  resampleStereo(l, r, rate, analysis::MODEL_RATE);
  // Decoding and resampling do not look at the flag, so a stop during either takes effect here;
  // the pipeline gets the flag itself.
  if (options.stop && options.stop->load()) return fail("stopped");

  report(28, "separating");
  analysis::PipelineOptions po;
  po.processors = options.processors ? options.processors : std::thread::hardware_concurrency();
  // Measured with l and r already held and the decoded samples freed.
  po.memoryBudget = options.memoryBudget ? options.memoryBudget : availableMemory() / 4;
  po.onProgress = report;
  po.stop = options.stop;
  auto stems = analysis::separateSignal(l, r, analysis::MODEL_RATE, separator, po, &why);
  if (!stems) return fail(why);
  // The key is set only when a cache folder was given and the file could be hashed.
  if (key) {
    report(99, "caching");
    // A cache that cannot be written (a full disk) does not fail the separation.
    StemCache(options.cacheDir).put(*key, *stems);
  }
  report(100, "done");
  return stems;
}

}  // namespace velqa::runtime

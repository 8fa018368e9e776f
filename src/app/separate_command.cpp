/*
 * Runs one separation from start to finish: makes the output folder, gives the file to
 * runtime::separateFile with a progress callback, then writes the returned stems through
 * libsndfile. A failure in any of these steps prints its reason and returns 1, leaving the stems
 * already written on disk.
 */
#include "app/separate_command.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/audio/stem_separation.h"

namespace velqa::app {

namespace {

constexpr const char* TAG = "velqa separate: ";
constexpr int BAR_WIDTH = 30;

// One stem as a 32-bit float stereo WAV; false with the reason.
bool writeStem(const std::string& path, const std::vector<float>& l, const std::vector<float>& r,
               int rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed open leaves no handle to ask, so the reason is read with a null one.
  if (!f) {
    *error = sf_strerror(nullptr);
    return false;
  }
  std::vector<float> frames(l.size() * 2);
  for (size_t i = 0; i < l.size(); ++i) {
    frames[2 * i] = l[i];
    frames[2 * i + 1] = r[i];
  }
  const sf_count_t n = static_cast<sf_count_t>(l.size());
  const bool ok = sf_writef_float(f, frames.data(), n) == n;
  // The text has to be fetched before sf_close, which frees the handle.
  if (!ok) *error = sf_strerror(f);
  sf_close(f);
  return ok;
}

}  // namespace

int runSeparate(const SeparateOptions& o, std::ostream& err) {
  std::error_code ec;
  std::filesystem::create_directories(o.outDir, ec);
  if (ec) {
    err << TAG << "cannot make " << o.outDir << ": " << ec.message() << "\n";
    return 1;
  }
  runtime::SeparateFileOptions so;
  if (o.cache) so.cacheDir = runtime::defaultStemCacheDir();
  analysis::SpectralSeparator separator;
  // Only a pointer is stored, so the separator must live until separateFile returns.
  so.separator = &separator;
  err << runtime::SEP_SEPARATOR << " " << separator.name() << "\n";
  // A bar redrawn in place: [#####.....]  42 % separating 1/2
  const auto bar = [&](double pct, const std::string& phase) {
    // 42 % gives 12.6, cut to 12 of 30 cells. The clamp keeps both string lengths below from going
    // negative.
    const int filled = std::clamp(static_cast<int>(pct / 100 * BAR_WIDTH), 0, BAR_WIDTH);
    // The escape at the end erases what a longer phase text left behind.
    err << "\r[" << std::string(static_cast<size_t>(filled), '#')
        << std::string(static_cast<size_t>(BAR_WIDTH - filled), '.') << "] "
        << static_cast<int>(pct) << " % " << phase << "\033[K" << std::flush;
  };
  std::string why;
  auto stems = runtime::separateFile(o.file, bar, so, &why);
  err << "\n";
  if (!stems) {
    err << TAG << why << "\n";
    return 1;
  }
  // Written in the order people look for them.
  for (const char* id : {"drums", "bass", "vocals", "other"}) {
    const auto it = std::find(stems->ids.begin(), stems->ids.end(), id);
    // A stem the separator did not return is skipped, not treated as an error.
    if (it == stems->ids.end()) continue;
    const auto& ch = stems->channels[static_cast<size_t>(it - stems->ids.begin())];
    const std::string path =
        (std::filesystem::path(o.outDir) / (std::string(id) + ".wav")).string();
    if (!writeStem(path, ch[0], ch[1], stems->sampleRate, &why)) {
      err << TAG << "cannot write " << path << ": " << why << "\n";
      return 1;
    }
    err << TAG << "wrote " << path << "\n";
  }
  return 0;
}

}  // namespace velqa::app

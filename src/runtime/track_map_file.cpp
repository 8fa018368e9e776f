/*
 * Stores track maps as JSON files and finds the one that belongs to an audio file. Loading goes
 * from the derived path through a size check and validation to a comparison with the audio's
 * duration, and a map that fails a step is dropped with a reason. Writing goes to a temporary
 * neighbour first, so a failed write leaves an existing map as it was.
 */
#include "runtime/track_map_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velqa::runtime {

std::string trackMapPathBeside(const std::string& audioPath) {
  // The suffix follows the full file name, extension included, so song.flac and song.mp3 have
  // separate maps.
  return audioPath + TRACK_MAP_SUFFIX;
}

analysis::TrackMapResult readTrackMapFile(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {std::nullopt, "cannot read: " + ec.message()};
  // The size is checked before the contents are loaded into memory. A file of exactly 16 MiB still
  // passes.
  if (size > TRACK_MAP_MAX_BYTES) return {std::nullopt, "too large"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, std::string("cannot read: ") + std::strerror(errno)};
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return analysis::validateTrackMap(text);
}

bool writeTrackMapFile(const std::string& path, const analysis::TrackMap& map, std::string* error) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << analysis::trackMapToJson(map) << "\n";
    // Flushing here brings buffered write errors into the stream's state, where the next check
    // sees them.
    out.flush();
    if (!out) {
      if (error) *error = std::string("cannot write ") + tmp + ": " + std::strerror(errno);
      std::remove(tmp.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error) *error = "cannot write " + path + ": " + ec.message();
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<analysis::TrackMap> loadTrackMapBeside(
    const std::string& audioPath, double audioDurationSec,
    const std::function<void(const std::string&)>& log) {
  const std::string path = trackMapPathBeside(audioPath);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const auto say = [&](const std::string& line) {
    if (log) log("[velqa] track map " + path + ": " + line);
  };
  analysis::TrackMapResult r = readTrackMapFile(path);
  if (!r.ok()) {
    say(r.reason + "; ignored");
    return std::nullopt;
  }
  if (!analysis::mapMatchesDuration(*r.map, audioDurationSec)) {
    char why[96];
    std::snprintf(why, sizeof why, "made for %.1f s of audio, the file has %.1f s; ignored",
                  r.map->durationSec, audioDurationSec);
    say(why);
    return std::nullopt;
  }
  // The message reads the map, so it must come before the map is moved out.
  say(r.map->grid ? "loaded, " + std::to_string(r.map->grid->beats.size()) + " beats"
                  : std::string("loaded, without a beat grid"));
  return std::move(r.map);
}

}  // namespace velqa::runtime

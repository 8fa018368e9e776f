// Track maps as files: reading and writing them, the map that belongs beside an audio file
// ("song.flac" → "song.flac.map.json"), and the feed by which a file player hands its map and
// playback position to the frame loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/analysis/track_map.h"

namespace velqa::runtime {

// Map files larger than this are refused unread (a map of a long song is well under 1 MB).
inline constexpr std::uintmax_t TRACK_MAP_MAX_BYTES = 16u << 20;
inline constexpr const char* TRACK_MAP_SUFFIX = ".map.json";

std::string trackMapPathBeside(const std::string& audioPath);

// The validated map of a file; not ok with a reason when it cannot be read or does not
// validate.
analysis::TrackMapResult readTrackMapFile(const std::string& path);
// Writes the map through a temporary file renamed into place. False with an error text.
bool writeTrackMapFile(const std::string& path, const analysis::TrackMap& map, std::string* error);

// The map beside an audio file of the given duration, when one exists, validates and fits the
// duration. Every outcome but "none there" is reported through `log` (one line, "[velqa]").
std::optional<analysis::TrackMap> loadTrackMapBeside(
    const std::string& audioPath, double audioDurationSec,
    const std::function<void(const std::string&)>& log);

// What a playing file tells the frame loop each refresh: its map (a new generation whenever
// the map or the file changes; the pointer stays valid until then) and its playback position
// while it feeds the analyser.
struct MapFeed {
  std::uint64_t generation = 0;
  const analysis::TrackMap* map = nullptr;
  double durationSec = 0;
  std::optional<double> positionSec;  // none while no file feeds the analyser
  bool playing = false;
};

}  // namespace velqa::runtime

/*
 * Builds the track map of audio already decoded to two channels and writes it to a file. Progress,
 * errors and the closing summary all go to the caller's error stream, which leaves standard output
 * free for the command's JSON.
 */
#include "app/analyze_map.h"

#include <cmath>
#include <ostream>

#include "engine/analysis/map_maker.h"
#include "runtime/track_map_file.h"

namespace velqa::app {

namespace {
constexpr const char* TAG = "velqa analyze: ";
}

int writeAnalyzedMap(std::span<const float> left, std::span<const float> right, double sampleRate,
                     const std::string& path, std::ostream& err) {
  analysis::BuildTrackMapOptions o;
  // Starts below zero so that the first report, "map 0%", is shown too.
  int shownTenth = -1;
  o.onProgress = [&](double fraction) {
    // 0.37 gives tenth 3, shown as "30%"; further calls within the same tenth stay silent.
    const int tenth = static_cast<int>(std::floor(fraction * 10));
    if (tenth <= shownTenth) return;
    shownTenth = tenth;
    err << TAG << "map " << tenth * 10 << "%\n";
  };
  const auto map = analysis::buildTrackMap(left, right, sampleRate, o);
  // No map means the audio was too short; nothing has been written to `path` by then.
  if (!map) {
    err << TAG << "no track map: the audio is shorter than " << analysis::MAP_MIN_AUDIO_SEC
        << " s\n";
    return 1;
  }
  std::string error;
  if (!runtime::writeTrackMapFile(path, *map, &error)) {
    err << TAG << error << "\n";
    return 1;
  }
  err << TAG << "map written to " << path << " ("
      << (map->grid ? std::to_string(map->grid->beats.size()) + " beats, " + map->grid->gridClass
                    : std::string("no beat grid"))
      << ")\n";
  return 0;
}

}  // namespace velqa::app

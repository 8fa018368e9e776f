/*
 * Builds the neutral records handed out while nothing is playing or attached, and tests stem ids
 * by exact, case-sensitive comparison with the fixed list.
 */
#include "engine/analysis/frame.h"

#include <algorithm>

namespace velqa::analysis {

bool isStemId(const std::string& id) {
  return std::any_of(STEM_IDS.begin(), STEM_IDS.end(), [&](const char* s) { return id == s; });
}

MusicalFrame silentFrame(double timeSec, std::optional<BeatGridState> beat) {
  MusicalFrame f;
  f.timeSec = timeSec;
  f.cal = SILENT_CAL;
  f.beat = beat;
  return f;
}

AudioFrame emptyAudioFrame(double timeSec) {
  AudioFrame f;
  f.timeSec = timeSec;
  return f;
}

}  // namespace velqa::analysis

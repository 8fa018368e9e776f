// The map maker: replays a whole decoded track through the live pipeline (spectrum simulators,
// a default musical analyzer with its beat grid, a section tracker) at 60 frames per second,
// records what the live system saw, and derives a clean beat grid from it: a constant-tempo
// lattice when the track keeps time, else the confident live beats back-filled to the start.
// A student network, when given, supplies the beat evidence instead.
//
// Sections: options and records, the grid derivation (exposed for tests), the maker.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/analysis/student_net.h"
#include "engine/analysis/track_map.h"

namespace velqa::analysis {

inline constexpr const char* MAP_SOURCE = "mapmaker/2";
inline constexpr const char* MAP_SOURCE_STUDENT = "mapmaker/3-student";
inline constexpr double MAP_MIN_AUDIO_SEC = 5;

struct BuildTrackMapOptions {
  std::optional<std::string> source;  // default MAP_SOURCE (MAP_SOURCE_STUDENT with a network)
  std::optional<TrackIdentity> identity;
  const StudentModel* student = nullptr;      // used only with STUDENT_BANDS bands
  std::function<void(double)> onProgress;     // about once per second of audio, finally 1
  const std::atomic<bool>* cancel = nullptr;  // set: stop and yield none
};

// What the replay recorded; the grid derivation's input.
struct TimedConfidence {
  double t = 0, conf = 0;
};
struct MapRecords {
  std::vector<TimedConfidence> beats, downbeats;
  std::vector<TimedConfidence> confPerSecond;
  std::vector<double> tempo;  // BPM, at most one a second while locked
  double lockTime = -1;
  double durationSec = 0;
  // When the aggregate onsets sounded (sorted); empty when unknown. A beat of a grid that
  // coasts on after the music changed tempo has none near it.
  std::vector<double> onsets;
  std::vector<double> onsetFlux;  // how hard each onset hit
};

namespace mapmaker {
inline constexpr double FPS = 60;
inline constexpr double CONF_KEEP = 0.35;
inline constexpr double CLASS_CV = 0.15;
inline constexpr double WIN_SEC = 10;
inline constexpr double EXC_TOL = 0.15;
inline constexpr double INL_TOL = 0.25;
inline constexpr double GATE_SUM = 1.4;
inline constexpr double GATE_FLOOR = 0.6;
inline constexpr double POP_FLOOR = 0.65;
inline constexpr double TIGHT_COVER = 0.9;
inline constexpr double TIGHT_POP = 0.85;
inline constexpr double TIGHT_JIT = 0.035;
inline constexpr double VOTE_MIN = 0.5;
}  // namespace mapmaker

// The grid from the records; none when they hold no usable tempo.
std::optional<TrackMapGrid> deriveGrid(const MapRecords& records);

// The student's records from its activations (frame length in seconds), with the live
// downbeats used when enough of them are confident.
MapRecords studentRecords(const StudentActivations& act, double frameSec, double durationSec,
                          const std::vector<TimedConfidence>& liveDownbeats);

// Analyses a whole track (the shorter channel counts). None when the rate is not a positive
// number, the audio is shorter than MAP_MIN_AUDIO_SEC, the run was cancelled, or the result
// does not validate.
std::optional<TrackMap> buildTrackMap(std::span<const float> left, std::span<const float> right,
                                      double sampleRate, const BuildTrackMapOptions& options = {});

}  // namespace velqa::analysis

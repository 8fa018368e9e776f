// Track maps: an offline analysis of a whole track (beats, downbeats, sections, a coarse energy
// curve) that lets the picture anticipate what live analysis can only react to.
//
// Sections: the map records, validation of outside JSON and writing, the lookups.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velqa::analysis {

inline constexpr int TRACK_MAP_VERSION = 1;
// A map fits audio whose duration differs by at most this.
inline constexpr double MAP_DURATION_TOLERANCE_SEC = 2;
// Downbeats must lie this close to a beat.
inline constexpr double DOWNBEAT_MATCH_SEC = 0.002;

// How closely the track keeps a constant tempo.
inline constexpr const char* GRID_CLASSES[] = {"tight", "steady", "loose", "rubato"};

struct TrackIdentity {
  std::optional<std::string> title, artist, isrc, audioSha256;
};

struct TrackMapGrid {
  double bpm = 0;
  std::string gridClass;  // "class" in JSON
  std::vector<double> beats;
  std::optional<std::vector<double>> downbeats;
};

struct TrackMapSection {
  double t = 0;
  std::optional<std::string> kind;
};

struct TrackMapEnergy {
  double rateHz = 1;
  std::vector<double> v;  // 0..100
};

struct TrackMap {
  int v = TRACK_MAP_VERSION;
  double durationSec = 0;
  std::optional<std::string> source;
  std::optional<TrackIdentity> identity;
  std::optional<TrackMapGrid> grid;
  std::optional<std::vector<TrackMapSection>> sections;
  std::optional<TrackMapEnergy> energy;
};

// Ok with the map, or not ok with the reason.
struct TrackMapResult {
  std::optional<TrackMap> map;
  std::string reason;
  bool ok() const { return map.has_value(); }
};

// Validates a map given as JSON text. Text that does not parse, like any value that is not an
// object, is "not an object"; the other reasons are checked in the map's own order.
TrackMapResult validateTrackMap(std::string_view json);
// Validates a map record built in memory (the map maker's output) by writing and re-reading it.
TrackMapResult validateTrackMap(const TrackMap& map);
// The map as JSON text (members in the format's order).
std::string trackMapToJson(const TrackMap& map, int indent = -1);

bool mapMatchesDuration(const TrackMap& map, double durationSec);

// --- Lookups ---

// Index of the last time <= t (binary search); -1 for an empty list or t before the first.
long indexAtOrBefore(std::span<const double> times, double t);
// The time after indexAtOrBefore(times, t), if any.
std::optional<double> nextAfter(std::span<const double> times, double t);

struct PhaseAt {
  long index = 0;
  double phase = 0;   // 0..1 through the interval
  double length = 0;  // the interval's length in seconds
};
// The interval holding t; none before the first time, at or after the last, or in a
// zero-length interval.
std::optional<PhaseAt> phaseAt(std::span<const double> times, double t);

struct SectionAt {
  long index = 0;
  TrackMapSection section;
  std::optional<double> nextIn;  // seconds to the next section; absent for the last
};
std::optional<SectionAt> sectionAt(const TrackMap& map, double t);

// The energy curve's value at t, clamped to its first and last values.
std::optional<double> energyAt(const TrackMap& map, double t);

}  // namespace velqa::analysis

// The map follower: aligns a loaded track map with the playback position, earns it trust from
// live evidence (bass onsets on the map's beats, a live tempo that agrees with the map's) and,
// once trusted, supplies the frame's beat state from the map.
#pragma once

#include <limits>
#include <optional>
#include <string_view>

#include "engine/analysis/frame.h"
#include "engine/analysis/track_map.h"

namespace velqa::analysis {

inline constexpr double TRUST_START = 0.4;
inline constexpr double TRUST_FLOOR = 0.6;  // the map starts driving at this trust
inline constexpr double TRUST_EXIT = 0.5;   // and stops below this
inline constexpr double TRUST_ONSET_RATE = 0.12;
inline constexpr double TRUST_AGREE_RATE = 0.004;
inline constexpr double TRUST_GRID_VETO_RATE = 0.05;
inline constexpr double EVIDENCE_BASS = 0.35;  // only onsets with this bass fraction vote
inline constexpr double ONSET_TOL = 0.22;      // fraction of a beat that counts as a hit
inline constexpr double GRID_DISAGREE = 0.12;  // relative tempo difference that disagrees
inline constexpr double SEEK_JUMP_SEC = 0.75;
inline constexpr double ENERGY_LOOKAHEAD_SEC = 4;
inline constexpr double LIVE_VOUCH_CONF = 0.5;  // live confidence needed for the tempo check
// How long a live grid may take to follow a tempo change of the map: its tempo agrees when it
// matches the map's tempo at any whole second of this span back.
inline constexpr double LIVE_TEMPO_LAG_SEC = 4;

// The ceiling of the confidence a map grid of this class may claim (0.3 for an unknown class).
double classConfidenceCap(std::string_view gridClass);

struct FollowerUpdate {
  MapReading reading;
  std::optional<BeatGridState> beat;  // while driving
};

class MapFollower {
 public:
  // Loads a map (or unloads with none). A map whose duration contradicts the given audio
  // duration is refused — beats from a different cut are worse than none — leaving the
  // follower map-less. Returns whether a map is loaded.
  bool setMap(std::optional<TrackMap> map, std::optional<double> audioDurationSec = std::nullopt);
  bool active() const { return map_.has_value(); }
  const std::optional<TrackMap>& map() const { return map_; }
  double trust() const { return trust_; }
  bool driving() const { return driving_; }

  // `position`: seconds into the track (possibly extrapolated); `wallSec`: the analyser clock,
  // only used to detect seeks; `onset`/`bass`: this frame's aggregate onset and bass fraction;
  // `liveActive`: the live grid is onset-supported now; `confirmedSec`: the position the host
  // last reported (NaN: the position itself). Mapped beats fire only on confirmed positions.
  FollowerUpdate update(double positionSec, double wallSec, bool onset, double bass,
                        bool liveActive, const std::optional<BeatGridState>& liveBeat,
                        double confirmedSec = std::numeric_limits<double>::quiet_NaN());

 private:
  void forgetIndices() {
    primed_ = false;
    lastBeat_ = lastBar_ = -1;
    votedLine_ = missLine_ = -1;
  }

  std::optional<TrackMap> map_;
  double trust_ = 0;
  bool driving_ = false;
  bool primed_ = false;  // the indices below have been taken since the load or the last seek
  long lastBeat_ = -1, lastBar_ = -1;
  // The last map beat that took a bass vote, and the one waiting to count a miss (-1: none).
  long votedLine_ = -1, missLine_ = -1;
  double lastPos_ = -1, lastClock_ = -1;
};

}  // namespace velqa::analysis

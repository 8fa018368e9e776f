#include "engine/analysis/map_follower.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::analysis {

double classConfidenceCap(std::string_view gridClass) {
  if (gridClass == "tight") return 0.95;
  if (gridClass == "steady") return 0.9;
  if (gridClass == "loose") return 0.6;
  return 0.3;  // "rubato" and anything unknown
}

namespace {

// livePeriod / mapPeriod folded into 0.75..1.5 by halving and doubling.
double foldedRatio(double livePeriod, double mapPeriod) {
  double r = livePeriod / mapPeriod;
  for (int k = 0; k < 64 && r < 0.75; ++k) r *= 2;
  for (int k = 0; k < 64 && r >= 1.5; ++k) r /= 2;
  return r;
}

}  // namespace

bool MapFollower::setMap(std::optional<TrackMap> map, std::optional<double> audioDurationSec) {
  if (map && audioDurationSec && !mapMatchesDuration(*map, *audioDurationSec)) map.reset();
  map_ = std::move(map);
  trust_ = map_ ? TRUST_START : 0;
  driving_ = false;
  forgetIndices();
  lastPos_ = lastClock_ = -1;
  return map_.has_value();
}

FollowerUpdate MapFollower::update(double pos, double wallSec, bool onset, double bass,
                                   bool liveActive, const std::optional<BeatGridState>& liveBeat,
                                   double confirmedSec) {
  FollowerUpdate out;
  if (!map_ || !std::isfinite(pos) || pos < 0) return out;
  const TrackMap& m = *map_;

  // A position that moved differently from the clock is a seek: the beat and bar indices
  // start over, so the jump itself never fires a mapped beat.
  if (lastPos_ >= 0 && lastClock_ >= 0 && std::isfinite(wallSec) &&
      std::abs((pos - lastPos_) - (wallSec - lastClock_)) > SEEK_JUMP_SEC) {
    forgetIndices();
  }
  lastPos_ = pos;
  if (std::isfinite(wallSec)) lastClock_ = wallSec;

  const std::vector<double> noTimes;
  const std::vector<double>& beats = m.grid ? m.grid->beats : noTimes;
  const std::optional<PhaseAt> beat = phaseAt(beats, pos);

  if (beat) {
    // Each map beat takes one vote, from the bass onsets nearest to it: a hit counts at once, a
    // miss only once the position has passed the half beat after it without a hit. A
    // sustained bass note ripples with off-beat onsets, and a bass figure plays between the
    // beats; every such onset voting would pull a right map down as often as the note on the
    // beat lifts it.
    const long line = beat->phase < 0.5 ? beat->index : beat->index + 1;
    if (missLine_ >= 0 && line > missLine_) {
      trust_ -= trust_ * TRUST_ONSET_RATE;
      votedLine_ = missLine_;
      missLine_ = -1;
    }
    if (onset && bass >= EVIDENCE_BASS && line != votedLine_) {
      if (std::min(beat->phase, 1 - beat->phase) <= ONSET_TOL) {
        trust_ += (1 - trust_) * TRUST_ONSET_RATE;
        votedLine_ = line;
        missLine_ = -1;
      } else {
        missLine_ = line;
      }
    }
    if (liveActive && liveBeat && liveBeat->confidence >= LIVE_VOUCH_CONF && liveBeat->bpm > 0) {
      const double livePeriod = 60 / liveBeat->bpm;
      if (std::isfinite(livePeriod) && livePeriod >= 0.05 && livePeriod <= 5) {
        // Half or double the map's tempo is the same music counted another way. A live grid
        // takes a few seconds to follow a change of tempo, so the map's tempo of the last
        // LIVE_TEMPO_LAG_SEC counts as well as its tempo now: where the map changes tempo, a
        // live grid still on the old one must not veto it.
        double r = foldedRatio(livePeriod, beat->length);
        for (double back = 1; back <= LIVE_TEMPO_LAG_SEC && std::abs(r - 1) > GRID_DISAGREE;
             back += 1) {
          if (const auto past = phaseAt(beats, pos - back)) {
            const double rPast = foldedRatio(livePeriod, past->length);
            if (std::abs(rPast - 1) < std::abs(r - 1)) r = rPast;
          }
        }
        if (std::abs(r - 1) > GRID_DISAGREE) {
          trust_ -= trust_ * TRUST_GRID_VETO_RATE;
        } else {
          trust_ += (1 - trust_) * TRUST_AGREE_RATE;
        }
      }
    }
  }
  trust_ = clamp01(trust_);
  if (driving_ && trust_ < TRUST_EXIT) driving_ = false;
  if (!driving_ && trust_ >= TRUST_FLOOR) driving_ = true;

  MapReading& r = out.reading;
  r.trust = trust_;
  r.driving = false;
  const std::vector<double>& downs = m.grid && m.grid->downbeats ? *m.grid->downbeats : noTimes;
  if (const auto nd = nextAfter(downs, pos)) r.nextDownbeatIn = *nd - pos;
  if (m.sections) {
    const auto& list = *m.sections;
    const auto it = std::upper_bound(list.begin(), list.end(), pos,
                                     [](double x, const TrackMapSection& s) { return x < s.t; });
    if (it != list.end()) r.nextSection = NextSection{it->t - pos, it->kind.value_or("unknown")};
  }
  r.energyAhead = energyAt(m, pos + ENERGY_LOOKAHEAD_SEC);

  const std::optional<PhaseAt> bar = phaseAt(downs, pos);
  if (!beat || downs.size() < 2 || !bar) return out;

  // Crossings count on the confirmed position only, and the remembered indices only move up:
  // an extrapolated position never fires a beat the host has not reached.
  const double c = std::isfinite(confirmedSec) ? std::min(pos, confirmedSec) : pos;
  const long beatIdx = indexAtOrBefore(beats, c), barIdx = indexAtOrBefore(downs, c);
  const bool onBeat = primed_ && beatIdx > lastBeat_;
  const bool onDownbeat = primed_ && barIdx > lastBar_;
  if (!primed_) {
    lastBeat_ = beatIdx;
    lastBar_ = barIdx;
    primed_ = true;
  } else {
    lastBeat_ = std::max(lastBeat_, beatIdx);
    lastBar_ = std::max(lastBar_, barIdx);
  }

  if (!driving_) return out;
  r.driving = true;
  BeatGridState b;
  b.bpm = 60 / beat->length;
  b.confidence = clamp01(classConfidenceCap(m.grid->gridClass) * trust_);
  b.beatPhase = beat->phase;
  b.barPhase = bar->phase;
  b.onBeat = onBeat;
  b.onDownbeat = onDownbeat;
  b.barIndex = static_cast<int>(bar->index);
  out.beat = b;
  return out;
}

}  // namespace velqa::analysis

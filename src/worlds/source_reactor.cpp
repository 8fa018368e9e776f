/*
 * Turns the raw source and beat data of each frame into smooth values that worlds can read at any
 * time in the tick. update does all the writing: it fades the old flashes, takes in the frame's
 * sources, then the beat. The const getters only look up the results by source id.
 */
#include "worlds/source_reactor.h"

#include <algorithm>
#include <cmath>

namespace velqa::worlds {

void SourceReactor::update(const analysis::MusicalFrame& frame, double dt) {
  const double decay = std::exp(-dt / FLASH_DECAY_SEC);
  for (auto& [id, f] : flash_) f *= decay;
  seen_.clear();
  // Capped at 1 so that a long tick lands on the new level and does not overshoot; a 0.02 s tick
  // covers a quarter of the gap.
  const double k = std::min(1.0, dt / LEVEL_SMOOTH_SEC);
  if (frame.sources) {
    for (const auto& s : *frame.sources) {
      seen_[s.id] = s;
      double& level = level_[s.id];  // first seen at 0
      level += (s.amp - level) * k;
      if (s.onset) {
        double& f = flash_[s.id];
        // Even a weak onset shows at 0.4, and a new onset cannot dim a brighter flash still
        // fading.
        f = std::max(f, std::max(0.4, s.onsetStrength));
      }
    }
  }
  if (frame.beat) {
    beatConfidence_ = frame.beat->confidence;
    barPhase_ = frame.beat->barPhase;
    beatPhase_ = frame.beat->beatPhase;
    onBeat_ = frame.beat->onBeat;
    onDownbeat_ = frame.beat->onDownbeat;
  } else {
    beatConfidence_ = barPhase_ = beatPhase_ = 0;
    onBeat_ = onDownbeat_ = false;
  }
  // Fade first, strike second, so the tick of a beat reads exactly 1.
  beatPulse_ *= decay;
  downbeatPulse_ *= decay;
  if (onBeat_) beatPulse_ = 1;
  if (onDownbeat_) downbeatPulse_ = 1;
}

double SourceReactor::flash(const std::string& id) const {
  auto it = flash_.find(id);
  return it == flash_.end() ? 0 : it->second;
}

double SourceReactor::amp(const std::string& id) const {
  auto it = level_.find(id);
  return it == level_.end() ? 0 : it->second;
}

double SourceReactor::pan(const std::string& id) const {
  auto it = seen_.find(id);
  return it == seen_.end() ? 0 : it->second.pan;
}

double SourceReactor::brightness(const std::string& id) const {
  auto it = seen_.find(id);
  return it == seen_.end() ? 0.5 : it->second.brightness;
}

double SourceReactor::hue(const std::string& id) const {
  auto it = seen_.find(id);
  return it == seen_.end() ? 0 : it->second.hue;
}

// An estimated source reaches at most 0.85 at full confidence, below a real stem's 1; an unknown
// id gives 0.
double SourceReactor::solidity(const std::string& id) const {
  auto it = seen_.find(id);
  if (it == seen_.end()) return 0;
  if (it->second.provenance == "real-stem") return 1;
  return 0.45 + it->second.confidence * 0.4;
}

bool SourceReactor::active(const std::string& id) const {
  auto it = seen_.find(id);
  return it != seen_.end() && it->second.active;
}

double SourceReactor::maxFlash(std::initializer_list<const char*> ids) const {
  double m = 0;
  for (const char* id : ids) m = std::max(m, flash(id));
  return m;
}

double SourceReactor::low() const {
  return maxFlash({"kick", "bass", "drums"});
}
double SourceReactor::mid() const {
  return maxFlash({"snare", "harmony", "vocals", "guitar", "piano"});
}
double SourceReactor::high() const {
  return maxFlash({"hats", "air"});
}

}  // namespace velqa::worlds

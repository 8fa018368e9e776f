// Per-instrument envelopes from a frame's instrument sources and beat grid: a decaying onset
// flash and a smoothed level per source id, and pulses re-struck on every beat and downbeat.
// A frame without sources or beat yields zeros and defaults, so worlds fall back to their
// voice-driven behaviour.
#pragma once

#include <map>
#include <string>

#include "engine/analysis/frame.h"

namespace velqa::worlds {

class SourceReactor {
 public:
  static constexpr double FLASH_DECAY_SEC = 0.15;
  static constexpr double LEVEL_SMOOTH_SEC = 0.08;

  // Advances every envelope; call once per tick.
  void update(const analysis::MusicalFrame& frame, double dt);

  bool hasSources() const { return !seen_.empty(); }
  double flash(const std::string& id) const;
  double amp(const std::string& id) const;
  double pan(const std::string& id) const;
  double brightness(const std::string& id) const;
  double hue(const std::string& id) const;
  double solidity(const std::string& id) const;
  bool active(const std::string& id) const;
  // Strongest flash among kick, bass and drums / snare, harmony, vocals, guitar and piano /
  // hats and air: the same whether sources come from the band detector or from stems.
  double low() const;
  double mid() const;
  double high() const;
  double beatPulse() const { return beatPulse_; }
  double downbeatPulse() const { return downbeatPulse_; }
  double beatConfidence() const { return beatConfidence_; }
  double beatPhase() const { return beatPhase_; }
  double barPhase() const { return barPhase_; }
  bool onBeat() const { return onBeat_; }
  bool onDownbeat() const { return onDownbeat_; }

 private:
  double maxFlash(std::initializer_list<const char*> ids) const;
  std::map<std::string, double> flash_, level_;
  std::map<std::string, analysis::SourceFrame> seen_;
  double beatPulse_ = 0, downbeatPulse_ = 0;
  double beatConfidence_ = 0, beatPhase_ = 0, barPhase_ = 0;
  bool onBeat_ = false, onDownbeat_ = false;
};

}  // namespace velqa::worlds

// The two envelopes every visual family derives from a frame, written once: the kick pulse
// (the strongest pan event, decaying with 0.12 s) and the voice flashes (an onset strikes its
// voice at its strength, at least 0.4, decaying with 0.15 s).
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/analysis/frame.h"

namespace velqa::visual {

inline constexpr double KICK_PULSE_DECAY_SEC = 0.12;
inline constexpr double VOICE_FLASH_DECAY_SEC = 0.15;
inline constexpr double VOICE_FLASH_MIN = 0.4;

// The strongest pan event of the frame (0 without any).
inline double kickOf(const analysis::MusicalFrame& frame) {
  double kick = 0;
  for (const analysis::PanEvent& e : frame.panEvents) kick = std::max(kick, e.amp);
  return kick;
}

inline double stepKickPulse(double pulse, const analysis::MusicalFrame& frame, double dt) {
  return std::max(kickOf(frame), pulse * std::exp(-dt / KICK_PULSE_DECAY_SEC));
}

// What an onset of voice `v` strikes its flash to (0 without a voice or an onset).
inline double voiceHit(const analysis::Voice* v) {
  return v && v->onset ? std::max(VOICE_FLASH_MIN, v->onsetStrength) : 0.0;
}

// Voice i of the frame, or null when the frame has fewer voices.
inline const analysis::Voice* voiceAt(const analysis::MusicalFrame& frame, size_t i) {
  return i < frame.voices.size() ? &frame.voices[i] : nullptr;
}

// Steps every flash of `flashes` (any container of numbers, one per voice slot).
template <typename Flashes>
void stepVoiceFlashes(Flashes& flashes, const analysis::MusicalFrame& frame, double dt) {
  const double keep = std::exp(-dt / VOICE_FLASH_DECAY_SEC);
  size_t i = 0;
  for (auto& f : flashes) {
    const double decayed = static_cast<double>(f) * keep;
    f = static_cast<std::decay_t<decltype(f)>>(std::max(voiceHit(voiceAt(frame, i)), decayed));
    ++i;
  }
}

}  // namespace velqa::visual

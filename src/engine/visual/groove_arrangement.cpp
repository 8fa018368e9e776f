#include "engine/visual/groove_arrangement.h"

#include <algorithm>
#include <cmath>

namespace velqa::visual {

namespace {

constexpr double BAR_SEC = 4 * 60.0 / GrooveArrangement::BPM;
// Lifts of the energy: the calm (slightly under the groove's base, so the long averages of a
// section tracker settle low), the top of the build, and the drop's leap.
constexpr double CALM = -0.05, BUILD_TOP = 0.2, DROP = 0.5;
constexpr double DROP_BARS = 1, EASE_BARS = 2;
constexpr double PEAK_ARC = 0.95;

double clamp01(double x) {
  return std::clamp(x, 0.0, 1.0);
}

}  // namespace

GrooveArrangement::Shape GrooveArrangement::at(double timeSec) {
  const double bars = std::max(0.0, timeSec) / BAR_SEC + LEAD_IN_BARS;
  double k = std::fmod(bars, CYCLE_BARS);
  if (k < BUILD_BARS) {
    const double u = k / BUILD_BARS;
    return {PEAK_ARC * std::pow(u, 0.7), CALM + (BUILD_TOP - CALM) * u};
  }
  k -= BUILD_BARS;
  if (k < DROP_BARS) return {0, DROP};
  k -= DROP_BARS;
  if (k < EASE_BARS) return {0, DROP + (CALM - DROP) * k / EASE_BARS};
  return {0, CALM};
}

double GrooveArrangement::dropTime(int n) {
  return (BUILD_BARS - LEAD_IN_BARS + static_cast<double>(n) * CYCLE_BARS) * BAR_SEC;
}

void GrooveArrangement::apply(analysis::MusicalFrame& f) {
  const Shape s = at(f.timeSec);
  const double beatPhase = f.beat ? f.beat->beatPhase : 0;
  const double kickEnv = std::pow(1 - beatPhase, 5);
  const double energy = clamp01(0.45 + s.lift + 0.18 * kickEnv);
  // The groove's voices scale with (0.6 + 0.4 energy); they follow the arranged energy.
  const double voiceGain = (0.6 + 0.4 * energy) / (0.6 + 0.4 * f.energy);
  for (analysis::Voice& v : f.voices) {
    const double kick = v.index < 2 ? 0.5 * kickEnv : 0.0;
    v.amp = clamp01((v.amp - kick) * voiceGain + kick);
  }
  f.energy = energy;
  f.buildArc = s.buildArc;
  f.brightness = 0.12 + 0.1 * s.lift;
  f.cal.energy = energy;
  f.cal.brightness = clamp01(0.5 + 0.6 * s.lift);
  f.cal.onsetDensity = clamp01(0.5 + 0.5 * s.lift);
  f.cal.bass = clamp01(0.45 + 0.4 * kickEnv + 0.3 * s.lift);
}

}  // namespace velqa::visual

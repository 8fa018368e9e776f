/*
 * Builds a complete analysis frame from a time value, as if a steady pattern were playing. Events
 * come from comparing this call's beat position with the previous one, which is the only state
 * carried between calls; levels, phases and calibrated values are computed from the time directly.
 * Events are collected first because the voice loop reads them to mark onsets.
 */
#include "engine/visual/synthetic_music.h"

#include <cmath>
#include <optional>

#include "engine/analysis/numeric.h"

namespace velqa::visual {

namespace {

constexpr double PI = 3.14159265358979323846;

// The new line index when a grid line of width `div` beats lies in (prev, beats].
std::optional<long long> crossing(double prev, double beats, double div) {
  const long long a = static_cast<long long>(std::floor(prev / div));
  const long long b = static_cast<long long>(std::floor(beats / div));
  if (b > a) return b;
  return std::nullopt;
}

// The % operator keeps the sign of a, so -3 % 4 is -3; adding m brings it to 1.
long long floorMod(long long a, long long m) {
  return ((a % m) + m) % m;
}

}  // namespace

analysis::MusicalFrame SyntheticMusic::frame(double timeSec) {
  using analysis::PanEvent;
  const double beats = timeSec * BPM / 60.0;
  // On the first call prev equals beats, so no line counts as crossed and the frame has no events.
  const double prev = started_ ? prevBeats_ : beats;
  prevBeats_ = beats;
  started_ = true;

  analysis::MusicalFrame f;
  f.timeSec = timeSec;

  // Pattern events; at most one per line, carrying the newest index.
  const auto beatX = crossing(prev, beats, 1);
  if (beatX) {
    f.panEvents.push_back({0, 0, 0.06, 0.9, 0.25, timeSec});
    if (floorMod(*beatX, 2) == 1) {
      // Odd beats alternate sides: beat 1 gives 0.3 and beat 3 gives -0.3.
      const double pan = floorMod(*beatX, 4) == 1 ? 0.3 : -0.3;
      f.panEvents.push_back({5, pan, 0.35, 0.7, 0.3, timeSec});
    }
  }
  if (const auto e = crossing(prev, beats, 0.5)) {
    f.panEvents.push_back({11, floorMod(*e, 2) == 1 ? 0.65 : -0.65, 0.78, 0.5, 0.15, timeSec});
  }
  if (const auto m = crossing(prev, beats, 0.75)) {
    const double mi = static_cast<double>(*m);
    f.panEvents.push_back(
        {7, 0.4 * std::sin(1.7 * mi), 0.45 + 0.15 * std::sin(0.9 * mi), 0.6, 0.85, timeSec});
  }
  const bool downbeat = crossing(prev, beats, 4).has_value();

  const double beatPhase = beats - std::floor(beats);
  // Falls from 1 on the beat to about 0.03 halfway to the next one.
  const double kickEnv = std::pow(1 - beatPhase, 5);
  const double build = std::sin(2 * PI * timeSec / 24);
  const double energy = clampRange(0.45 + 0.22 * build + 0.18 * kickEnv, 0, 1);

  f.voices.reserve(N_VOICES);
  for (int i = 0; i < N_VOICES; ++i) {
    analysis::Voice v;
    v.index = i;
    v.freq = i / 16.0;
    const double slope = 1 - 0.6 * v.freq;
    const double wobble = 0.5 + 0.5 * std::sin(timeSec * (1.1 + 0.37 * i) + 2.1 * i);
    v.amp = clampRange(
        (0.12 + 0.3 * wobble) * slope * (0.6 + 0.4 * energy) + (i < 2 ? 0.5 * kickEnv : 0.0), 0, 1);
    v.pan = 0.35 * std::sin(2.4 * i);
    v.logCrest = analysis::LOG_CREST_NEUTRAL;
    v.tonal = 0.4 + 0.3 * std::sin(1.3 * i);
    // The pattern uses voices 0, 5, 7 and 11 at most once per frame, so the first match is the
    // only one.
    for (const PanEvent& e : f.panEvents) {
      if (e.voice == i) {
        v.onset = true;
        v.onsetStrength = e.amp;
        break;
      }
    }
    f.voices.push_back(v);
  }

  f.energy = energy;
  f.width = 0.3;
  f.bass = 0.3 + 0.3 * kickEnv;
  f.brightness = 0.12 + 0.05 * build;
  f.panSpread = 0.09;
  f.tonality = analysis::LOG_CREST_NEUTRAL;
  f.dynamics = 0.4;
  f.onsetDensity = 3.2;
  f.activeVoices = 10;
  f.buildArc = 0.6 * build;
  f.chroma.fill(0.2);
  f.chroma[9] = 1;
  f.chroma[4] = 0.7;
  f.chroma[0] = 0.6;
  f.key = {9, "minor", 0.7};

  analysis::BeatGridState b;
  b.bpm = BPM;
  b.confidence = 1;
  b.beatPhase = beatPhase;
  b.barPhase = std::fmod(beats / 4, 1.0);
  // std::fmod keeps the sign of its argument, so a negative time needs this shift to stay in 0..1.
  if (b.barPhase < 0) b.barPhase += 1;
  b.onBeat = beatX.has_value();
  b.onDownbeat = downbeat;
  b.barIndex = static_cast<int>(std::floor(beats / 4));
  f.beat = b;

  f.cal.energy = energy;
  f.cal.panSpread = 0.5;
  f.cal.onsetDensity = clamp01(0.5 + 0.2 * build);
  f.cal.tonality = 0.5;
  f.cal.dynamics = 0.5;
  f.cal.brightness = clamp01(0.5 + 0.25 * build);
  f.cal.bass = clamp01(0.45 + 0.4 * kickEnv);
  f.cal.width = 0.5;
  f.cal.voices = 0.6;
  return f;
}

}  // namespace velqa::visual

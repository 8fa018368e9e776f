// The per-frame analysis records that every visual reads.
//
// A MusicalFrame is produced once per display refresh (by the musical analyzer, or by the
// synthetic groove before any audio is connected). The frame loops may patch `voices`,
// `panEvents`, `sources` and `stems` before handing it out; after that nobody changes it.
//
// Sections: member records, the frame itself, the older AudioFrame.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace velqa::analysis {

// Version of the frame's shape; 1.1 added `beat`, 1.2 added `map`.
inline constexpr const char* MUSICAL_FRAME_CONTRACT = "1.2.0";

inline constexpr int BEATS_PER_BAR = 4;
inline constexpr double LOG_CREST_NEUTRAL = 1.78;

inline constexpr std::array<const char*, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                           "F#", "G",  "G#", "A",  "A#", "B"};

struct Voice {
  int index = 0;
  double freq = 0;  // 0..1 position on the used frequency axis
  double amp = 0;   // 0..1 normalised, curved and gated level
  double pan = 0;   // -1..1
  double logCrest = LOG_CREST_NEUTRAL;
  double tonal = 0;  // 0..1
  bool onset = false;
  double onsetStrength = 0;
};

struct PanEvent {
  int voice = 0;
  double pan = 0;
  double freq = 0;
  double amp = 0;
  double tonal = 0;
  double timeSec = 0;
};

struct KeyEstimate {
  int tonic = 0;               // pitch class, 0 = C
  std::string mode = "major";  // "major" or "minor"
  double strength = 0;         // 0..1
};

struct CalibratedAxes {
  double energy = 0;
  double panSpread = 0.5;
  double onsetDensity = 0.5;
  double tonality = 0.5;
  double dynamics = 0;
  double brightness = 0.5;
  double bass = 0.5;
  double width = 0.5;
  double voices = 0;
};

// The calibrated values of a frame made while nothing is attached.
inline constexpr CalibratedAxes SILENT_CAL{};

struct BeatGridState {
  double bpm = 0;  // 0 while no tempo hypothesis exists: never divide by it unchecked
  double confidence = 0;
  double beatPhase = 0;
  double barPhase = 0;
  bool onBeat = false;
  bool onDownbeat = false;
  int barIndex = 0;
};

// The idle grid state: no hypothesis.
inline constexpr BeatGridState IDLE_BEAT{};

struct DetectedSource {
  std::string id;    // kick, snare, hats, bass, harmony, air
  std::string kind;  // "perc" or "harm"
  double amp = 0;
  double pan = 0;
  double freq = 0;
  bool onset = false;
  double onsetStrength = 0;
};

struct SourceFrame {
  std::string id;
  std::string label;
  std::string kind;
  std::string provenance;  // "real-stem", "estimated-band" or "manual"
  double confidence = 0;
  bool active = false;
  double amp = 0;
  bool onset = false;
  double onsetStrength = 0;
  double pan = 0;
  double brightness = 0;
  double hue = 0;
};

// One of "drums", "bass", "vocals", "guitar", "piano", "other".
using StemId = std::string;
inline constexpr std::array<const char*, 6> STEM_IDS = {"drums",  "bass",  "vocals",
                                                        "guitar", "piano", "other"};
bool isStemId(const std::string& id);

struct StemFrame {
  StemId id;
  double amp = 0;
  double pan = 0;
  double width = 0;
  double brightness = 0;
  bool onset = false;
  double onsetStrength = 0;
};

struct StemInput {
  StemId id;
  std::vector<float> l;
  std::vector<float> r;
};

struct StemVoicesFrame {
  std::vector<Voice> voices;
  std::vector<PanEvent> panEvents;
  std::vector<StemFrame> stems;
  std::vector<StemId> slotStem;
};

struct NextSection {
  double in = 0;
  std::string kind = "unknown";
};

struct MapReading {
  double trust = 0;
  bool driving = false;
  std::optional<double> nextDownbeatIn;
  std::optional<NextSection> nextSection;
  std::optional<double> energyAhead;
};

struct MusicalFrame {
  double timeSec = 0;
  std::vector<Voice> voices;
  std::vector<PanEvent> panEvents;
  double energy = 0;
  double width = 0;
  double bass = 0;
  double brightness = 0;
  double panSpread = 0;
  double tonality = LOG_CREST_NEUTRAL;
  double dynamics = 0;
  double onsetDensity = 0;
  int activeVoices = 0;
  double buildArc = 0;
  std::array<double, 12> chroma{};
  KeyEstimate key;
  CalibratedAxes cal;
  std::optional<BeatGridState> beat;
  std::optional<std::vector<DetectedSource>> detected;
  std::optional<std::vector<SourceFrame>> sources;
  std::optional<std::vector<StemFrame>> stems;
  std::optional<MapReading> map;
};

// A frame made while no audio source is attached: no voices, zero levels, neutral tonality,
// the silent calibration. `beat` is left to the caller (a grid keeps running on its last
// hypothesis).
MusicalFrame silentFrame(double timeSec, std::optional<BeatGridState> beat = std::nullopt);

// --- The older basic record ---

struct AudioBands {
  double bass = 0, lowMid = 0, mid = 0, highMid = 0, high = 0, rms = 0, energy = 0;
};

struct OnsetStrengths {
  double kick = 0, snare = 0, hats = 0;
};

inline constexpr AudioBands ZERO_BANDS{};
inline constexpr OnsetStrengths ZERO_ONSETS{};

struct AudioFrame {
  AudioBands bands;
  OnsetStrengths onsets;
  bool beat = false;
  bool onset = false;
  bool downbeat = false;
  double bpm = 0;
  double energy = 0;
  double timeSec = 0;
};

AudioFrame emptyAudioFrame(double timeSec = 0);

}  // namespace velqa::analysis

// The source contract's shared tables (hues, labels, confidences) and the conversions into
// it: detected bands and live stems become `SourceFrame`s, and detected sources can stand in
// for the 16 voice slots so every voice-driven world runs on instruments.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

inline constexpr double ACTIVE_AMP = 0.05;
inline constexpr double STEM_CONFIDENCE = 0.92;
inline constexpr double DEFAULT_DETECTED_CONFIDENCE = 0.4;

inline constexpr const char* PROVENANCE_REAL_STEM = "real-stem";
inline constexpr const char* PROVENANCE_ESTIMATED_BAND = "estimated-band";
inline constexpr const char* PROVENANCE_MANUAL = "manual";

// Which detected source feeds each voice slot, low to high.
inline constexpr std::array<const char*, 16> SLOT_SOURCE = {
    "bass",    "kick",  "bass",    "kick", "harmony", "snare", "harmony", "snare",
    "harmony", "snare", "harmony", "air",  "hats",    "air",   "hats",    "air"};

// The display hue of a source as a fraction of the colour circle, or `fallback`.
double sourceHue(std::string_view id, double fallback = 0);
// The display label: the table's entry, else the id with its first letter capitalised.
std::string labelFor(std::string_view id);
// Confidence of a band estimate for `id` (0.4 when the table has none).
double detectedConfidence(std::string_view id);
// How solidly worlds draw a source: 1 for a real stem, else 0.45 + confidence × 0.4.
double sourceSolidity(const SourceFrame& source);
bool isPercussiveSource(std::string_view id);

std::vector<SourceFrame> sourcesFromDetected(const std::vector<DetectedSource>& detected);
std::vector<SourceFrame> sourcesFromStems(const std::vector<StemFrame>& stems);

struct FusedVoices {
  std::vector<Voice> voices;  // 16
  std::vector<PanEvent> panEvents;
};
FusedVoices fuseDetectedToVoices(const std::vector<DetectedSource>& detected, double timeSec);

}  // namespace velqa::analysis

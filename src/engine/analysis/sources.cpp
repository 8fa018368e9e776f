/*
 * Maps source ids to display properties and converts detector bands, live stems and voice slots
 * into the shared frame types. One constant table backs the hue, label and confidence lookups,
 * each with its own fallback for an unknown id. Both frame conversions go through a common builder
 * and then add the hue, while the voice conversion fans a few sources out over a fixed slot
 * layout. No state is kept between calls, so they may come in any order.
 */
#include "engine/analysis/sources.h"

#include <cctype>

namespace velqa::analysis {

namespace {

struct SourceRow {
  const char* id;
  double hue;
  const char* label;
  double detectedConfidence;  // negative: none
};

// Stem and band ids share this table, and "bass" serves both. Ids match exactly, including case.
constexpr SourceRow SOURCE_TABLE[] = {
    {"drums", 0, "Drums", -1},      {"bass", 0.62, "Bass", 0.6},
    {"vocals", 0.12, "Vocals", -1}, {"guitar", 0.38, "Guitar", -1},
    {"piano", 0.52, "Piano", -1},   {"other", 0.8, "Other", -1},
    {"kick", 0, "Kick", 0.6},       {"snare", 0.06, "Snare", 0.5},
    {"hats", 0.14, "Hats", 0.55},   {"harmony", 0.38, "Harmony", 0.32},
    {"air", 0.52, "Air", 0.4},
};

const SourceRow* findRow(std::string_view id) {
  for (const SourceRow& r : SOURCE_TABLE) {
    if (id == r.id) return &r;
  }
  return nullptr;
}

}  // namespace

double sourceHue(std::string_view id, double fallback) {
  const SourceRow* r = findRow(id);
  return r ? r->hue : fallback;
}

std::string labelFor(std::string_view id) {
  if (const SourceRow* r = findRow(id)) return r->label;
  std::string s(id);
  // The cast to unsigned char is required: passing a negative char to toupper is undefined.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

double detectedConfidence(std::string_view id) {
  const SourceRow* r = findRow(id);
  // A row marked -1 gets the same default as an unknown id, so "vocals" yields 0.4 and "kick" 0.6.
  return r && r->detectedConfidence >= 0 ? r->detectedConfidence : DEFAULT_DETECTED_CONFIDENCE;
}

double sourceSolidity(const SourceFrame& source) {
  if (source.provenance == PROVENANCE_REAL_STEM) return 1;
  // A confidence of 0.6 gives 0.69; for confidences in 0..1 an estimate stays at or below 0.85,
  // under a real stem's 1.
  return 0.45 + source.confidence * 0.4;
}

// These ids mirror the bands flagged percussive in DETECTOR_BANDS; keep the two in step.
bool isPercussiveSource(std::string_view id) {
  return id == "kick" || id == "snare" || id == "hats";
}

namespace {

// The fields every producer fills the same way; the caller sets what differs.
SourceFrame baseSource(const std::string& id, const char* provenance, double confidence, double amp,
                       bool onset, double onsetStrength, double pan, double brightness) {
  SourceFrame s;
  s.id = id;
  // Here kind repeats the id; the "perc" or "harm" kind of a detected band is not carried over.
  s.kind = id;
  s.label = labelFor(id);
  s.provenance = provenance;
  s.confidence = confidence;
  s.active = amp > ACTIVE_AMP;
  s.amp = amp;
  s.onset = onset;
  s.onsetStrength = onsetStrength;
  s.pan = pan;
  s.brightness = brightness;
  return s;
}

}  // namespace

std::vector<SourceFrame> sourcesFromDetected(const std::vector<DetectedSource>& detected) {
  std::vector<SourceFrame> out;
  out.reserve(detected.size());
  for (const DetectedSource& d : detected) {
    SourceFrame s = baseSource(d.id, PROVENANCE_ESTIMATED_BAND, detectedConfidence(d.id), d.amp,
                               d.onset, d.onsetStrength, d.pan, d.freq);
    // Only ids without a table row take a hue from their centroid, for example 0.41 at freq 0.5.
    s.hue = sourceHue(d.id, d.freq * 0.82);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SourceFrame> sourcesFromStems(const std::vector<StemFrame>& stems) {
  std::vector<SourceFrame> out;
  out.reserve(stems.size());
  for (const StemFrame& st : stems) {
    // Separation is never perfect, so even real stems stay below full confidence.
    SourceFrame s = baseSource(st.id, PROVENANCE_REAL_STEM, STEM_CONFIDENCE, st.amp, st.onset,
                               st.onsetStrength, st.pan, st.brightness);
    s.hue = sourceHue(st.id, 0);
    out.push_back(std::move(s));
  }
  return out;
}

FusedVoices fuseDetectedToVoices(const std::vector<DetectedSource>& detected, double timeSec) {
  FusedVoices out;
  out.voices.resize(SLOT_SOURCE.size());
  for (size_t i = 0; i < SLOT_SOURCE.size(); ++i) {
    const std::string_view id = SLOT_SOURCE[i];
    const DetectedSource* src = nullptr;
    for (const DetectedSource& d : detected) {
      if (d.id == id) {
        src = &d;
        break;
      }
    }
    const bool perc = isPercussiveSource(id);
    Voice& v = out.voices[i];
    v.index = static_cast<int>(i);
    v.freq = static_cast<double>(i) / 15.0;
    v.tonal = perc ? 0.18 : 0.82;
    v.logCrest = perc ? 1.54 : 2.11;
    // A slot whose source is absent keeps its index, freq and the two constants, so the result
    // still has a voice for each slot.
    if (!src) continue;
    v.amp = src->amp;
    v.pan = src->pan;
    v.onset = src->onset;
    v.onsetStrength = src->onsetStrength;
    if (!src->onset) continue;
    // Only the source's first slot adds a pan event.
    bool earlier = false;
    // A kick onset reaches slots 1 and 3 but adds its pan event at slot 1 only. Wrapping in
    // string_view compares the text rather than the pointers.
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(SLOT_SOURCE[j]) == id) earlier = true;
    }
    if (earlier) continue;
    out.panEvents.push_back(PanEvent{v.index, v.pan, v.freq, v.amp, v.tonal, timeSec});
  }
  return out;
}

}  // namespace velqa::analysis

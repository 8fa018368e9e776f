// Stems: when the music comes as separate instrument stems, each stem has its own stereo
// analyser and these turn the stems' spectra into what the worlds read.
//
// `StemAnalyzer` gives one aggregate `StemFrame` per stem (level, pan, width, brightness,
// onsets) against one loudness reference and one silence gate shared by all stems, so a quiet
// stem stays quiet next to a loud one. `StemVoicer` builds the 16 voices and their pan events
// from the stems: each voice slot reads one stem's slice of the spectrum, the slots divided
// among the stems by the weights of `STEM_PLAN` and sorted low to high.
//
// Sections: constants and the plan, stem naming, the slot plan, StemAnalyzer, StemVoicer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/frame.h"

namespace velqa::analysis {

// ---- constants and the plan ----

inline constexpr double STEM_SPECTRUM_USE = 0.6;
inline constexpr double STEM_PEAK_DECAY = 0.997;
inline constexpr double STEM_AMP_FLOOR = 0.02;
inline constexpr double STEM_MIN_FLUX = 0.008;
inline constexpr size_t MAX_STEMS = 8;  // the stem analyser reads at most this many stems
inline constexpr int N_SLOTS = 16;
inline constexpr double SUB_CURVE = 1.4;
// A stem (or a slot) cannot fire twice within this time.
inline constexpr double STEM_REFRACTORY_SEC = 0.07;

// A stem's share of the voice slots and the part of the used spectrum its slots divide.
struct StemPlanEntry {
  int weight = 3;
  double from = 0.02, to = 0.9;
};
// The entry for `id`; ids outside the table get weight 3 over 0.02..0.9.
StemPlanEntry stemPlan(std::string_view id);

// ---- stem naming ----

// The stem kind a file name says, first match wins on the lower-cased name: "vocal" or "vox"
// → vocals, "drum" or "perc" → drums, "bass" → bass, "guitar" → guitar, "piano" or "keys" →
// piano, otherwise other. Only the file's own name counts, not its folders.
StemId stemIdFromName(std::string_view fileName);
// The kinds of a set of files in order; a kind already taken in the set becomes "other".
std::vector<StemId> nameStems(const std::vector<std::string>& fileNames);

// ---- the slot plan ----

struct StemSlot {
  size_t stem = 0;  // position of the stem among the inputs
  StemId id;
  double f0 = 0, f1 = 0;  // fractions of the used spectrum
};

// How many of the 16 slots each stem gets: floor(16·w/W) (at least 1), the remainder going
// one at a time to the largest fractional parts, an excess taken from the largest counts.
std::vector<int> slotCounts(const std::vector<StemId>& ids);
// The 16 slots of a set of stems, sorted by their centre (input order on equal centres).
std::vector<StemSlot> planSlots(const std::vector<StemId>& ids);

// ---- StemAnalyzer ----

// The onset state of one stem or one voice slot.
struct StemOnsetState {
  double prevAmp = 0;
  double peak = 0.001;
  double lastOnset = -1;
};

class StemAnalyzer {
 public:
  explicit StemAnalyzer(double sensitivity = 0.5) { setSensitivity(sensitivity); }
  void setSensitivity(double v);
  double sensitivity() const { return sensitivity_; }
  // One frame per input (at most MAX_STEMS), in input order.
  std::vector<StemFrame> update(const std::vector<StemInput>& inputs, double timeSec);
  double loudnessReference() const { return ampRef_; }
  double gate() const { return gateS_; }

 private:
  double sensitivity_ = 0.5;
  std::vector<StemOnsetState> state_;
  double ampRef_ = 0.06;
  double gateS_ = 0;
  double prevTime_ = -1;
  bool started_ = false;
};

// ---- StemVoicer ----

class StemVoicer {
 public:
  explicit StemVoicer(double sensitivity = 0.5) { setSensitivity(sensitivity); }
  // Clamped to 0..1 and passed on to the stem analyser.
  void setSensitivity(double v);
  StemVoicesFrame update(const std::vector<StemInput>& inputs, double timeSec);
  const std::vector<StemSlot>& slots() const { return slots_; }
  // How many times the slot plan was built (it is rebuilt only when the ids change).
  int planBuilds() const { return planBuilds_; }

 private:
  double sensitivity_ = 0.5;
  std::string signature_;
  bool planned_ = false;
  std::vector<StemSlot> slots_;
  std::vector<StemOnsetState> slotState_;
  int planBuilds_ = 0;
  double ampRef_ = 0.06;
  double gateS_ = 0;
  double prevTime_ = -1;
  bool started_ = false;
  StemAnalyzer analyzer_;
};

}  // namespace velqa::analysis

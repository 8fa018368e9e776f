// Calibration Grid: the diagnostic scene for aligning sound and picture. A still board of
// bulbs: sixteen rows, one per voice (low at the bottom), across 21 columns from hard left to
// hard right; a voice lights the bulbs around its stereo position as loud as it is and
// whitens them on its onsets. Every pan event drops a tick on the ruler under the board. Below
// it two groups of lanes: DETECTED, the sources the band detector estimates from the mix, and
// TRUE STEMS, the separated stems, each lane lit like a voice row by its own record, so what
// the analysis hears can be checked against what is playing.
//
// Sections: the board's rules, lanes and ticks (plain logic, tested without a GPU); the world.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace calibgrid {

inline constexpr int ROWS = 16;
inline constexpr int COLUMNS = 21;
inline constexpr int TICKS = 64;
inline constexpr double VOICE_SPOT = 0.09;
inline constexpr double LANE_SPOT = 0.06;
inline constexpr double TICK_TAU = 0.45;
inline constexpr double TICK_LIFE = 1.4;
inline constexpr double LANE_FLASH_SEC = 0.15;
inline constexpr double RULER_HALF = 15;  // a tick stands at x = pan x 15

// Column c's pan: -1 + c / 10.
double columnPan(int c);
gfx::Color rowColour(int r);  // HSL(r / 15 x 0.78, 0.95, 0.6)
// amp x exp(-1/2 ((columnPan - pan) / width)^2)
double spot(double amp, double columnPan, double pan, double width);
// A bulb of `colour` at `spot`: colour x (rest + 1.6 spot), whitened by flash x spot. At rest
// a bulb glows at 0.04, and the whole board breathes up to 0.08 with the kick.
inline constexpr double REST = 0.04, REST_PULSE = 0.04;
gfx::Color bulb(const gfx::Color& colour, double spot, double flash, double rest = REST);

struct Lane {
  const char* id;
  const char* label;
  uint32_t colour;
};
inline constexpr std::array<Lane, 6> DETECTED_LANES = {{{"kick", "KICK", 0xFF5040},
                                                        {"snare", "SNARE", 0xFF9A3D},
                                                        {"hats", "HATS", 0xFFE24D},
                                                        {"bass", "BASS", 0x4D6BFF},
                                                        {"harmony", "HARMONY", 0x4DFF88},
                                                        {"air", "AIR", 0x4DD8FF}}};
inline constexpr std::array<Lane, 6> STEM_LANES = {{{"vocals", "VOCALS", 0xFFD24D},
                                                    {"drums", "DRUMS", 0xFF5040},
                                                    {"bass", "BASS", 0x4D6BFF},
                                                    {"guitar", "GUITAR", 0x4DFF88},
                                                    {"piano", "PIANO", 0x4DD8FF},
                                                    {"other", "OTHER", 0xC84DFF}}};
inline constexpr const char* DETECTED_TITLE = "— DETECTED (mix · lean) —";
inline constexpr const char* STEMS_TITLE = "— TRUE STEMS (ML separation) —";

// What lights one lane this frame: the record with the lane's id, when the list has one.
struct LaneInput {
  double amp = 0, pan = 0;
  bool onset = false;
  double onsetStrength = 0;
};
std::optional<LaneInput> laneInput(const std::vector<analysis::DetectedSource>& list,
                                   const std::string& id);
std::optional<LaneInput> laneInput(const std::vector<analysis::StemFrame>& list,
                                   const std::string& id);

struct LaneState {
  bool present = false;
  double amp = 0, pan = 0, flash = 0;
  // flash = max(onset ? max(0.4, strength) : 0, flash x exp(-dt / 0.15)); no record: dark.
  void step(const std::optional<LaneInput>& in, double dt);
};

struct Tick {
  double x = 0, start = 0, age = TICK_LIFE;
  gfx::Color colour;
  bool live() const { return age < TICK_LIFE; }
  double opacity() const { return live() ? start * std::exp(-age / TICK_TAU) : 0; }
};

// The last 64 ticks, the oldest reused first.
class TickRing {
 public:
  void add(double pan, double amp, const gfx::Color& colour);
  void step(double dt);
  const std::array<Tick, TICKS>& ticks() const { return ticks_; }
  int live() const;

 private:
  std::array<Tick, TICKS> ticks_{};
  int next_ = 0;
};

}  // namespace calibgrid

class CalibrationGridWorld : public ThreeWorldMode {
 public:
  CalibrationGridWorld();

  // ---- State, readable by tests ----
  const calibgrid::LaneState& detectedLane(int i) const { return detected_[i]; }
  const calibgrid::LaneState& stemLane(int i) const { return stems_[i]; }
  const calibgrid::TickRing& ticks() const { return ticks_; }
  // Bulbs: rows 0..15 (voices), then 16..21 (detected lanes), then 22..27 (stem lanes); 21
  // columns each.
  const kit::QuadBatch& bulbs() const { return *bulbs_; }
  // Mean brightness of one board row's bulbs (sum of the colour channels / 3).
  double rowLight(int row) const;
  const kit::TextBatch& labels() const { return *labels_; }

 protected:
  void build() override;
  void tick(const WorldContext& ctx) override;

 private:
  void lightRow(int row, const gfx::Color& colour, double amp, double pan, double flash,
                double width, double rest);

  std::array<calibgrid::LaneState, 6> detected_{}, stems_{};
  calibgrid::TickRing ticks_;
  std::unique_ptr<kit::QuadBatch> bulbs_, tickQuads_;
  std::unique_ptr<kit::TextBatch> labels_;
  std::array<int, 6> detectedLabel_{}, stemLabel_{};
};

}  // namespace velqa::worlds

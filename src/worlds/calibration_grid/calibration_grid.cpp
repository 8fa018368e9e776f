/*
 * Draws a flat board whose rows light up at the stereo position and level of their sounds. build
 * lays out the bulbs, ruler ticks and labels, and must run before tick or rowLight, which use the
 * batches unchecked. tick then refills the board: voice rows first, then the ruler, then six
 * detected and six stem lanes whose flashes persist in LaneState. All rows share one batch indexed
 * by row and column, so its size, rowY and lightRow must agree on the row order.
 */
#include "worlds/calibration_grid/calibration_grid.h"

#include <algorithm>
#include <cmath>

namespace velqa::worlds {

using gfx::Color;
using kit::f32;
using namespace calibgrid;

namespace calibgrid {

// Columns are 0.1 of pan apart: 0 is hard left, 10 the centre and 20 hard right.
double columnPan(int c) {
  return -1 + c / 10.0;
}

// The hue ends at 0.78 for row 15, short of a full turn, so the highest row doesn't come back to
// the red of row 0.
Color rowColour(int r) {
  return Color::hsl(f32(r / 15.0 * 0.78), 0.95f, 0.6f);
}

double spot(double amp, double colPan, double pan, double width) {
  // A bell curve around the pan: one width away the light falls to about 0.61 of amp. width must
  // not be 0.
  const double d = (colPan - pan) / width;
  return amp * std::exp(-0.5 * d * d);
}

Color bulb(const Color& colour, double s, double flash, double rest) {
  const Color c = colour * f32(rest + 1.6 * s);
  // Multiplying by s whitens only the bulbs near the sound. With rest 0.1, s 0.5 and flash 0.8 the
  // colour is scaled by 0.9 and then moved 0.4 of the way to white.
  const double white = std::clamp(flash * s, 0.0, 1.0);
  return white > 0 ? c.lerp({1, 1, 1}, f32(white)) : c;
}

// The first record with the id wins. An empty result means no record at all, which LaneState keeps
// apart from a silent one through present.
std::optional<LaneInput> laneInput(const std::vector<analysis::DetectedSource>& list,
                                   const std::string& id) {
  for (const auto& d : list) {
    if (d.id == id) return LaneInput{d.amp, d.pan, d.onset, d.onsetStrength};
  }
  return std::nullopt;
}

std::optional<LaneInput> laneInput(const std::vector<analysis::StemFrame>& list,
                                   const std::string& id) {
  for (const auto& s : list) {
    if (s.id == id) return LaneInput{s.amp, s.pan, s.onset, s.onsetStrength};
  }
  return std::nullopt;
}

void LaneState::step(const std::optional<LaneInput>& in, double dt) {
  present = in.has_value();
  const LaneInput x = in.value_or(LaneInput{});
  amp = x.amp;
  pan = x.pan;
  // An onset lifts the flash to at least 0.4, and max keeps a weak hit from cutting a stronger
  // flash short. A flash of 1 fades to about 0.37 after LANE_FLASH_SEC.
  flash = std::max(x.onset ? std::max(0.4, x.onsetStrength) : 0.0,
                   flash * std::exp(-dt / LANE_FLASH_SEC));
}

void TickRing::add(double pan, double amp, const Color& colour) {
  Tick& t = ticks_[next_];
  next_ = (next_ + 1) % TICKS;
  t.x = std::clamp(pan, -1.0, 1.0) * RULER_HALF;
  t.start = std::min(1.0, 0.25 + amp);
  t.age = 0;
  t.colour = colour;
}

void TickRing::step(double dt) {
  for (Tick& t : ticks_) {
    if (t.live()) t.age += dt;
  }
}

int TickRing::live() const {
  return static_cast<int>(
      std::count_if(ticks_.begin(), ticks_.end(), [](const Tick& t) { return t.live(); }));
}

}  // namespace calibgrid

namespace {

// The board's layout, in scene units: voice rows from ROW0_Y upward, the ruler under them,
// then the two lane groups, each under its title.
constexpr double ROW0_Y = 2.5, ROW_STEP = 1.0;
constexpr double RULER_Y = 1.1;
constexpr double DETECTED_TITLE_Y = -0.7, DETECTED_Y = -1.8;
constexpr double STEMS_TITLE_Y = -8.0, STEMS_Y = -9.1;
constexpr double LANE_STEP = 0.95;
constexpr double BULB = 1.45;
constexpr double LABEL_X = -16.6;
constexpr double LABEL_CELL = 1.5, TITLE_CELL = 1.35;
constexpr int LANE_ROWS = 12;

double laneY(int group, int k) {
  return (group == 0 ? DETECTED_Y : STEMS_Y) - k * LANE_STEP;
}

double rowY(int row) {
  if (row < ROWS) return ROW0_Y + row * ROW_STEP;
  const int lane = row - ROWS;
  return laneY(lane / 6, lane % 6);
}

}  // namespace

CalibrationGridWorld::CalibrationGridWorld() {
  look_.bloomStrength = 0.45;
  look_.bloomThreshold = 0.5;
  look_.envIntensity = 0;
  // Straight ahead of the board's middle, far enough to hold all of it with its labels.
  camera->position = {-1.2f, 3.0f, 34};
  camera->lookAt({-1.2f, 3.0f, 0});
}

void CalibrationGridWorld::build() {
  scene->background = Color::hex(0x05060A);
  bulbs_ = std::make_unique<kit::QuadBatch>(*scene, glowTexture(), (ROWS + LANE_ROWS) * COLUMNS);
  tickQuads_ = std::make_unique<kit::QuadBatch>(*scene, glowTexture(), TICKS);
  labels_ = std::make_unique<kit::TextBatch>();
  kit::TextBatch& l = *labels_;
  using Align = kit::TextBatch::Align;
  const double top = ROW0_Y + (ROWS - 1) * ROW_STEP + 1.4;
  // The ids are kept because these marks are coloured after build; the lane labels go into
  // members, as tick recolours them.
  const int marks[] = {
      l.add("L", {-RULER_HALF, f32(top), 0}, LABEL_CELL),
      l.add("C", {0, f32(top), 0}, LABEL_CELL),
      l.add("R", {RULER_HALF, f32(top), 0}, LABEL_CELL),
      l.add("LOW", {f32(LABEL_X), f32(ROW0_Y - 0.35), 0}, LABEL_CELL, Align::Right),
      l.add("HIGH", {f32(LABEL_X), f32(ROW0_Y + (ROWS - 1) * ROW_STEP - 0.35), 0}, LABEL_CELL,
            Align::Right),
      l.add(DETECTED_TITLE, {0, f32(DETECTED_TITLE_Y - 0.3), 0}, TITLE_CELL),
      l.add(STEMS_TITLE, {0, f32(STEMS_TITLE_Y - 0.3), 0}, TITLE_CELL),
  };
  for (int k = 0; k < 6; ++k) {
    detectedLabel_[k] = l.add(DETECTED_LANES[k].label, {f32(LABEL_X), f32(laneY(0, k) - 0.3), 0},
                              LABEL_CELL * 0.8, Align::Right);
    stemLabel_[k] = l.add(STEM_LANES[k].label, {f32(LABEL_X), f32(laneY(1, k) - 0.3), 0},
                          LABEL_CELL * 0.8, Align::Right);
  }
  l.build(*scene);
  for (int m : marks) l.setColour(m, Color::hex(0xA8B0C8), 0.55);
}

void CalibrationGridWorld::lightRow(int row, const Color& colour, double amp, double pan,
                                    double flash, double width, double rest) {
  const float y = f32(rowY(row));
  for (int c = 0; c < COLUMNS; ++c) {
    const double p = columnPan(c);
    const double s = spot(amp, p, pan, width);
    // A lit bulb swells a little, so a hit reads at a glance from across the room.
    const double size = BULB * (1 + 0.45 * std::min(1.0, s + flash * s));
    bulbs_->set(row * COLUMNS + c, {f32(p * RULER_HALF), y, 0}, size, size,
                bulb(colour, s, flash, rest));
  }
}

// Averages the colours last written by lightRow, so the resting glow counts too; bulb size does
// not.
double CalibrationGridWorld::rowLight(int row) const {
  double sum = 0;
  for (int c = 0; c < COLUMNS; ++c) {
    const Color& k = bulbs_->quad(row * COLUMNS + c).colour;
    sum += (k.r + k.g + k.b) / 3;
  }
  return sum / COLUMNS;
}

void CalibrationGridWorld::tick(const WorldContext& ctx) {
  const analysis::MusicalFrame& frame = ctx.frame;
  // The voice rows.
  const double rest = REST + REST_PULSE * ctx.env.pulse;
  // A negative amp is raised to 0, as it would push bulbs below their resting light.
  for (int r = 0; r < ROWS; ++r) {
    lightRow(r, rowColour(r), std::max(0.0, ctx.amp(r)), ctx.pan(r), ctx.env.vFlash[r], VOICE_SPOT,
             rest);
  }
  // The ruler's ticks.
  for (const analysis::PanEvent& ev : frame.panEvents) {
    // A voice outside the rows takes the colour of the nearest one instead of a hue off the scale.
    ticks_.add(ev.pan, ev.amp, rowColour(std::clamp(ev.voice, 0, ROWS - 1)));
  }
  ticks_.step(ctx.dt);
  for (int i = 0; i < TICKS; ++i) {
    const Tick& t = ticks_.ticks()[i];
    // Without hiding, an expired tick's quad would keep its last look.
    if (!t.live()) {
      tickQuads_->hide(i);
      continue;
    }
    tickQuads_->set(i, {f32(t.x), f32(RULER_Y), 0.1f}, 0.5, 1.6, t.colour, t.opacity());
  }
  // The lanes: what the detector estimates, and the true stems.
  const std::vector<analysis::DetectedSource> noDetected;
  // Named empty lists let the references below bind either way; with no data each lane finds no
  // record and goes dim.
  const std::vector<analysis::StemFrame> noStems;
  const auto& detected = frame.detected ? *frame.detected : noDetected;
  const auto& stems = frame.stems ? *frame.stems : noStems;
  for (int k = 0; k < 6; ++k) {
    struct Group {
      const std::array<Lane, 6>& lanes;
      std::array<LaneState, 6>& state;
      const std::array<int, 6>& label;
      int firstRow;
    };
    const Group groups[] = {{DETECTED_LANES, detected_, detectedLabel_, ROWS},
                            {STEM_LANES, stems_, stemLabel_, ROWS + 6}};
    for (const Group& g : groups) {
      LaneState& lane = g.state[k];
      const std::string id = g.lanes[k].id;
      // firstRow also tells the groups apart: only the detected lanes start at ROWS, so moving
      // that group would switch the list searched.
      lane.step(g.firstRow == ROWS ? laneInput(detected, id) : laneInput(stems, id), ctx.dt);
      const Color colour = Color::hex(g.lanes[k].colour);
      lightRow(g.firstRow + k, colour, lane.amp, lane.pan, lane.flash, LANE_SPOT, rest);
      // A lane's name lights with it; an absent record leaves it dim.
      const double glow = lane.present ? 0.35 + 0.45 * std::min(1.0, lane.amp + lane.flash) : 0.2;
      // A present but silent lane glows at 0.35 and a loud or flashing one at up to 0.8, against
      // 0.2 for an absent one.
      labels_->setColour(g.label[k], colour, glow);
    }
  }
}

}  // namespace velqa::worlds

// Paintbrush: every instrument is a brush with its own colour, and as the song plays its notes
// land as glowing drops of paint on a dark canvas. A struck note drops a bright, large blot; a
// held note keeps dripping small drops at a rate that follows its loudness; every drop fades
// with a half-life of 1.5 s, so the picture is a living record of the last few seconds. Drops
// fall at random places, nudged by the instrument's stereo position (left, right) and register
// (up, down). With stems each stem paints in its own colour; without, the sixteen voices paint
// from red to violet; instrument sources and the beat add their own drops on top.
//
// Sections: the canvas of drops and the painting rules (plain logic, tested without a GPU);
// the world.
#pragma once

#include <array>
#include <map>
#include <string>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace paintbrush {

inline constexpr double HALF_WIDTH = 26;
inline constexpr double HALF_HEIGHT = 15;
inline constexpr int POOL = 400;
inline constexpr double HALF_LIFE = 1.5;
inline constexpr double MAX_LIFE = 4;
inline constexpr double SUSTAIN_RATE = 3;  // drops a second per unit of level
inline constexpr double ONSET_GATE = 0.18;
inline constexpr double SUSTAIN_GATE = 0.3;
inline constexpr double HIDDEN_SIZE = 0.001;
// How a drop is drawn: its sprite is DRAWN_SCALE x its size across (the soft rim takes the
// rest), and it lands with a splash, brighter by SPLASH x exp(-age / SPLASH_SEC).
inline constexpr double DRAWN_SCALE = 1.7;
inline constexpr double SPLASH = 1.2;
inline constexpr double SPLASH_SEC = 0.12;

// The colour a stem paints in (white for an id of no stem).
gfx::Color stemColour(const std::string& id);
// Voice i of 16: HSL(i / 16 x 0.82, 0.85, 0.6), red through the spectrum to violet.
gfx::Color voiceColour(int i);

struct Drop {
  double x = 0, y = 0, z = 0;
  double size = HIDDEN_SIZE;
  gfx::Color colour{0, 0, 0};
  double peak = 0, opacity = 0;
  double age = 5;  // past the maximum life: a fresh pool starts cleared
};

// The ring of drops and the drip accumulators. Random draws come from the world's generator.
class Canvas {
 public:
  explicit Canvas(WorldRandom& random) : r_(random) {}

  // Reuses the next drop of the ring (the oldest, even while it still shows).
  void drop(const gfx::Color& colour, double pan, double reg, double strength);
  // Adds level x 3 x dt to the key's accumulator; true (keeping the fraction) when it reached
  // a whole drop, which the caller then drops. At most one drop per key and call.
  bool stream(int key, double level, double dt);
  // Ages every showing drop by dt; its opacity halves every 1.5 s and it clears at 4 s.
  void fade(double dt);

  // One frame of painting: the stems' drops (or the voices' and pan events' without stems),
  // then the source and beat layer, then the fading.
  void paint(const analysis::MusicalFrame& frame, const SourceReactor& sources, double dt);

  const std::array<Drop, POOL>& drops() const { return drops_; }
  int next() const { return next_; }
  double paletteShift() const { return paletteShift_; }
  double accumulator(int key) const;
  int showing() const;

 private:
  WorldRandom& r_;
  std::array<Drop, POOL> drops_{};
  int next_ = 0;
  std::map<int, double> acc_;
  double paletteShift_ = 0;
};

}  // namespace paintbrush

class PaintbrushWorld : public ThreeWorldMode {
 public:
  PaintbrushWorld();

  const paintbrush::Canvas& canvas() const { return canvas_; }
  const kit::QuadBatch& sprites() const { return *sprites_; }

 protected:
  void build() override;
  void tick(const WorldContext& ctx) override;

 private:
  paintbrush::Canvas canvas_{random()};
  std::unique_ptr<kit::QuadBatch> sprites_;
  std::shared_ptr<gfx::Mesh> board_;
};

}  // namespace velqa::worlds

// Volcano Isle: crossing lava fields toward an erupting island volcano. Over an 85 s cycle the
// volcano draws 112 units nearer and recedes while the camera climbs and looks up at it.
// Sixteen lava vents glow with their voices and spout fountains on their onsets; embers drift
// down. Eruptions come on the odd drops (or when none has come for a while) and throw lava
// bombs, tinting the sky; the even drops split the ground with a rupture that runs at the
// camera and ignites each vent it passes. A smoke ring rises from the crater on section
// changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace volcano_isle {
inline constexpr double CYCLE_SEC = 85;
inline constexpr int EMBERS = 320;
inline constexpr int BOMBS = 60;
// How near the volcano has come over its cycle, 0..1.
inline double approachAt(double t) {
  return 0.5 - 0.5 * std::cos(2 * M_PI * std::fmod(t / CYCLE_SEC, 1.0));
}

// When the volcano erupts and how hard: on a cue (the odd drops), or after 50 s without an
// eruption (the first after 22 s). A kick holds the envelope at 0.25 x the kick or more.
class Eruptions {
 public:
  static constexpr double QUIET_LIMIT = 50, FIRST_AFTER = 22, TAU = 3.2;
  // True when an eruption starts this frame; `draw` is a uniform random number for the size of
  // one that comes without a drop.
  bool update(bool dropCue, double sectionMagnitude, double kickHit, double dt, double draw);
  double envelope = 0;
  double magnitude = 0;
  int count = 0;

 private:
  double quiet_ = QUIET_LIMIT - FIRST_AFTER;
};
// The lava's colour for a uniform draw: 0xFF7A28 (50 %), 0xC8341A (35 %) or 0xFFD890 (15 %).
uint32_t lavaColour(double draw);
}  // namespace volcano_isle

class VolcanoWorld : public kit::JourneyWorld {
 public:
  VolcanoWorld();
  volcano_isle::Eruptions eruptions;
  double ruptureFront = 1e9;  // the ground split's z, running toward the camera
  uint32_t lava = 0xFF7A28;
  int fountains = 0;  // fired so far

 protected:
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;

 private:
  gfx::ObjectPtr volcano_;
  std::shared_ptr<gfx::Mesh> crater_, smokeRing_, crack_;
  std::shared_ptr<gfx::Material> flows_, ground_;
  gfx::TexturePtr cracks_;  // the ground's glowing cracks, scrolled with the travel
  std::vector<std::shared_ptr<gfx::Sprite>> columns_;
  std::unique_ptr<BurstPool> bombs_, fountains_;
  std::unique_ptr<kit::Motes> embers_;
  std::unique_ptr<kit::Scatter> rocks_;
};

}  // namespace velqa::worlds

// Magical Forest: an enchanted path at night under trees that arch inward over it and breathe
// with the wind. Sixteen glowing mushrooms, crystals, rune stones and fairy houses shine with
// their voices in deep, saturated colours; fairies drift and spores rise with the music. Drops
// bring a bloom surge with a burst of spores, or spin the fairies up into a vortex; an owl
// glides across on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace magical_forest {
inline constexpr int TREES = 110;
inline constexpr int FAIRIES = 36;
// How fast the spores rise: 0.25 + 0.8 x intensity, +3.4 x the spore boost, +2 x the kick.
inline double sporeRise(double intensity, double boost, double kick) {
  return 0.25 + 0.8 * intensity + 3.4 * boost + 2 * kick;
}
}  // namespace magical_forest

class MagicForestWorld : public kit::JourneyWorld {
 public:
  MagicForestWorld();
  double sporeBoost = 0;  // tau 3.2 s, struck with the bloom surge
  double spores = 0;      // this frame's rise

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;

 private:
  std::unique_ptr<kit::Scatter> trees_;
  std::unique_ptr<kit::Motes> spores_;
  std::vector<std::shared_ptr<gfx::Sprite>> fairies_;
  Flapper owl_;
};

}  // namespace velqa::worlds

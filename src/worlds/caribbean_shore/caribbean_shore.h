// Caribbean Shore: a sunset walk along the shore with the sea to the left. The low sun lays a
// glittering path on the water, foam lines roll in with the bass, palms lean seaward, huts
// glow, boats ride at anchor off the shore and a bonfire throws sparks; sixteen beach pieces
// (lighthouse, stilt hut, tiki totem, torches, ...) line the walk and glow with their voices. Drops
// bring a bonfire surge with an ember burst or sky lanterns; a pod of dolphins leaps across on
// section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace caribbean_shore {
inline constexpr int FOAM = 7, PALMS = 36, DOLPHINS = 4, BOATS = 7;
inline constexpr double BOAT_SPAN = 320;  // the boats lie over this depth and come round
inline constexpr double SHORE_X = -5;     // the water's edge, left of the walk
inline constexpr gfx::Vec3 BONFIRE{8, 2, -38};
// Speed the foam lines roll in at for the calibrated bass.
inline double foamSpeed(double bass) {
  return 0.9 + 2.4 * bass;
}
}  // namespace caribbean_shore

class BeachWorld : public kit::JourneyWorld {
 public:
  BeachWorld();
  double fire = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceAcross(int i, double pan, double) const override {
    return 7 + (i % 3) * 2.5 + std::max(0.0, pan) * 6;
  }

 private:
  std::vector<std::shared_ptr<gfx::Mesh>> foam_;
  std::vector<double> foamPhase_;
  std::unique_ptr<kit::Scatter> palms_, huts_;
  std::unique_ptr<kit::Motes> sparks_, lanterns_;
  std::shared_ptr<gfx::Sprite> sun_, glitter_, flame_;
  std::unique_ptr<BurstPool> embers_;
  std::vector<gfx::ObjectPtr> dolphins_;
  void buildBoats();
  std::vector<gfx::ObjectPtr> boats_;
  std::vector<double> boatX_, boatZ_;
};

}  // namespace velqa::worlds

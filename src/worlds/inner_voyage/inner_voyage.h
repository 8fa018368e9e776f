// Inner Voyage: a voyage down a blood vessel. The vessel wall squeezes with the beat, nine
// ring constrictions light up as the beat wave passes through them, blood cells tumble and
// plasma specks drift past, and sixteen cells and neurons cling to the wall glowing with their
// voices. Drops bring an adrenaline rush or an immune response (white cells spiralling at the
// camera); a capsule pill tumbles past on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace inner_voyage {
inline constexpr double RADIUS = 10, RING_EVERY = 40, IMMUNE_SEC = 6;
inline constexpr int RINGS = 9, CELLS = 90, WHITE_CELLS = 14;
// The wall's radial scale for the pulse, the low hit, the kick and the flare.
inline double squeeze(double pulse, double lowHit, double kick, double flare) {
  return 1 - 0.05 * pulse - 0.03 * lowHit - 0.03 * kick - 0.02 * flare;
}
}  // namespace inner_voyage

class InnerBodyWorld : public kit::JourneyWorld {
 public:
  InnerBodyWorld();
  double adrenaline = 0, wallScale = 1;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override;
  double pieceAcross(int i, double pan, double draw) const override {
    return kit::tubeAngle(pan, i, 0.9 * gfx::PI, 0.25, draw);
  }
  void posePiece(int i, gfx::Object3D& g, double x, double y, double z) override;
  gfx::Color skyShift(const WorldContext& ctx, const gfx::Color& c) const override;

 private:
  std::shared_ptr<gfx::Mesh> wall_;
  std::vector<std::shared_ptr<gfx::Mesh>> rings_;
  std::shared_ptr<gfx::InstancedMesh> cells_, whites_;
  std::vector<double> cellZ_;
  std::unique_ptr<kit::Motes> plasma_;
  gfx::ObjectPtr pill_;
};

}  // namespace velqa::worlds

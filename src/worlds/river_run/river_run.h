// River Run: riding down a mountain river at noon, bobbing on the water between pine-clad
// banks and drifting mist. The water rolls and churns with the density, the intensity, the
// storm and the bass; sixteen rocks in the stream glow with their voices and throw spray on
// their onsets. Drops plunge us over a waterfall or send a salmon run leaping upstream; a deer
// drinks at the bank on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace river_run {
inline constexpr int COLS = 16, ROWS = 90;
inline constexpr double WIDTH = 26, LENGTH = 240;
inline constexpr int PINES = 80;
inline constexpr int SALMON = 18;
// How rough the water runs, 0..1.
inline double churnOf(double density, double intensity, double storm, double bass,
                      double downbeat) {
  return std::min(1.0,
                  0.7 * density + 0.5 * intensity + 0.3 * storm + 0.4 * bass + 0.25 * downbeat);
}
// The water's height at (x, z) after travelling `dist`, at time t.
inline double waterHeight(double x, double z, double dist, double t, double churn) {
  const double u = z - dist;
  return (0.18 + 0.55 * churn) *
         (std::sin(u * 0.21 + t * 1.3) * 0.6 + std::sin(u * 0.47 + x * 0.5 - t * 2.1) * 0.3 +
          std::sin(x * 0.9 + u * 0.13 + t * 0.7) * 0.25);
}
}  // namespace river_run

class RiverWorld : public kit::JourneyWorld {
 public:
  RiverWorld();
  double churn = 0;
  int sprays = 0;  // spray bursts thrown so far
  double fall() const { return drops.a(); }

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override {
    return (8 + 20 * ctx.intensity()) * (1 + 1.2 * fall());
  }
  double pieceBob(double x, double z) const override {
    return river_run::waterHeight(x, z, dist, time_, churn) - drop_;
  }

 private:
  std::shared_ptr<gfx::Mesh> water_;
  std::unique_ptr<kit::Scatter> pines_;
  std::unique_ptr<BurstPool> spray_;
  std::vector<std::shared_ptr<gfx::Sprite>> mists_;
  std::shared_ptr<gfx::InstancedMesh> salmon_;
  gfx::ObjectPtr deer_;
  double deerZ_ = -150;
  double time_ = 0, drop_ = 0;
};

}  // namespace velqa::worlds

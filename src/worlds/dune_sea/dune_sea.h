// Dune Sea: a bright desert flight over moving dunes. After a landing from high above, the
// camera weaves low over sand that rolls toward it; sixteen sandstone monuments stand on the
// dunes and glow with their voices, a camel caravan walks the horizon, and the wind blows sand
// grains. Drops raise a sandstorm or a mirage; a falcon crosses on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"
#include "worlds/kit/surface.h"

namespace velqa::worlds {

namespace dune_sea {
inline constexpr double LANDING_SEC = 10, TILE = 4.6, SAND_REPEAT_Z = 40;
inline constexpr int GRID_COLS = 64, GRID_ROWS = 110;
// The oasis lies off the path and comes round every OASIS_EVERY units, the first early on.
inline constexpr double OASIS_EVERY = 560, FIRST_OASIS = 330, OASIS_X = -34;
inline constexpr float OASIS_RADIUS = 9;
// Depth of the oasis after travelling `dist` (negative: ahead of the camera).
inline double oasisZ(double dist) {
  return -(OASIS_EVERY - std::fmod(dist + OASIS_EVERY - FIRST_OASIS, OASIS_EVERY)) + 30;
}
// The dunes' height at (x, z) after `scroll` units of travel.
inline double height(double x, double z, double scroll) {
  const double zz = z - scroll;
  return 3.4 * std::sin(0.045 * x + 0.018 * zz) + 5.2 * std::sin(0.013 * x - 0.031 * zz + 1.7) +
         1.2 * std::sin(0.085 * x + 0.052 * zz + 4.1);
}
// Camera altitude above the dunes at age `sec`: from 144 down to 14 over the landing.
inline double altitude(double sec) {
  const double x = std::clamp(sec / LANDING_SEC, 0.0, 1.0);
  const double e = x * x * (3 - 2 * x);
  return 144 + (14 - 144) * e;
}
}  // namespace dune_sea

class DesertWorld : public kit::JourneyWorld {
 public:
  DesertWorld();
  double age = 0, wind = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override;
  double pieceBob(double x, double z) const override { return dune_sea::height(x, z, dist) - 0.5; }
  gfx::Color skyShift(const WorldContext& ctx, const gfx::Color& c) const override;

 private:
  void buildOasis();
  std::unique_ptr<kit::HeightGrid> sand_;
  gfx::TexturePtr sandBump_;
  gfx::ObjectPtr oasis_;
  std::unique_ptr<kit::Scatter> ruins_, scrub_;
  std::unique_ptr<kit::Motes> grains_;
  gfx::ObjectPtr caravan_;
  Flapper falcon_;
};

}  // namespace velqa::worlds

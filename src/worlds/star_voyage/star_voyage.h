// Star Voyage: lift-off into space, then an endless cruise. For the first seconds the camera
// shakes and looks up while the launch ground falls away; then stars, dust and palette nebulae
// stream past, sixteen haloed planets glow with their voices, and drops (or a confident
// downbeat, or the kick) throw the ship into warp.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace star_voyage {
inline constexpr double LIFTOFF_SEC = 4;
// The lift-off ease at age `sec`: smoothstep over the first four seconds.
inline double liftoff(double sec) {
  const double x = std::clamp(sec / LIFTOFF_SEC, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}
// Cruise speed for ease e, intensity, low drive and the warp terms.
inline double cruiseSpeed(double e, double intensity, double lowDrive, double warp, double surge,
                          double beatPulse) {
  return (4 + 8 * e + (48 * intensity + 26 * lowDrive) * e) *
         (1 + 3 * warp + 1.4 * surge + 0.6 * beatPulse);
}
}  // namespace star_voyage

class SpaceFlightWorld : public kit::JourneyWorld {
 public:
  SpaceFlightWorld();
  double age = 0, ease = 0, warp = 0, surge = 0, cabin = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override;
  double pieceHeight(int) override { return (r() - 0.5) * 40; }
  gfx::Color skyShift(const WorldContext& ctx, const gfx::Color& c) const override;

 private:
  std::unique_ptr<kit::Motes> stars_, dust_;
  std::vector<std::shared_ptr<gfx::Sprite>> nebulae_;
  std::shared_ptr<gfx::Mesh> ground_;
  double roll_ = 0;
};

}  // namespace velqa::worlds

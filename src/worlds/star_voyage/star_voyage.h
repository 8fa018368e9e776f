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
inline constexpr int STREAKS = 320;
// A streak's length for the travel speed, the warp and the kick's surge.
inline double streakLength(double speed, double warp, double surge) {
  return 0.25 + speed * 0.05 + warp * 6 + surge * 3;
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
  double streakLen = 0;  // this frame
  const gfx::Line& streaks() const { return *streaks_; }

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
  // Streaks: segment pairs in one line mesh, head and tail; they stream past at the travel.
  std::shared_ptr<gfx::Line> streaks_;
  void placeStreak(int i, double headZ);
  double kickTint_ = 0, kickHue_ = 0;
  std::shared_ptr<gfx::Mesh> ground_;
  double roll_ = 0;
};

}  // namespace velqa::worlds

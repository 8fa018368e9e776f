// Canyon Drive: a desert highway through red-rock country at sunset. A low sun hangs huge
// ahead, mesas and a canyon wall stand in its light, a natural rock arch spans the road every
// 300 units, cacti line it and tumbleweeds roll across in the wind; sixteen hoodoos glow with
// their voices. Drops bring a sunset blaze or a coyote howling on a ridge; a roadrunner
// dashes across on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace canyon_drive {
inline constexpr double ARCH_EVERY = 300, FIRST_ARCH = 210, COYOTE_SEC = 9;
inline constexpr int TUMBLEWEEDS = 6;
// Depth of the next arch after travelling `dist` (negative: ahead of the camera).
inline double archZ(double dist) {
  return -(ARCH_EVERY - std::fmod(dist + ARCH_EVERY - FIRST_ARCH, ARCH_EVERY));
}
inline double windSpeed(double intensity, double pulse, double blaze) {
  return 3 + 6 * intensity + 8 * pulse + 8 * blaze;
}
}  // namespace canyon_drive

class CanyonWorld : public kit::JourneyWorld {
 public:
  CanyonWorld();
  double blaze = 0, wind = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;

 private:
  std::unique_ptr<kit::StreetRoad> road_;
  std::unique_ptr<kit::Scatter> mesas_, cacti_, wall_;
  gfx::ObjectPtr arch_, coyote_, runner_;
  std::vector<gfx::ObjectPtr> weeds_;
  std::vector<double> weedX_, weedZ_;
  std::shared_ptr<gfx::Sprite> sun_;
};

}  // namespace velqa::worlds

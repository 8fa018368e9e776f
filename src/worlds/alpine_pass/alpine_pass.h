// Alpine Pass: a curving mountain road in snow. Snow banks, pines and snowmen line the road,
// reflector poles light as a wide wave rolls down it, ski lifts hang their sagging cables
// across the slopes under distant peaks, and at night aurora curtains move with the bass, the
// energy and the brightness. Sixteen chalets and alpine pieces glow with their voices, the
// high voices launch shooting stars on dark clear nights, and the snowfall follows the
// weather. Drops (or a long wait) bring an avalanche that shakes the camera or a snowplough
// with strobes coming down the road; a gondola crosses on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace alpine_pass {
inline constexpr kit::RoadCurve CURVE{0.85, 0.008, 0.0035, 1.1, 0.0014};
inline constexpr int CURTAINS = 6;
inline constexpr double PLOUGH_SPEED = 70;  // units a second toward the camera
}  // namespace alpine_pass

class AlpineWorld : public kit::JourneyWorld {
 public:
  AlpineWorld();
  double ploughZ = 1e9;  // the snowplough's z while it comes down the road

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double bendAt(double z) const override { return road_ ? road_->bend(z) : 0; }
  double pieceGain(const WorldContext&) const override { return 0.35 + 0.65 * sky.darkness; }

 private:
  std::unique_ptr<kit::Scatter> peaks_, pines_, banks_, snowmen_, sleds_;
  std::unique_ptr<kit::CurvingRoad> road_;
  std::unique_ptr<kit::Motes> snow_;
  std::unique_ptr<BurstPool> avalanche_;
  std::vector<std::shared_ptr<gfx::Mesh>> curtains_;
  gfx::ObjectPtr gondola_, plough_;
  std::array<std::shared_ptr<gfx::Sprite>, 2> strobes_;
};

}  // namespace velqa::worlds

// Painted Canyon: a curving desert highway through layered mesas at the end of the day. The
// banded sandstone mesas and buttes glow at night with the bass, the energy and the brightness;
// sixteen hoodoos glow with their voices; reflector posts light as a wide wave rolls down the
// road; tumbleweeds hop on low hits; an eagle circles; a gas station's sign glows by the road,
// and the high voices launch shooting stars at night. Drops (or a long wait) set the sky ablaze
// with sunset or bring a rockslide that shakes the camera; a freight train crosses the far
// trestle on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace painted_canyon {
inline constexpr kit::RoadCurve CURVE{0.8, 0.0085, 0.0036, 0.9, 0.0014};
inline constexpr uint32_t SANDSTONE[7] = {0xC2693C, 0xD8925A, 0xA84C30, 0xE8B878,
                                          0x8E4A34, 0xD07A48, 0xB8643E};
// A strata picture: horizontal bands of the seven sandstone colours, seeded.
gfx::TexturePtr paintStrata(unsigned long long seed);
}  // namespace painted_canyon

class PaintedCanyonWorld : public kit::JourneyWorld {
 public:
  PaintedCanyonWorld();
  double rumble = 0;  // the camera's shake, from the rockslide

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double bendAt(double z) const override { return road_ ? road_->bend(z) : 0; }
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;

 private:
  std::shared_ptr<gfx::Material> rock_;
  std::unique_ptr<kit::Scatter> mesas_, buttes_, tumbleweeds_;
  std::unique_ptr<kit::CurvingRoad> road_;
  std::unique_ptr<BurstPool> slide_;
  gfx::ObjectPtr station_, train_;
  std::shared_ptr<gfx::Mesh> sign_;
  double stationZ_ = -200;
  Flapper eagle_;
};

}  // namespace velqa::worlds

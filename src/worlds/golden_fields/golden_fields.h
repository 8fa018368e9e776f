// Golden Fields: a country lane through wheat at golden hour. The wheat leans in travelling
// waves of wind, and the light wave rolls through it as a gust; corn rows, hay bales, grazing
// cows, a tractor with its lamp and fireflies at dusk. Ten farm buildings stand with voices
// 0-9 and six craft fly the sky with voices 10-15. Drops bring a starling murmuration or
// bursts of golden chaff; a crop-duster crosses with a trail of mist on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace golden_fields {
inline constexpr int WHEAT = 600;
inline constexpr int STARLINGS = 240;
inline constexpr int GROUND_VOICES = 10;  // voices 10-15 fly
// How far a wheat tuft at (x, z) leans after travelling `dist`, at time t.
inline double wheatLean(double x, double z, double dist, double t, double phase, double wind,
                        double gust) {
  return 0.16 * wind * std::sin(0.14 * x + 0.1 * (z - 0.6 * dist) + 2.2 * t + 0.2 * phase) +
         0.34 * gust;
}
}  // namespace golden_fields

class FieldsWorld : public kit::JourneyWorld {
 public:
  FieldsWorld();
  double wind = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceHeight(int i) override {
    return i < golden_fields::GROUND_VOICES ? 0 : 26 + r() * 18;
  }
  double pieceAcross(int i, double pan, double draw) const override;

 private:
  std::unique_ptr<kit::Scatter> wheat_, corn_, bales_, cows_;
  std::unique_ptr<kit::Motes> fireflies_;
  std::shared_ptr<gfx::Points> flock_;
  std::unique_ptr<BurstPool> chaff_, mist_;
  gfx::ObjectPtr tractor_, duster_, blades_;
  std::shared_ptr<gfx::Sprite> lamp_;
  double tractorZ_ = -70, mistClock_ = 0;
};

}  // namespace velqa::worlds

// Moonlit Lake: a still night lake under the moon. The camera drifts without travelling; the
// water swells with the music and mirrors the moon; sixteen floating things (lantern raft,
// swan, rowing boat, lotus, ...) drift toward the camera, each onset of their voice spreading
// a ripple ring. High voices throw shooting stars; drops send rings from the lake's centre or
// release sky lanterns; a heron glides across on section changes.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/kit/roadside.h"
#include "worlds/kit/sdk.h"
#include "worlds/kit/surface.h"

namespace velqa::worlds {

namespace moonlit_lake {
inline constexpr int RIPPLES = 48;
// The swell's amplitude for the intensity, the bass swell and the downbeat surge.
inline double swell(double intensity, double bass, double surge) {
  return 0.18 + 0.5 * (intensity + bass + 0.3 * surge);
}
inline double waterHeight(double x, double z, double t, double a) {
  return a * std::sin(0.11 * x + 0.9 * t) + 0.8 * a * std::sin(0.13 * z - 0.7 * t + 1.3);
}
// A ripple's life for the voice's amplitude.
inline double rippleLife(double amp) {
  return 1.6 + 1.2 * amp;
}
}  // namespace moonlit_lake

class LakeWorld : public kit::JourneyWorld {
 public:
  LakeWorld();
  double amplitude = 0.18;
  int ripplesStarted = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceBob(double x, double z) const override {
    return moonlit_lake::waterHeight(x, z, t_, amplitude);
  }
  void posePiece(int i, gfx::Object3D& g, double x, double y, double z) override;

 private:
  std::unique_ptr<kit::HeightGrid> water_;
  std::unique_ptr<kit::Ripples> ripples_;
  std::unique_ptr<kit::ShootingStars> stars_;
  std::unique_ptr<kit::Motes> sky_, lanterns_;
  std::shared_ptr<gfx::Sprite> moon_, reflection_;
  std::shared_ptr<gfx::Mesh> moonDisc_;
  std::array<double, VOICE_PIECES> across_{};
  Flapper heron_;
  double t_ = 0, dt_ = 0;
};

}  // namespace velqa::worlds

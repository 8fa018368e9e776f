// Canyon Drive: a desert highway through red-rock country at sunset. A low sun hangs huge
// ahead, mesas and a canyon wall stand in its light, a natural rock arch spans the road every
// 300 units, cacti line it, climbers hang on the wall and tumbleweeds roll across in the wind;
// sixteen hoodoos glow with their voices. The instrument sources drive pieces of the road's
// own: the kick flares the reflector posts, the hats twinkle the first stars, the bass warms
// the rock, and a confident downbeat flashes the climbers' headlamps. Drops bring a sunset blaze or
// a coyote howling on a ridge; a roadrunner dashes across on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace canyon_drive {
inline constexpr double ARCH_EVERY = 300, FIRST_ARCH = 210, COYOTE_SEC = 9;
inline constexpr int TUMBLEWEEDS = 6, REFLECTORS = 24, CLIMBERS = 3;
inline constexpr double REFLECTOR_GAP = 14, REFLECTOR_X = 5.4, CLIMBER_SPAN = 240;
// Depth of the next arch after travelling `dist` (negative: ahead of the camera).
inline double archZ(double dist) {
  return -(ARCH_EVERY - std::fmod(dist + ARCH_EVERY - FIRST_ARCH, ARCH_EVERY));
}
inline double windSpeed(double intensity, double pulse, double blaze) {
  return 3 + 6 * intensity + 8 * pulse + 8 * blaze;
}
// What the instrument sources drive this frame. Without sources every envelope is 0 and each
// piece rests at its base.
struct SourceDrive {
  double cameraLift;   // added to the camera's height
  double reflectors;   // emissive of the reflector posts
  double stars;        // opacity of the dusk stars
  double rockGlow;     // emissive of the mesas and the wall
  double headlamps;    // emissive of the climbers' lamps
  double hoodooAmp;    // added to each hoodoo's level
  double hoodooFlash;  // added to each hoodoo's flash
};
inline SourceDrive sourceDrive(double kickHit, double bassGlow, double airSparkle, double beatPump,
                               double downbeatFlare) {
  const double bass = std::min(0.6, bassGlow);
  return {.cameraLift = 0.06 * beatPump + 0.12 * kickHit,
          .reflectors = 0.3 + 2.2 * kickHit,
          .stars = 0.45 + 0.55 * airSparkle,
          .rockGlow = 0.04 + 0.5 * bass + 0.25 * downbeatFlare,
          .headlamps = 1.2 + 3 * downbeatFlare,
          .hoodooAmp = 0.12 * bass,
          .hoodooFlash = 0.4 * kickHit};
}
}  // namespace canyon_drive

class CanyonWorld : public kit::JourneyWorld {
 public:
  CanyonWorld();
  double blaze = 0, wind = 0;
  canyon_drive::SourceDrive drive{};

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
  void buildSourcePieces();
  std::shared_ptr<gfx::InstancedMesh> posts_, reflectors_;
  std::vector<double> postZ_;
  std::shared_ptr<gfx::Material> rock_, wallRock_, lamp_;
  std::shared_ptr<gfx::Points> stars_;
  std::vector<gfx::ObjectPtr> climbers_;
  std::vector<double> climberZ_;
};

}  // namespace velqa::worlds

// Roadside pieces of the curving-road journeys: reflector posts along both edges whose markers
// light as a wide light wave rolls past, and shooting stars that the high voices launch on
// dark nights.
#pragma once

#include <memory>
#include <vector>

#include "gfx/scene.h"
#include "worlds/kit/context.h"
#include "worlds/kit/pieces.h"
#include "worlds/kit/scenery.h"
#include "worlds/kit/street.h"
#include "worlds/pools.h"

namespace velqa::worlds::kit {

struct ReflectorConfig {
  int perSide = 24;
  double x = 6;  // distance of the posts from the road's middle
  double spacing = 20;
  uint32_t post = 0xD8D8D8;
  uint32_t marker = 0xFFB040;
};

class Reflectors {
 public:
  Reflectors(gfx::Scene& scene, const ReflectorConfig& config);
  // Scrolls the posts, lays them along the bend and lights each marker by the wave at it.
  void update(double move, const BendFn& bend, const LightWave& wave, double base);
  double z(int i) const { return z_[i]; }
  int count() const { return static_cast<int>(z_.size()); }

 private:
  ReflectorConfig cfg_;
  std::vector<double> z_;
  std::shared_ptr<gfx::InstancedMesh> posts_, markers_;
};

// Shooting stars launched by the onsets of voices from `firstVoice` up, while `open`.
class ShootingStars {
 public:
  ShootingStars(gfx::Object3D& parent, WorldRandom& random);
  void update(const WorldContext& ctx, int firstVoice, bool open);
  int launched = 0;

 private:
  WorldRandom& rnd_;
  StreakPool pool_;
};

// A curving road through open country: the road and its dashes laid along the bend, reflector
// posts that light as a wide wave (sigma 60) rolls down it, and the shooting stars the high
// voices (11-15) launch while the night allows.
class CurvingRoad {
 public:
  // A road of `asphalt` 10 wide over `ground`.
  CurvingRoad(gfx::Scene& scene, const RoadCurve& curve, uint32_t asphalt, uint32_t ground,
              const ReflectorConfig& posts, WorldRandom& random);
  // Turns the road for the distance travelled and scrolls it; the posts glow at least `glow`.
  void update(const WorldContext& ctx, double dist, double move, double glow, bool starsOpen);
  double turn() const { return turn_; }
  double bend(double z) const { return curve_.bend(turn_, z); }
  double heading(double z) const { return std::atan(curve_.slope(turn_, z)); }
  BendFn bendFn() const {
    return [this](double z) { return bend(z); };
  }
  LightWave wave{130, 60, 320};
  ShootingStars stars;

 private:
  RoadCurve curve_;
  double turn_ = 0;
  StreetRoad road_;
  Reflectors posts_;
};

}  // namespace velqa::worlds::kit

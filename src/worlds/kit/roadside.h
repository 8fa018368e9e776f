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

}  // namespace velqa::worlds::kit

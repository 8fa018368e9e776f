// The pieces of a street that the driving worlds share: a wet road that follows the bend of
// a curving road with its lane dashes, streetlamps with their pools of light and streaks in the
// wet asphalt, and traffic both ways with head and tail lights. Each piece adds its objects to
// the world's scene at construction and moves them each frame; where a world hides a piece
// (in another biome, say) it says so per item.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "gfx/material.h"
#include "gfx/scene.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

// Where an item at depth z moves sideways, and the heading of the road there.
using BendFn = std::function<double(double z)>;

struct StreetRoadConfig {
  double halfWidth = 7;
  int rows = 80;
  double nearZ = 20;
  double length = 564;
  uint32_t colour = 0x06060B;
  float roughness = 0.3f, metalness = 0.65f;
  uint32_t groundColour = 0x0A0A10;
  int dashes = 40;
  double dashSpacing = 12.6;
  double loop = 504;  // the scroll span of the dashes
};

class StreetRoad {
 public:
  StreetRoad(gfx::Scene& scene, StreetRoadConfig config);
  // Moves the dashes by `move` and lays road and dashes along the bend.
  void update(double move, const BendFn& bend, const BendFn& heading);
  gfx::Mesh& road() { return *road_; }

 private:
  StreetRoadConfig cfg_;
  std::shared_ptr<gfx::Mesh> road_;
  std::shared_ptr<gfx::InstancedMesh> dashMesh_;
  std::vector<float> rowZ_;
  std::vector<double> dashes_;
};

struct StreetLampsConfig {
  int count = 30;
  double x = 8.2;  // alternating sides
  double spacing = 33.6;
  double loop = 504;
  uint32_t colour = 0xBFD4FF;
};

class StreetLamps {
 public:
  StreetLamps(gfx::Scene& scene, StreetLampsConfig config);
  // Scrolls the lamps; a lamp that wraps takes `tagOnWrap` (the biome it is placed in, say).
  void scroll(double move, int tagOnWrap = 0);
  // The tag lamp i last wrapped with (0 at the start).
  int tag(int i) const { return tag_[i]; }
  const std::vector<int>& tags() const { return tag_; }
  // Places lamp i (shown or hidden) at its bend; glow is the lamp's opacity, rain wets the road.
  void place(int i, bool show, double bend, double glow, double darkness, double rain);
  int count() const { return cfg_.count; }
  double z(int i) const { return z_[i]; }
  double x(int i) const { return x_[i]; }

 private:
  struct Lamp {
    std::shared_ptr<gfx::Sprite> glow, reflection;
    std::shared_ptr<gfx::Mesh> pool;
  };
  StreetLampsConfig cfg_;
  std::vector<double> x_, z_;
  std::vector<int> tag_;
  std::vector<Lamp> lamps_;
  std::shared_ptr<gfx::InstancedMesh> posts_;
};

struct TrafficConfig {
  int cars = 8;
  double laneX = 3.4;
  double spacing = 38;
  double loop = 504;
};

class Traffic {
 public:
  // Draws the cars' speeds from `random`.
  Traffic(gfx::Scene& scene, TrafficConfig config, WorldRandom& random);
  // Oncoming cars come at the travel speed plus their own; the others drive away slowly.
  void update(double dt, double speed, const BendFn& bend, const BendFn& heading);
  double z(int i) const { return cars_[i].z; }

 private:
  struct Car {
    double laneX, z, speed;
    bool oncoming;
    gfx::ObjectPtr group;
  };
  TrafficConfig cfg_;
  std::vector<Car> cars_;
};

}  // namespace velqa::worlds::kit

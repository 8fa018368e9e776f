// Reusable effect pools and small building blocks for the worlds: particle bursts, line
// streaks and lightning bolts that recycle their members instead of allocating, the flapping
// wing creature and the recycling scroll step. Pools never allocate after construction; a
// request with no free member is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gfx/scene.h"
#include "worlds/three_world.h"

namespace velqa::worlds {

// Adds move to z; past `limit` it steps back by `span` and reports the wrap.
template <typename T>
bool scrollZ(T& z, double move, double limit, double span) {
  z += move;
  if (z > limit) {
    z -= span;
    return true;
  }
  return false;
}

// An additive cloud of glowing points over `g` (with per-vertex colours when it has a "color"
// attribute) in `parent`: no depth write, never culled, already sized for the detail budget.
std::shared_ptr<gfx::Points> addGlowPoints(gfx::Object3D& parent, gfx::GeometryPtr g,
                                           const gfx::TexturePtr& glow, const gfx::Color& colour,
                                           double size);

struct BurstConfig {
  double life = 1.4;
  double gravity = 12;
  std::optional<double> floorY;
  double size = 0.9;
};

struct BurstParams {
  gfx::Color color;
  double lateral = 1;
  double up = 1;
  std::optional<double> upJitter;  // default up x 0.4
  double driftZ = 0;
  gfx::Color glow{1.2f, 1.2f, 1.2f};
};

class BurstPool {
 public:
  BurstPool(gfx::Object3D& parent, const gfx::TexturePtr& glow, int emitters, int particles,
            BurstConfig config, WorldRandom& random);
  bool idle(int e) const;
  // Fires emitter e (restarting it when live).
  void burst(int e, double x, double y, double z, const BurstParams& p);
  void update(double dt, double moveZ = 0);
  int particlesPerEmitter() const { return particles_; }
  std::shared_ptr<gfx::Points> points() const { return points_; }

 private:
  struct Emitter {
    double age = -1;
    gfx::Color color, glow;
  };
  void park(int e);
  BurstConfig cfg_;
  WorldRandom& rnd_;
  int particles_;
  std::vector<Emitter> emitters_;
  std::vector<float> velocity_;
  std::shared_ptr<gfx::Points> points_;
};

struct StreakConfig {
  int count = 3;
  double life = 0.9;
  double trail = 0.12;
  uint32_t color = 0xEEF2FF;
};

class StreakPool {
 public:
  StreakPool(gfx::Object3D& parent, StreakConfig config);
  // False when every streak is in flight.
  bool fire(double x, double y, double z, double vx, double vy, double vz = 0);
  void update(double dt);
  int live() const;

 private:
  struct Streak {
    double life = -1;
    gfx::Vec3 pos, vel;
    std::shared_ptr<gfx::Line> line;
  };
  StreakConfig cfg_;
  std::vector<Streak> streaks_;
};

struct BoltConfig {
  int count = 6;
  int segs = 16;
  double cloudY = 58;
  uint32_t color = 0xEEF2FF;
};

class BoltPool {
 public:
  BoltPool(gfx::Object3D& parent, const gfx::TexturePtr& glow, BoltConfig config,
           WorldRandom& random);
  void strike(double x, double z);
  void update(double dt);
  double skyFlash = 0;
  int live() const;
  // Vertex s of bolt b (for tests).
  gfx::Vec3 vertex(int b, int s) const;
  float lineOpacity(int b) const;

 private:
  struct Bolt {
    double age = -1;
    std::shared_ptr<gfx::Line> line;
    std::shared_ptr<gfx::Sprite> glow;
  };
  BoltConfig cfg_;
  WorldRandom& rnd_;
  std::vector<Bolt> bolts_;
};

struct FlapperConfig {
  double wingW = 1, wingH = 0.5;
  std::optional<double> bodyLen;
  uint32_t color = 0x1A1018;
  std::string axis = "x";
};

struct Flapper {
  gfx::ObjectPtr group;
  std::shared_ptr<gfx::Mesh> left, right;
  double seed = 0;
  std::string axis;
  double rest = 0;
};

Flapper makeFlapper(gfx::Object3D& parent, const FlapperConfig& config, WorldRandom& random);
void flapWings(Flapper& f, double angle);

}  // namespace velqa::worlds

// Scenery the journeys share: instanced items scattered beside the path that scroll and wrap
// (trees, rocks, wheat, bales), glowing motes that drift in front of the camera (fireflies,
// embers, spores, snow), the ground, glowing materials and the straight line a passer-by
// follows. Plain scene objects moved on the CPU, so the worlds' logic tests run them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "gfx/geometry.h"
#include "gfx/material.h"
#include "gfx/scene.h"
#include "worlds/pools.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

inline float f32(double v) {
  return static_cast<float>(v);
}

// An additive, unlit, double-sided material that writes no depth: glows, beams, veils.
std::shared_ptr<gfx::Material> additive(const gfx::Color& colour, double opacity);
// A physically based material that glows in its own colour.
std::shared_ptr<gfx::Material> lit(uint32_t hex, double emissive, float roughness = 0.7f);
// A flat ground of `colour`, `width` x `depth`, its far edge at -depth + 40.
std::shared_ptr<gfx::Mesh> addGround(gfx::Scene& scene, uint32_t colour, double width = 600,
                                     double depth = 700);
// Adds a mesh of `g` and `m` to `parent` at `at`, turned by `turn`; returns it.
std::shared_ptr<gfx::Mesh> addPart(gfx::Object3D& parent, gfx::GeometryPtr g,
                                   std::shared_ptr<gfx::Material> m, const gfx::Vec3& at,
                                   const gfx::Euler& turn = {});
// `count` glow sprites of w x h in `parent`, sprite k coloured `colour(k)`.
std::vector<std::shared_ptr<gfx::Sprite>> glowSprites(gfx::Object3D& parent, int count, double w,
                                                      double h,
                                                      const std::function<gfx::Color(int)>& colour,
                                                      double opacity);
// A low bank of mist: `count` wide pale sprites along both sides of the path ahead.
std::vector<std::shared_ptr<gfx::Sprite>> mistBank(gfx::Object3D& parent, int count,
                                                   uint32_t colour, double opacity);
// A slender four-legged animal (deer, stag) of `coat`, facing -x, its hooves at y 0, hidden
// until it is shown; its head bends down by `graze` (0 = held up). Returns the group.
gfx::ObjectPtr quadruped(gfx::Object3D& parent, std::shared_ptr<gfx::Material> coat, double scale,
                         double graze);
// A round limb swept along a smooth curve: a quadratic curve from `from` through the pull of
// `bend` to `to`, its radius running from `r0` to `r1` (necks, tails, trunks, stalks). Closed
// at both ends, so it reads from any side.
gfx::GeometryPtr limb(const gfx::Vec3& from, const gfx::Vec3& bend, const gfx::Vec3& to, double r0,
                      double r1, int rings = 10, int sides = 8);
// A flapper whose wings glow faintly in their own colour, so it reads against a dark sky.
Flapper flyer(gfx::Object3D& parent, const FlapperConfig& config, WorldRandom& random,
              double glow = 0.4);
// Puts a flapper at `at`, heading along `heading` (radians about y), wings beating at `rate`.
void fly(Flapper& f, const gfx::Vec3& at, double heading, double t, double rate = 9,
         double beat = 0.7);
// Merges the plain meshes directly under `group` that share a material into one mesh per
// material, each part's placement baked in, so an item of many parts costs a draw or two (and
// as few in the shadow pass). Child groups, sprites and instanced meshes stay as they are.
void mergeParts(gfx::Object3D& group);
// Where a passer-by is at progress p (0..1) on its way from `from` to `to`.
gfx::Vec3 along(const gfx::Vec3& from, const gfx::Vec3& to, double p);

// One drawn part of a scattered item, raised by `lift` (scaled with the item).
struct ScatterPart {
  gfx::GeometryPtr geometry;
  std::shared_ptr<gfx::Material> material;
  double lift = 0;
};

struct ScatterConfig {
  int count = 60;
  double nearX = 8, farX = 60;  // distance from the path, either side
  double span = 300;            // the items stand over this depth and wrap past `limit`
  double limit = 15;
  double scaleMin = 1, scaleMax = 1;
  double y = 0;
  double parallax = 1;  // share of the travel the items move by
  bool bothSides = true;
};

// Tilt of item i at (x, z): lean sideways (about z) and forward (about x).
struct Lean {
  double side = 0, forward = 0;
};
using LeanFn = std::function<Lean(int i, double x, double z)>;
using BendFn = std::function<double(double z)>;

class Scatter {
 public:
  Scatter(gfx::Scene& scene, std::vector<ScatterPart> parts, const ScatterConfig& config,
          WorldRandom& random);
  // Scrolls by move x parallax; wrapped items are re-placed at random beside the path.
  void update(double move, const BendFn& bend = nullptr, const LeanFn& lean = nullptr);
  int count() const { return static_cast<int>(items_.size()); }
  double x(int i) const { return items_[i].x; }
  double z(int i) const { return items_[i].z; }
  double scale(int i) const { return items_[i].scale; }
  gfx::InstancedMesh& mesh(int part) { return *meshes_[part]; }

 private:
  struct Item {
    double x, z, scale, yaw;
  };
  void place(Item& it);
  std::vector<ScatterPart> parts_;
  ScatterConfig cfg_;
  WorldRandom& rnd_;
  std::vector<Item> items_;
  std::vector<std::shared_ptr<gfx::InstancedMesh>> meshes_;
};

struct MotesConfig {
  int count = 200;
  double width = 60, yMin = 0.5, yMax = 10, depth = 120, nearZ = 8;
  uint32_t colour = 0xFFE9A0;
  double size = 0.5;
  double fall = 0;      // units a second downward (negative rises)
  double wander = 0.6;  // sideways drift amplitude
  double parallax = 1;
};

// Glowing points that drift in a box in front of the camera and wrap around it.
class Motes {
 public:
  Motes(gfx::Object3D& parent, const MotesConfig& config, WorldRandom& random);
  // `rise` adds to the upward speed this frame.
  void update(double dt, double move, double t, double opacity, double rise = 0);
  gfx::Points& points() { return *points_; }

 private:
  MotesConfig cfg_;
  std::vector<float> phase_;
  std::shared_ptr<gfx::Points> points_;
};

}  // namespace velqa::worlds::kit

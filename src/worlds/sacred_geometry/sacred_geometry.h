// Sacred Geometry: a ride inside a glowing wireframe tube along a closed loop. Every face of
// the tube has its own hue, walking round the colour wheel and back; five coloured lights
// chase along the loop driven by the voices, a headlight sweeps ahead on the snare, and on
// every section change (or every 30 s) the tube's cross-section steps to the next number of
// sides, the old tube fading into the new.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/three_world.h"

namespace velqa::worlds {

namespace sacred_geometry {
inline constexpr int SEGMENTS = 1000, LIGHTS = 5;
inline constexpr std::array<int, 5> SIDES = {3, 4, 5, 6, 8};
inline constexpr double RADIUS = 2, RIDE = 0.009, CHASE = 0.06, FADE_SEC = 1.2, STEP_SEC = 30;
// The loop's control points as given (x, z, y), the first repeated at the end.
const std::vector<gfx::Vec3>& loopTable();
// The points with consecutive duplicates removed, the closing one (last equal to first)
// included: a repeated point would give the spline a zero-length segment and a NaN tangent.
std::vector<gfx::Vec3> dedupePath(const std::vector<gfx::Vec3>& points);
// The hue in degrees of face f: 0 -> 360 -> 0, one degree per face.
inline int faceHue(int f) {
  const int k = f % 720;
  return k <= 360 ? k : 720 - k;
}
}  // namespace sacred_geometry

class CoasterWorld : public ThreeWorldMode {
 public:
  CoasterWorld();
  double u = 0;        // the camera's place on the loop, 0..1 by arc length
  double chase = 0;    // the lights' place
  int sidesIndex = 0;  // into SIDES
  double fade = 1;     // 0..1 from the old tube to the new
  int steps = 0;

 protected:
  void build() override;
  void tick(const WorldContext& ctx) override;

 private:
  std::unique_ptr<gfx::geometry::ClosedSpline> path_;
  std::array<std::shared_ptr<gfx::Mesh>, 5> tubes_;
  int oldIndex_ = 0;
  double sinceStep_ = 0;
  std::shared_ptr<gfx::Light> ambient_;
  std::shared_ptr<gfx::PointLight> headlight_;
  std::array<std::shared_ptr<gfx::PointLight>, sacred_geometry::LIGHTS> lights_;
};

}  // namespace velqa::worlds

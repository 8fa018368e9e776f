// Living Painting: one still picture brought to life with its depth map. The picture lies on a
// finely divided plane whose points are pushed toward the viewer by their depth, so the scene
// gains real parallax as the camera drifts and slowly dollies in and out; bright parts of the
// picture flare with the beat and bloom; distance fog lets the far scene recede; glowing spores
// rise in front of it.
//
// Sections: the picture paths and the plain rules of the shader and camera (tested without a
// GPU); the world.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace painting {

inline constexpr const char* DEFAULT_PICTURE = "/scenes/mushroom-forest.webp";
inline constexpr double BASE_DISTANCE = 12;
inline constexpr double DEPTH_SCALE = 4.2;
inline constexpr int SEGMENTS = 220;
inline constexpr int SPORES = 300;
inline constexpr uint32_t FOG_COLOUR = 0x0A0C12;
inline constexpr double FOG_DENSITY = 0.05;
// Depth of a vertex that stays on the plane (also the depth of a picture without a map).
inline constexpr double REST_DEPTH = 0.4;

// The picture shown: a path set by the player (its picture option), else the default.
void setPicture(const std::string& path);
std::string picture();
// The depth map beside a picture: its final extension (.webp, .png, .jpg or .jpeg, any letter
// case) replaced by "-depth.png"; any other path is its own depth map.
std::string depthPathFor(const std::string& picturePath);

// Cover-fit of the picture to the screen: the uv the plane's corner (u, v) shows.
struct Uv {
  double u, v;
};
Uv coverFit(double u, double v, double screenAspect, double imageAspect);
// How far a vertex comes toward the camera for its depth.
inline double displacement(double depth) {
  return (depth - REST_DEPTH) * DEPTH_SCALE;
}
// The slow dolly toward the picture at time t.
inline double dollyPush(double t, double intensity) {
  return (0.5 - 0.5 * std::cos(0.06 * t)) * 5.5 * (0.7 + 0.5 * intensity);
}

// Reads a picture: from the bundle, or a local file the user named.
std::optional<std::vector<uint8_t>> readPicture(const std::string& path, std::string* error);

}  // namespace painting

class LivingPaintingWorld : public ThreeWorldMode {
 public:
  LivingPaintingWorld();

  // ---- State, readable by tests ----
  double paletteShift = 0;
  double paintingFlare = 0;
  bool ready() const;
  bool hasDepth() const;
  float uniform(const std::string& name) const;
  gfx::Color fogColour() const;

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  void buildPlane();
  void buildSpores();

  std::shared_ptr<gfx::Material> material_;
  std::shared_ptr<gfx::Mesh> plane_;
  std::shared_ptr<gfx::Points> spores_;
  std::vector<double> sporePhase_;
};

}  // namespace velqa::worlds

// Earth from Orbit: looking down on the Earth from low orbit. The planet turns below with its
// oceans, continents, polar caps and cloud shell, the sun lights one side so the terminator
// and the night side's city lights show, a thin blue atmosphere glows on the limb and auroras
// hang over the pole; sixteen surface features (storm cells with lightning, city clusters)
// glow with their voices, brighter on the night side. High voices fire meteors; a drop brings
// sunrise over the limb.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace earth_orbit {
inline constexpr double RADIUS = 130, TILT = -0.5;
inline constexpr gfx::Vec3 CENTRE{0, -148, -95}, SUN_FROM{-420, 10, -160};
inline constexpr int MAP_W = 2048, MAP_H = 1024, CLOUD_W = 1024, CLOUD_H = 512;
// The painted surface (RGBA rows, first row at the south pole, as a texture's first row is its
// bottom): oceans, nine continents, polar caps. `cities` gets the night lights (RGBA, black where
// there are none).
void paintPlanet(std::vector<uint8_t>& surface, std::vector<uint8_t>& cities);
// The cloud shell's opacity (RGBA, white with opacity in every channel).
std::vector<uint8_t> paintClouds();
// Whether the painted surface is land at longitude u and latitude v (both 0..1, v = 0 at the
// north pole).
bool isLand(double u, double v);
// The spin in radians a second for the intensity and the beat pump.
inline double spinRate(double intensity, double pump) {
  return 0.004 + 0.009 * intensity + 0.01 * pump;
}
// The planet starts turned so that its broadest land faces the camera.
inline constexpr double FACE_SPIN = -2.4;
// The map longitude (0..1) facing the camera after `spin` radians: the sphere's u = 0.25 faces
// +z unturned, and turning by a moves it by -a / 2 pi.
inline double facingLongitude(double spin) {
  const double u = 0.25 - (FACE_SPIN + spin) / (2 * gfx::PI);
  return u - std::floor(u);
}
// A point on the planet's face toward the camera for longitude and latitude (radians).
gfx::Vec3 onFace(double longitude, double latitude, double lift = 0);
}  // namespace earth_orbit

class OrbitWorld : public kit::JourneyWorld {
 public:
  OrbitWorld();
  double spin = 0, rise = 0;
  int meteors = 0;
  std::array<double, VOICE_PIECES> dayLight{};

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  void posePiece(int i, gfx::Object3D& g, double x, double y, double z) override;
  double pieceHeight(int i) override { return -0.55 + ((i * 7) % 16) / 15.0 * 1.15; }

 private:
  gfx::ObjectPtr tilt_;
  std::shared_ptr<gfx::Mesh> planet_, clouds_, atmosphere_;
  std::shared_ptr<gfx::Sprite> sun_;
  std::vector<std::shared_ptr<gfx::Sprite>> aurora_;
  std::unique_ptr<StreakPool> meteors_;
};

}  // namespace velqa::worlds

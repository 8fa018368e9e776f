// Starfarer: a cruise forward through deep space. Sixteen painted planets drift past (one per
// voice, each with a thin glowing atmosphere and a halo in its voice's colour), asteroids
// tumble on a ring around the flight path, coloured nebulae hang at three depths, a distant
// sun burns with its corona, a ring station turns far off, star streaks rush past and stretch
// with speed, and comets cross on section changes. Drops, or a long wait without one,
// alternate between a warp jump and a nova.
//
// Sections: the set-piece clock and planet painters (plain logic); the world class.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::platform::gpu {
class Canvas2D;
}

namespace velqa::worlds {

namespace starfarer {

inline constexpr double DEPTH = 700;
inline constexpr int ASTEROIDS = 56;
inline constexpr int FAR_STARS = 900;
inline constexpr int STREAKS = 220;
inline constexpr int PLANETS = 16;
inline constexpr int NEBULAE = 9;
inline constexpr int DOCK_LIGHTS = 4;
inline constexpr double OVERDUE_START = 26;
inline constexpr double OVERDUE_LIMIT = 75;

enum class PlanetKind { Gas, Rock, Ice, Lava, Ocean };
const char* planetKindName(PlanetKind k);
inline PlanetKind planetKindOf(int i) {
  return static_cast<PlanetKind>(i % 5);
}

enum class SetPiece { None, Warp, Nova };

// Drops, or 75 s without one, alternate a warp jump (A) and a nova (B); the wait starts at
// 26 s, so the first set-piece without any drop comes at 49 s.
inline kit::DropSetPieces makeSetPieceClock() {
  return kit::DropSetPieces(2, 5, kit::Overdue{OVERDUE_LIMIT, OVERDUE_START});
}

// Paints the equirectangular picture of a planet (256 x 128) with the seeded generator.
void paintPlanet(platform::gpu::Canvas2D& canvas, PlanetKind kind, int seed);

// Where a planet lands when it wraps: by its voice's pan, but never closer to the flight path
// than 2R + 12. `r1` and `r2` are the random draws for the push-out and the height.
struct PlanetPlace {
  double x, y;
};
PlanetPlace placePlanet(double pan, int i, double radius, double r1, double r2);

}  // namespace starfarer

class StarfarerWorld : public ThreeWorldMode {
 public:
  StarfarerWorld();

  // ---- State, readable by tests ----
  double dist = 0;
  double stationZ = -560;
  kit::PasserBy comet{8};  // a comet crosses on section changes, one at a time
  double novaT = -1;
  double warp = 0;
  kit::DropSetPieces setPieces = starfarer::makeSetPieceClock();
  double speed = 0;
  double stretch = 1;
  int setPieceCount(starfarer::SetPiece kind) const {
    return kind == starfarer::SetPiece::Warp ? warps_ : novas_;
  }
  gfx::Vec3 planetPosition(int i) const {
    return {float(planets_[i].x), float(planets_[i].y), float(planets_[i].z)};
  }
  double planetRadius(int i) const { return planets_[i].radius; }
  // Forces planet i to wrap on the next tick (for tests of the re-placement).
  void sendPlanetBehind(int i) { planets_[i].z = 31; }
  bool cometVisible() const;
  gfx::Color background() const { return scene->background.value_or(gfx::Color{}); }

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  struct Planet {
    double x, y, z, radius, spin;
    starfarer::PlanetKind kind;
    gfx::ObjectPtr group;
    std::shared_ptr<gfx::Mesh> body, atmosphere;
    std::shared_ptr<gfx::Sprite> halo;
  };
  struct Asteroid {
    double x, y, z, size, rx, ry;
  };
  struct Nebula {
    int band;
    double z;
    std::shared_ptr<gfx::Sprite> sprite;
  };

  void buildSetup();
  void buildSun();
  void buildPlanets();
  void buildAsteroids();
  void buildNebulae();
  void buildStars();
  void buildStation();
  void buildCometAndNova();
  gfx::TexturePtr planetTexture(starfarer::PlanetKind kind, int seed);
  void placeAsteroid(Asteroid& a);
  void resetStreak(int i, bool atBuild);

  kit::OwnSky sky_{gfx::Color::hex(0x030309), 0.12};
  int warps_ = 0, novas_ = 0;

  gfx::ObjectPtr sun_;
  std::shared_ptr<gfx::Sprite> sunCore_;
  std::vector<Planet> planets_;
  std::vector<Asteroid> asteroids_;
  std::shared_ptr<gfx::InstancedMesh> asteroidMesh_;
  std::vector<Nebula> nebulae_;
  std::shared_ptr<gfx::Points> farStars_;
  std::shared_ptr<gfx::Line> streaks_;
  gfx::ObjectPtr station_;
  std::vector<std::shared_ptr<gfx::Sprite>> dockLights_;
  gfx::ObjectPtr comet_;
  std::shared_ptr<gfx::Sprite> cometTail_;
  gfx::ObjectPtr nova_;
  std::shared_ptr<gfx::Mesh> novaRing_;
  std::shared_ptr<gfx::Sprite> novaFlash_;
};

}  // namespace velqa::worlds

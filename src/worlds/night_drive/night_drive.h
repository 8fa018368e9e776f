// Night Drive 3D: a ride along a wet, gently curving and rolling road through a city at
// night. Rain falls, buildings glow with lit windows, streetlamps pool light on the asphalt,
// billboards cycle through the palette, sixteen neon signs (one per voice) flash with their
// instrument and mirror themselves in the wet road, and traffic passes both ways. Musical
// chapters turn the drive from city to forest and back (rain turns to snow, leaves blow
// across the road); day rises and falls, and storms bring lightning.
//
// Sections: constants and state; the biome clock and set-piece scheduler (plain logic); the
// world class.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace nightdrive {

inline constexpr double ROAD_HALF_WIDTH = 7;
inline constexpr double SLOT_LENGTH = 14;
inline constexpr int SLOTS = 36;
inline constexpr double LOOP = SLOT_LENGTH * SLOTS;  // 504
inline constexpr int BUILDINGS = 72;
inline constexpr int ROOFTOPS = 30;
inline constexpr int BEACONS = 12;
inline constexpr int DASHES = 40;
inline constexpr int LAMPS = 30;
inline constexpr int SIGN_POLES = 10;
inline constexpr int BILLBOARDS = 6;
inline constexpr int CARS = 8;
inline constexpr int SNOWFLAKES = 900;
inline constexpr int LEAVES = 110;
inline constexpr int TREES = 120;
inline constexpr int ROAD_ROWS = 80;
inline constexpr int SIGNS = 16;
inline constexpr double BIOME_DWELL_SEC = 35;

// The road's curve: it starts straight and never bends at the camera.
inline constexpr kit::RoadCurve CURVE{1.1, 0.011, 0.0042, 1.3, 0.0016};
inline double bendAt(double turn, double z) {
  return CURVE.bend(turn, z);
}
inline double bendSlope(double turn, double z) {
  return CURVE.slope(turn, z);
}
inline double turnAt(double dist) {
  return CURVE.turnAt(dist);
}

}  // namespace nightdrive

class CityRideWorld : public kit::RigWorld {
 public:
  CityRideWorld();

  // ---- State, readable by tests ----
  double dist = 0;
  double turn = 0;
  // The city/forest decision: a section change flips it when more than 35 s have passed.
  kit::SectionFlip biome{nightdrive::BIOME_DWELL_SEC};
  double biomeMix = 0;
  // Drops alternate the sign surge (A) and the billboard blitz (B).
  kit::DropSetPieces drops{2.4, 2.8};
  kit::LightWave wave{170, 12, 280};
  double bassGlow = 0;

  struct Building {
    double x, z, w, h, d;
    int biome = 0;
  };
  struct Tree {
    double x, z, s, sway;
    int biome = 0;
  };
  struct Scroller {
    double x, y, z;
    int biome = 0;
  };
  const std::vector<Building>& buildings() const { return buildings_; }
  const std::vector<Tree>& trees() const { return trees_; }
  // The biome each streetlamp was placed in when it last wrapped.
  const std::vector<int>& lampBiomes() const { return lamps_->tags(); }
  // Where sign i stands before bending (x) and its depth.
  double signX(int i) const { return signs_[i].x; }
  double signZ(int i) const { return signs_[i].z; }
  const gfx::InstancedMesh& buildingMesh() const { return blocks_->mesh(); }
  const gfx::Points& snow() const { return *snow_; }
  const gfx::Material& windowMaterial() const { return blocks_->material(); }

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  struct Leaf {
    double x, y, z, vx = 0, vy = 0, vz = 0, spin;
  };
  struct Rooftop {
    int building;
    double dx, size;
  };
  struct Beacon {
    int building;
    double phase;
    std::shared_ptr<gfx::Sprite> sprite;
  };
  struct Pole {
    double x, z;
    int side;
    int biome = 0;
    gfx::ObjectPtr group;
  };
  struct Billboard {
    double x, y, z, hue;
    int side;
    int biome = 0;
    std::shared_ptr<gfx::Mesh> mesh;
  };
  struct Sign {
    double x, y, z;
    double angle = 0;  // spinner
    gfx::ObjectPtr group;
    std::vector<std::shared_ptr<gfx::Mesh>> parts;
    std::shared_ptr<gfx::Mesh> reflection;
  };

  void buildAtmosphere();
  void buildBuildings();
  void buildTrees();
  void buildLeaves();
  void buildRooftops();
  void buildPoles();
  void buildBillboards();
  void buildSigns();
  void buildSnow();
  void respondSign(int i, double amp, double fl, const gfx::Color& col, double t, double dt);
  void placeSign(int i, const WorldContext& ctx);

  std::unique_ptr<kit::StreetRoad> road_;
  std::unique_ptr<kit::StreetLamps> lamps_;
  std::unique_ptr<kit::Traffic> traffic_;

  std::vector<Building> buildings_;
  std::vector<Tree> trees_;
  std::vector<Leaf> leaves_;
  std::vector<Rooftop> rooftops_;
  std::vector<Beacon> beacons_;
  std::vector<Pole> poles_;
  std::vector<Billboard> billboards_;
  std::array<Sign, nightdrive::SIGNS> signs_{};

  std::unique_ptr<kit::CityBlocks> blocks_;
  std::shared_ptr<gfx::InstancedMesh> trunkMesh_, canopyMesh_, leafMesh_, rooftopMesh_;
  std::shared_ptr<gfx::Points> snow_;
  gfx::TexturePtr beaconGlow_;
};

}  // namespace velqa::worlds

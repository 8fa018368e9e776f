// Midnight Drive: the realistic remake of the night drive. A curving city highway in the rain
// under the journey rig's sky: glass, brick and office towers whose windows re-light on every
// drop, wet asphalt that mirrors the lamps, traffic both ways, crosswalk signals on their
// cycle, sixteen apartment windows that light on their voice's onset, four billboards that
// flip when their voices flash hard, a helicopter whose searchlight locks on drops, an
// emergency vehicle racing past, and a train crossing the far bridge on section changes.
// Section changes more than 40 s apart turn the city into the outskirts (pines and farms) and
// back.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace midnight {

inline constexpr double LOOP = 504;
inline constexpr int BLOCKS_PER_KIND = 24;  // glass, brick, office
inline constexpr int PINES = 90;
inline constexpr int BARNS = 12;
inline constexpr int BILLBOARD_VOICES[] = {4, 7, 10, 13};
inline constexpr kit::RoadCurve CURVE{0.9, 0.009, 0.0037, 1.3, 0.0014};
// The crosswalk signal: green 6 s, amber 1.5 s, then red until the cycle of 13.5 s ends.
enum class Signal { Green, Amber, Red };
inline Signal signalAt(double sinceReset) {
  const double p = std::fmod(sinceReset, 13.5);
  return p < 6 ? Signal::Green : (p < 7.5 ? Signal::Amber : Signal::Red);
}

}  // namespace midnight

class NightCityWorld : public kit::RigWorld {
 public:
  NightCityWorld();

  // ---- State, readable by tests ----
  double dist = 0, turn = 0, speed = 0;
  kit::SectionFlip outskirts{40};
  int facadeVariant = 0;  // advances on every drop
  // Drops, or every 70 s (the first at 30 s), send an emergency vehicle racing past in 4 s.
  kit::PasserBy emergency{4, kit::Overdue{70, 40}};
  kit::PasserBy train{
      9, kit::Overdue{55, 20}};  // section changes, or 55 s without one (first at 35 s)
  kit::LightWave wave{170, 13, 320};
  double searchLock = 0;                         // the searchlight's lock, 1 on a drop, tau 3 s
  double signalClock = 0;                        // seconds since the signals last reset
  std::array<double, VOICE_PIECES> windowLit{};  // apartment windows, tau 2.4 s
  std::array<int, 4> billboardFlips{};
  double roadMetalness() const;

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  struct Block {
    double x, z, w, h, d;
    int biome = 0;
  };
  struct Piece {
    double x, z;
    gfx::ObjectPtr group;  // a small dark house front with the lit window
    std::shared_ptr<gfx::Mesh> glass;
  };
  void buildAtmosphere();
  void buildCity();
  void buildOutskirts();
  void buildStreet();
  void buildWindows();
  void buildSetPieces();

  std::array<std::unique_ptr<kit::CityBlocks>, 3> blocks_;
  std::array<std::array<gfx::TexturePtr, 3>, 3> facades_;  // [kind][variant]
  std::vector<Block> city_;
  std::vector<Block> farm_;  // pines and barns share the scroll
  std::shared_ptr<gfx::InstancedMesh> pineMesh_, barnMesh_;
  std::unique_ptr<kit::StreetRoad> road_;
  std::unique_ptr<kit::StreetLamps> lamps_;
  std::unique_ptr<kit::Traffic> traffic_;
  gfx::TexturePtr asphalt_;
  std::array<Piece, VOICE_PIECES> windows_{};
  std::array<double, 4> billboardRest_{};
  std::array<std::shared_ptr<gfx::Mesh>, 4> billboards_;
  double crossZ_ = -90;
  gfx::ObjectPtr crossing_;
  std::array<std::shared_ptr<gfx::Sprite>, 2> signalLights_;
  gfx::ObjectPtr heli_, ambulance_, trainCars_;
  std::shared_ptr<gfx::Mesh> beam_;
  std::array<std::shared_ptr<gfx::Sprite>, 2> strobes_;
};

}  // namespace velqa::worlds

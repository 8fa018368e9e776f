// Starship: a flight down the interior corridor of a starship. Ribbed hull panels with lit
// windows stream past, bulkhead doors slide open as the camera nears, gantries cross overhead
// and a reactor core crackles with arcs. The corridor opens twice on each pass through the
// ship: into a hangar where docked shuttles fire their engines with the voices and the kick on
// their side, and into an observation hall under a glass dome looking out on a ringed planet
// and the stars. Sixteen wall consoles glow with their voices and vent steam on their onsets. Drops
// bring a reactor surge or a red alert; a maintenance drone flies up the corridor on section
// changes.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace starship {
inline constexpr double RADIUS = 7, SHIP = 540, DOOR_OPEN_AT = 34, CONSOLE_X = 6.45;
inline constexpr int RIBS = 36, DOORS = 3, SHUTTLES_PER_SIDE = 3;
// The ship's sections along one pass (depths from its bow; negative is further in): the hangar
// and the observation hall open out of the corridor, the reactor core stands between them.
inline constexpr double HANGAR_FROM = -100, HANGAR_TO = -190, CORE_Z = -270, HALL_FROM = -330,
                        HALL_TO = -400;
enum class Section { Corridor, Hangar, Reactor, Observation };
// The section around the camera (at z 6) when the ship has scrolled by shipZ (0..SHIP).
inline Section sectionAt(double shipZ) {
  const double z = 6 - shipZ;
  if (z <= HANGAR_FROM && z >= HANGAR_TO) return Section::Hangar;
  if (z <= HALL_FROM && z >= HALL_TO) return Section::Observation;
  if (std::abs(z - CORE_Z) <= 20) return Section::Reactor;
  return Section::Corridor;
}
// How hard the docked shuttles on `side` (-1 left, +1 right) fire their engines (0..1): the
// strongest flash of the voices panned to that side, or the kick when it sits on that side. A
// centred kick is on both sides; a centred voice on neither.
inline double shuttleThrust(const std::array<double, 16>& flash, const std::array<double, 16>& pan,
                            double kickHit, double kickPan, int side) {
  double v = 0;
  for (int i = 0; i < 16; ++i)
    if (pan[i] * side > 0.1) v = std::max(v, flash[i]);
  if (kickPan * side > 0.1 || std::abs(kickPan) <= 0.1) v = std::max(v, kickHit);
  return std::clamp(v, 0.0, 1.0);
}
// Which wall console i stands on: the pan's side, or the index parity when centred.
inline double consoleSide(double pan, int i) {
  if (pan > 0) return 1;
  if (pan < 0) return -1;
  return i % 2 ? 1 : -1;
}
// How far a bulkhead door's halves have slid open (0 shut .. 1 open) at depth z.
inline double doorOpen(double z) {
  return std::clamp((z + DOOR_OPEN_AT) / 14 + 1, 0.0, 1.0);
}
}  // namespace starship

class StarshipWorld : public kit::JourneyWorld {
 public:
  StarshipWorld();
  double alert = 0, reactor = 0;
  int steamVents = 0;
  std::array<double, 2> thrust{};  // left and right shuttles' engines this frame

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override;
  double pieceAcross(int i, double pan, double) const override {
    return starship::consoleSide(pan, i) * starship::CONSOLE_X;
  }
  double pieceHeight(int i) override { return -2.2 + (i % 3) * 1.6; }
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;

 private:
  gfx::ObjectPtr ship_;
  std::shared_ptr<gfx::Material> ribMat_, stripMat_;
  std::vector<std::pair<gfx::ObjectPtr, gfx::ObjectPtr>> doors_;
  std::vector<double> doorZ_;
  std::shared_ptr<gfx::Mesh> core_;
  std::unique_ptr<BoltPool> arcs_;
  std::unique_ptr<BurstPool> steam_;
  gfx::ObjectPtr drone_;
  double shipZ_ = 0;
  // The rooms that open out of the corridor, built in both halves of the ship.
  void buildHangar(double z0);
  void buildHall(double z0);
  gfx::ObjectPtr shuttle(int side);
  void buildOutside();
  std::array<std::shared_ptr<gfx::Material>, 2> engineMat_, plumeMat_;
  std::array<std::vector<std::shared_ptr<gfx::Sprite>>, 2> plumes_;
  std::shared_ptr<gfx::Material> hangarLightMat_;
  gfx::ObjectPtr outside_;  // the planet and the stars, seen only from the hall
};

}  // namespace velqa::worlds

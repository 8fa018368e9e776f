// Starship: a flight down the interior corridor of a starship. Ribbed hull panels with lit
// windows stream past, bulkhead doors slide open as the camera nears, gantries cross overhead
// and a reactor core crackles with arcs; sixteen wall consoles glow with their voices and vent
// steam on their onsets. Drops bring a reactor surge or a red alert; a maintenance drone flies
// up the corridor on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace starship {
inline constexpr double RADIUS = 7, SHIP = 540, DOOR_OPEN_AT = 34, CONSOLE_X = 6.45;
inline constexpr int RIBS = 36, DOORS = 3;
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
};

}  // namespace velqa::worlds

// Snow Pass: a night mountain road in falling snow. The road curves between snow banks and
// pines under the moon, a lit tunnel comes every 520 units, far mountains stand white, and
// sixteen roadside pieces (sign, cabin with a lit window, snowman, beacon, ...) glow with their
// voices. Drops bring an avalanche on a far slope or an aurora; a hare hops across on section
// changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace snow_pass {
inline constexpr double TUNNEL_EVERY = 520, TUNNEL_LEN = 90, FIRST_TUNNEL = 160;
inline constexpr int SEGMENTS = 34, LIT_PINES = 16;
inline constexpr double PINE_TOP = 9.1;  // the snow cap's tip on a pine of scale 1
// The size of a voice-lit pine top for the voice's amplitude and flash.
inline double pineLightSize(double amp, double flash) {
  return 1.2 + 1.2 * amp + 1.2 * flash;
}
// The road's offset at depth z for the bend: bend x (d / 140)^2, d = clamp(12 - z, 0, 230).
inline double roadOffset(double bend, double z) {
  const double d = std::clamp(12 - z, 0.0, 230.0);
  return bend * (d / 140) * (d / 140);
}
// Distance from travel distance `dist` to the start of the next tunnel (negative inside one).
inline double toTunnel(double dist) {
  const double into = std::fmod(dist + TUNNEL_EVERY - FIRST_TUNNEL, TUNNEL_EVERY);
  return into > TUNNEL_EVERY - TUNNEL_LEN ? into - TUNNEL_EVERY : TUNNEL_EVERY - TUNNEL_LEN - into;
}
}  // namespace snow_pass

class SnowPassWorld : public kit::JourneyWorld {
 public:
  SnowPassWorld();
  double bend = 0, bendTarget = 0, nextBendSec = 10;
  const kit::Scatter& litPines() const { return *litPines_; }
  const gfx::Sprite& pineTop(int i) const { return *pineTops_[i]; }

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double bendAt(double z) const override { return snow_pass::roadOffset(bend, z); }
  double pieceAcross(int i, double pan, double draw) const override {
    return kit::VoiceLane{30, 9}.place(pan, i, draw);
  }

 private:
  std::shared_ptr<gfx::InstancedMesh> road_, banks_;
  std::unique_ptr<kit::Scatter> pines_, litPines_;
  std::unique_ptr<kit::Motes> snow_;
  gfx::ObjectPtr tunnel_, hare_;
  std::vector<std::shared_ptr<gfx::Sprite>> aurora_, tunnelLamps_, pineTops_, pineHalos_;
  std::unique_ptr<BurstPool> avalanche_;
  double age_ = 0;
};

}  // namespace velqa::worlds

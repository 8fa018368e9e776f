// Lost Valley: a walk through a prehistoric valley toward a smoking volcano under a huge low
// sun. Long-necked sauropods walk beside the path, a theropod stalks, a triceratops grazes by
// the marsh and pterosaurs circle. Big low hits thump the ground (the camera and the animals
// jolt). Sixteen relics of the valley glow with their voices. Drops bring the theropod's roar
// (a ring of light across the ground) or a pterosaur dive; a meteor streaks across the sky on
// section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace lost_valley {
inline constexpr int HERD = 4;
inline constexpr int PTEROSAURS = 5;
// The ground thump: struck by a low hit above 0.8 or a kick above 0.5, tau 0.18 s.
struct Thump {
  double value = 0;
  void update(double lowHit, double kickHit, double dt) {
    if (lowHit > 0.8 || kickHit > 0.5) value = 1;
    value *= std::exp(-dt / 0.18);
  }
};
}  // namespace lost_valley

class DinosWorld : public kit::JourneyWorld {
 public:
  DinosWorld();
  lost_valley::Thump thump;
  bool meteorFlying() const { return meteor_ && meteor_->live() > 0; }

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceGain(const WorldContext&) const override { return 0.4 + 0.6 * sky.darkness; }

 private:
  struct Beast {
    gfx::ObjectPtr group;
    double x, z, pace;
  };
  enum class Kind { Sauropod, Theropod, Ceratops };
  Beast makeBeast(Kind kind, double length, double neck, double tail, double height, uint32_t hide);
  std::vector<Beast> beasts_;  // the herd, then the theropod, then the triceratops
  std::vector<Flapper> pterosaurs_;
  std::unique_ptr<kit::Motes> fireflies_;
  std::unique_ptr<kit::Scatter> ferns_;
  std::unique_ptr<StreakPool> meteor_;
  std::shared_ptr<gfx::Mesh> roarRing_, crater_;
  std::vector<std::shared_ptr<gfx::Sprite>> smoke_;
};

}  // namespace velqa::worlds

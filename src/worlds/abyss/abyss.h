// Abyss: a deep-sea glide. Light falls in shafts from above, bubbles rise, plankton glitters,
// schools of fish circle, two divers swim with lamps and a manta circles far off; sixteen
// bioluminescent creatures bob past and glow with their voices. Drops send a bioluminescent
// shockwave or a manta dive; a breakdown (or a long wait) sends a whale across, a shift (or a
// long wait) a lit submarine.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"
#include "worlds/kit/sea_life.h"

namespace velqa::worlds {

namespace abyss {
inline constexpr int FISH = 90;
inline constexpr double WHALE_SEC = 26, SUB_SEC = 20;
inline constexpr kit::Overdue WHALE_WAIT{80, 50}, SUB_WAIT{70, 30};  // first after 30 and 40 s
}  // namespace abyss

class OceanWorld : public kit::JourneyWorld {
 public:
  OceanWorld();
  kit::PasserBy whale{abyss::WHALE_SEC, abyss::WHALE_WAIT};
  kit::PasserBy submarine{abyss::SUB_SEC, abyss::SUB_WAIT};

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceHeight(int) override { return -6 + r() * 26; }
  double pieceBob(double x, double z) const override;

 private:
  std::vector<std::shared_ptr<gfx::Sprite>> rays_;
  std::unique_ptr<kit::Motes> bubbles_, plankton_;
  std::shared_ptr<gfx::InstancedMesh> fish_;
  std::vector<gfx::ObjectPtr> divers_;
  Flapper manta_;
  kit::Swimmer whale_;
  gfx::ObjectPtr sub_;
  double t_ = 0;
};

}  // namespace velqa::worlds

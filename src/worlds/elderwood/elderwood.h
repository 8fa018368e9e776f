// Elderwood: a slow night walk along a forest path beside a rippling creek, under giant old
// trees, past moss stones, gnomes and lanterns that light as the wave runs down the path.
// Sixteen turned mushrooms glow with their voices; fairies fly to the one flashing hardest and
// orbit it, and the high voices send wisps streaking out of the dark. The Elder, a huge ancient
// tree, passes now and then; drops (or a long wait) awaken it, its veins glowing, or raise a
// storm of fairies. A white stag walks across on section changes.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace elderwood {
inline constexpr int FAIRIES = 24;
inline constexpr double ELDER_SPAN = 520;  // the Elder comes round every so far
// The best of five voice picks by flash (the first of equals).
inline int bestPick(const std::array<double, 16>& flash, const std::array<int, 5>& picks) {
  int best = picks[0];
  for (int p : picks) {
    if (flash[p] > flash[best]) best = p;
  }
  return best;
}
// Where the fairies fly: every 3-7 s they retarget to the best of five random voices.
struct FairyGuide {
  int target = 0;
  double next = 0;  // time of the next retarget
  // True when it retargeted.
  bool update(double t, const std::array<double, 16>& flash, WorldRandom& random);
};
}  // namespace elderwood

class ElderwoodWorld : public kit::JourneyWorld {
 public:
  ElderwoodWorld();
  elderwood::FairyGuide guide;
  int wisps = 0;
  double elderZ = -300;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;

 private:
  std::unique_ptr<kit::Scatter> trees_, stones_, gnomes_;
  std::unique_ptr<kit::Reflectors> lanterns_;
  std::unique_ptr<kit::Motes> fireflies_, canopy_;
  std::unique_ptr<StreakPool> wisps_;
  std::vector<std::shared_ptr<gfx::Sprite>> fairies_, mists_;
  std::shared_ptr<gfx::Mesh> creek_;
  gfx::TexturePtr ripples_;
  gfx::ObjectPtr elder_, stag_;
  std::shared_ptr<gfx::Material> veins_;
};

}  // namespace velqa::worlds

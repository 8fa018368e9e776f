// Verdant: a jungle trail at dusk. Giant trees sway over a weaving path, sixteen jungle plants
// glow with their voices (brighter as night falls), a waterfall brightens with the music and
// the rain, fireflies come out at night and butterflies by day. Drops surge the waterfall or
// raise a storm of butterflies; a parrot crosses on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace verdant {
inline constexpr int TREES = 150, UNDERGROWTH = 240, FIREFLIES = 260, BUTTERFLIES = 28;
inline constexpr uint32_t WINGS[] = {0x39A7FF, 0xFFB02E, 0xF25CD0, 0x7CFF6B};  // butterflies
// The trail's sideways weave at travel distance d.
inline double weave(double d) {
  return 5 * std::sin(d * 0.014);
}
}  // namespace verdant

class JungleWorld : public kit::JourneyWorld {
 public:
  JungleWorld();
  double sway = 0;  // the trees' sway this frame
  double nightGlow = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double bendAt(double z) const override { return verdant::weave(dist - z) - verdant::weave(dist); }
  double pieceHeight(int) override { return 2 + r() * 9; }
  double pieceGain(const WorldContext&) const override { return nightGlow; }

 private:
  std::unique_ptr<kit::Scatter> trees_, undergrowth_;
  std::unique_ptr<kit::Motes> fireflies_;
  std::vector<Flapper> butterflies_;
  Flapper parrot_;
  std::shared_ptr<gfx::Mesh> fall_, pool_;
};

}  // namespace velqa::worlds

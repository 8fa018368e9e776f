// Digital Rain: a slow walk through a green glyph world. Columns of falling code stand beside
// the path, hills are skinned in glyphs, a grid floor glows, and sixteen code-skinned objects
// glow with their voices, their glyphs running faster when loud. Drops bring bullet time (the
// rain freezes, then rushes) or a glitch; a white rabbit hops across on section changes.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/code_rain.h"
#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace digital_rain {
inline constexpr int COLUMNS = 34, HOPS = 16, GRID_LINES = 40;
inline constexpr double RABBIT_SEC = 3.2;
// The rabbit's place 0..1 across the path at progress p: it moves in discrete hops.
inline double hopAt(double p) {
  const double k = std::clamp(p, 0.0, 1.0) * HOPS;
  const double whole = std::floor(std::min(k, HOPS - 1e-9));
  const double in = k - whole;
  return (whole + std::min(1.0, in * 2.5)) / HOPS;
}
}  // namespace digital_rain

class CodeRainWorld : public kit::JourneyWorld {
 public:
  CodeRainWorld();
  double rate = 1, surge = 0, flicker = 0, accent = 0;
  gfx::Color kickTint{1, 1, 1};

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;
  gfx::Color skyShift(const WorldContext& ctx, const gfx::Color& c) const override;

 private:
  std::unique_ptr<kit::CodeRain> rain_;
  std::unique_ptr<kit::Scatter> hills_[4];
  std::shared_ptr<gfx::Line> grid_;
  std::vector<std::shared_ptr<gfx::Material>> skins_;
  gfx::ObjectPtr rabbit_;
  double flickerSide_ = 0, gridScroll_ = 0;
};

}  // namespace velqa::worlds

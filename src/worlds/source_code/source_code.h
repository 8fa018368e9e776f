// Source Code: a slow walk down an arcade of the glyph world. Glyph walls and a ceiling, bays
// with glowing glyph signs and glass, code rain and drifting motes; sixteen people and
// fittings made of code glow with their voices, twelve of them answering to the instrument
// sources. Drops bring bullet time or a glitch; a section change or a confident downbeat sends
// a scan sweep down the arcade.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/code_rain.h"
#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace source_code {
inline constexpr double WALL_X = 11, CEILING = 9, BAY_EVERY = 16, SWEEP_SPEED = 200,
                        SWEEP_SIGMA = 9;
inline constexpr int BAYS = 14, RAIN = 30, MOTES = 220;
// The sources piece i answers to (empty: voice only).
const std::vector<std::string>& candidates(int piece);
// The candidate with the best score (flash + level) above 0.02, or "".
std::string pickSource(int piece, const std::function<double(const std::string&)>& score);
// A mapped piece's flash for its voice flash, the source's flash and solidity.
inline double mappedFlash(double voiceFlash, double sourceFlash, double solidity) {
  return std::min(1.6, voiceFlash + sourceFlash * (0.9 + 0.8 * solidity));
}
}  // namespace source_code

class SourceCodeWorld : public kit::JourneyWorld {
 public:
  SourceCodeWorld();
  std::array<std::string, VOICE_PIECES> pieceSource{};
  double sweep = -1;  // the scan front's distance, -1 when none runs
  int sweeps = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceAcross(int i, double pan, double draw) const override;
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;
  gfx::Color skyShift(const WorldContext& ctx, const gfx::Color& c) const override;

 private:
  double sweepAt(double z) const;
  std::unique_ptr<kit::CodeRain> rain_;
  std::unique_ptr<kit::Motes> motes_;
  std::shared_ptr<gfx::Material> wallMat_, signMat_;
  gfx::ObjectPtr bays_;
  std::array<double, VOICE_PIECES> hue_{};
  double baysZ_ = 0;
};

}  // namespace velqa::worlds

// Gem Cave: a glide down a crystal cave tunnel. Stalactites and stalagmites crowd the walls,
// an underground stream ripples along the floor, warm miner's bulbs string past and beams of
// moonlight and coloured light cut the dark; sixteen gems glow with their voices, and with
// the instrument sources mapped to them by kind. Water drips from the ceiling on strong
// onsets. Drops bring a resonance (every gem flares) or a bat swarm flying at the camera.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"
#include "worlds/kit/surface.h"

namespace velqa::worlds {

namespace gem_cave {
inline constexpr double RADIUS = 13, FLOOR_Y = -5, BULB_EVERY = 24, BAT_SEC = 4;
inline constexpr int BATS = 24;
// The gem an instrument source of `kind` lights, or -1.
int gemForKind(const std::string& kind);
// What a gem's source adds: flash on top of the voice's, the larger amplitude, the colour.
struct GemDrive {
  double extraFlash = 0;  // added to the voice's flash
  double amp = 0;         // the larger of the voice's and the source's
  bool mapped = false;
};
// Gem drive for a gem whose strongest source has `sourceFlash` and `sourceAmp` (mapped), or
// which has none (`mapped` false) while `sourcesPresent`.
GemDrive gemDrive(bool mapped, bool sourcesPresent, double voiceAmp, double sourceFlash,
                  double sourceAmp, double caveFlare);
}  // namespace gem_cave

class GemCaveWorld : public kit::JourneyWorld {
 public:
  GemCaveWorld();
  std::array<std::string, VOICE_PIECES> gemSource{};  // the source lighting each gem this frame
  int drips = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceHeight(int) override { return -4.2 + r() * 5; }
  double pieceAcross(int i, double pan, double draw) const override;
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;

 private:
  std::array<double, VOICE_PIECES> hue_{};
  std::unique_ptr<kit::Scatter> stalactites_, stalagmites_;
  std::unique_ptr<kit::HeightGrid> stream_;
  std::vector<std::shared_ptr<gfx::Sprite>> bulbs_, beams_;
  std::unique_ptr<StreakPool> drops_;
  std::vector<Flapper> bats_;
};

}  // namespace velqa::worlds

// Coral Reef: a sunlit glide over a shallow reef. Caustics ripple over the sand, light shafts
// slant down, glowing fish schools, turtles, rays and jellyfish drift by, and six hero fish
// swim at the camera; sixteen corals glow with their voices. Drops alternate between a shark
// pass and a plankton bloom (a shark also comes after a long wait), and a section change that
// is not a drop gathers the schools into a bait ball.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace coral_reef {
inline constexpr int HERO_FISH = 6, SCHOOLS = 5, SCHOOL_SIZE = 70;
inline constexpr double SHARK_SEC = 7, BAIT_SEC = 8;
inline constexpr const char* FISH_MODEL = "/models/fish.glb";
// The caustics' brightness for the calibrated brightness, the pulse and the bloom.
inline double causticLight(double brightness, double pulse, double bloom) {
  return std::min(0.95, 0.45 + 0.25 * brightness + 0.25 * pulse + 0.3 * bloom);
}
}  // namespace coral_reef

class ReefWorld : public kit::JourneyWorld {
 public:
  // `fishModel`: where the hero fish come from (tests give a missing one).
  explicit ReefWorld(std::string fishModel = coral_reef::FISH_MODEL);
  int heroFish() const { return static_cast<int>(heroes_.size()); }
  kit::PasserBy shark{coral_reef::SHARK_SEC, kit::Overdue{50, 0}};
  double bait = 0;  // 1 while the schools gather
  int sharks = 0;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceHeight(int) override { return -3; }

 private:
  std::string fishModel_;
  std::vector<gfx::ObjectPtr> heroes_;
  std::vector<double> heroZ_;
  std::vector<std::shared_ptr<gfx::Mesh>> caustics_;
  std::vector<std::shared_ptr<gfx::Sprite>> shafts_;
  std::vector<std::shared_ptr<gfx::Points>> schools_;
  std::unique_ptr<kit::Scatter> kelp_, rocks_;
  std::unique_ptr<kit::Motes> bubbles_;
  Flapper turtle_, ray_;
  gfx::ObjectPtr sharkBody_;
  double baitLeft_ = 0;
};

}  // namespace velqa::worlds

// Coral Reef: a sunlit glide over a shallow reef. Caustics ripple over the sand, light shafts
// slant down, glowing fish schools, turtles, rays and jellyfish drift by, seahorses hover by
// the corals, crabs scuttle and starfish lie on the sand, hydrothermal vents smoke with
// bubbles, and six hero fish swim at the camera; sixteen corals glow with their voices. A whale
// passes far off, and dolphins dash in when a bait ball gathers. Drops alternate between a shark
// pass and a plankton bloom (a shark also comes after a long wait), and a section change that
// is not a drop gathers the schools into a bait ball.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"
#include "worlds/kit/sea_life.h"

namespace velqa::worlds {

namespace coral_reef {
inline constexpr int HERO_FISH = 6, SCHOOLS = 5, SCHOOL_SIZE = 70;
inline constexpr double SHARK_SEC = 7, BAIT_SEC = 8, WHALE_SEC = 34, DOLPHIN_SEC = 9;
inline constexpr int SEAHORSES = 8, STARFISH = 26, CRABS = 5, VENTS = 3, VENT_BUBBLES = 48;
inline constexpr double LIFE_SPAN = 150;  // the depth the residents and the vents wrap over
// The whale passes on a breakdown or after 75 s without one (the first after 4 s); dolphins
// come with a bait ball or after 45 s without one (the first after 12 s).
inline constexpr kit::Overdue WHALE_WAIT{75, 71}, DOLPHIN_WAIT{45, 33};
// How hard the vents glow: a low smoulder, the pulse, and the plankton bloom.
inline double ventGlow(double pulse, double bloom) {
  return 0.35 + 0.25 * pulse + 0.9 * bloom;
}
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
  kit::PasserBy whale{coral_reef::WHALE_SEC, coral_reef::WHALE_WAIT};
  kit::PasserBy dolphins{coral_reef::DOLPHIN_SEC, coral_reef::DOLPHIN_WAIT};
  double ventLight = 0;  // this frame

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
  bool baitStarted_ = false;
  // Residents that move on their own: seahorses bob, crabs scuttle sideways.
  struct Resident {
    std::shared_ptr<gfx::Mesh> mesh;
    double x, z, phase;
  };
  std::vector<Resident> seahorses_, crabs_;
  std::unique_ptr<kit::Scatter> starfish_;
  struct Vent {
    gfx::ObjectPtr chimney;
    std::shared_ptr<gfx::Sprite> mouth, plume;
    double x, z, height;
  };
  std::vector<Vent> vents_;
  std::shared_ptr<gfx::Points> ventBubbles_;
  std::vector<float> bubbleRise_;
  std::shared_ptr<gfx::Material> ventRock_;
  kit::Swimmer whale_;
  std::vector<kit::Swimmer> dolphins_;
  void buildResidents();
  void moveResidents(const WorldContext& ctx);
};

}  // namespace velqa::worlds

// Fireworks Bay: the viewer stands on the shore of a night bay, in front of a city skyline with
// boats and two ships on the water, and watches a display played by the music. Voice onsets
// launch shells that climb and burst in the voice's colour; instrument onsets burst at once at
// the instrument's hue, stereo position and a height set by its kind; confident downbeats add
// volleys; a drop fires the finale. Six lasers above the skyline sweep with held notes.
//
// Sections: the shell pool and the firing rules (plain logic, tested without a GPU); the world.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace fireworks {

inline constexpr int SHELLS = 26;
inline constexpr int SPARKS = 46;
inline constexpr int LASERS = 6;
inline constexpr int BUILDINGS = 38;
inline constexpr double GRAVITY = 9.5;
inline constexpr double CLIMB_GRAVITY = 9 * GRAVITY;     // 85.5 units/s^2
inline constexpr double SPARK_GRAVITY = 0.45 * GRAVITY;  // 4.275 units/s^2
inline constexpr double CLIMB_SEC = 0.5;
inline constexpr double BURST_SEC = 1.7;
inline constexpr double AUDIBLE = 0.02;
inline constexpr double PARKED_Y = -50;

// How high an instrument's instant burst goes, by its kind (0.5 for any other kind).
double launchPower(const std::string& kind);
// An instant burst's spread slot is the source id's slot.
using worlds::sourceSlot;
// Volleys of a confident downbeat: 2 + floor(4 x calibrated energy).
int volleyCount(double calEnergy);

struct Shell {
  bool active = false, bursting = false;
  double x = 0, y = PARKED_Y, z = 0;
  double speed = 0, age = 0, climb = 0;
  gfx::Color colour;
  std::array<gfx::Vec3, SPARKS> sparkVel{}, sparkPos{};
  double reflection = 0;
};

// The shells in the air. A shot takes the first free shell; with none free it is dropped (the
// oldest are never recycled). Random draws come from the world's generator.
class ShellPool {
 public:
  explicit ShellPool(WorldRandom& random) : r_(random) {}
  // A shell that climbs from the water at `pan`, in `colour`. False when the shot was dropped.
  bool launch(int voice, double pan, double amp, const gfx::Color& colour);
  // A shell that bursts at once in the sky at its height; `hue` in turns.
  bool launchAt(double pan, double amp, double hue, double power, int seed);
  // Climbs, bursts and fades every shell by dt.
  void step(double dt);
  const std::array<Shell, SHELLS>& shells() const { return shells_; }
  int inAir() const;

 private:
  Shell* freeShell();
  void burst(Shell& s);
  WorldRandom& r_;
  std::array<Shell, SHELLS> shells_{};
};

}  // namespace fireworks

class FireworksWorld : public ThreeWorldMode {
 public:
  FireworksWorld();

  // ---- State, readable by tests ----
  double finale = 0;
  double drift = 0;
  const fireworks::ShellPool& pool() const { return pool_; }
  double laserOpacity(int l) const;
  gfx::Color background() const { return scene->background.value_or(gfx::Color{}); }

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  struct Boat {
    gfx::ObjectPtr group;
    std::vector<std::shared_ptr<gfx::Sprite>> lamps;
    double drift = 0, seed = 0;
    bool ship = false;
  };
  struct Laser {
    std::shared_ptr<gfx::Sprite> sprite;
    int voice = 6;
    double offset = 0, phase = 0;
  };

  void buildSetup();
  void buildWaterAndCity();
  void buildBoats();
  void buildDisplay();
  void fire(const WorldContext& ctx);
  void drawShells();

  fireworks::ShellPool pool_{random()};
  std::vector<Boat> boats_;
  std::vector<Laser> lasers_;
  std::shared_ptr<gfx::Points> display_;
  std::vector<std::shared_ptr<gfx::Sprite>> reflections_;
};

}  // namespace velqa::worlds

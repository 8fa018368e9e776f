// Drone Show: above a night temple palace, a swarm of light drones flies a show. It holds one
// formation at a time (sacred geometry, parametric curves, glyphs drawn from characters and the
// product word) and morphs to a new one on every section change, or after five seconds. Each
// drone belongs to one of sixteen clusters, one per voice; comets run along the swarm, a ripple
// ring spreads from the centre on kicks and downbeats, hats make the drones twinkle and the
// snare lights a band through the middle.
//
// Sections: formations, the chooser, the morph clock, the ripple and the drone light (plain
// logic, tested without a GPU); the world.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace drones {

inline constexpr int DRONES = 3600;
inline constexpr int FORMATIONS = 20;
inline constexpr double MORPH_SEC = 2.6;
inline constexpr double HOLD_SEC = 2.4;
inline constexpr int RECENT = 4;
inline const gfx::Vec3 SHOW_CENTRE{0, 64, -110};
inline constexpr double RIPPLE_END = 70;
inline constexpr double NO_RIPPLE = 999;

// The glyph each glyph formation draws: mask name and scale.
struct GlyphFormation {
  int index;
  const char* mask;
  double sx, sy;
};
const std::vector<GlyphFormation>& glyphFormations();
bool isGlyphFormation(int index);

// The collected points of every glyph formation (empty for formations that are no glyph, and
// for a glyph whose font drew nothing).
using GlyphPoints = std::array<std::vector<std::pair<int, int>>, FORMATIONS>;
GlyphPoints loadGlyphPoints();

// Where drone i of n sits in formation `index`, relative to the show centre.
gfx::Vec3 formationPoint(int index, int i, int n, const GlyphPoints& glyphs);
// A formation can be flown when it is geometric or its glyph drew something.
bool drawable(int index, const GlyphPoints& glyphs);

// Picks formations so that none returns within four choices; a glyph that drew nothing is
// passed over for the next formation that can be flown.
class FormationChooser {
 public:
  // `draw` is a uniform random number in [0, 1).
  int choose(double draw, const GlyphPoints& glyphs);
  const std::vector<int>& recent() const { return recent_; }

 private:
  std::vector<int> recent_;
};

// A new formation on a section change or once 5 s have passed, never while a morph runs.
class MorphClock {
 public:
  // True when a new morph starts this frame.
  bool update(bool sectionChange, double dt);
  double morph() const { return morph_; }
  // Smoothstep of the morph progress.
  double eased() const { return morph_ * morph_ * (3 - 2 * morph_); }

 private:
  double morph_ = 1, since_ = 0;
};

// The ring that spreads from the show centre: pulses restart it past 70, kick or bass onsets
// past 34, downbeats past 20.
struct Ripple {
  double radius = NO_RIPPLE;
  void restartPast(double limit) {
    if (radius > limit) radius = 0;
  }
  void grow(double dt) { radius += 38 * dt; }
  // The ring's light at distance rho from the centre.
  double at(double rho) const {
    return radius < RIPPLE_END ? 1.1 * std::exp(-std::abs(rho - radius) / 4.5) : 0;
  }
};

// The inputs of one drone's brightness.
struct DroneLight {
  double voiceAmp = 0, voiceFlash = 0, comet = 0, ripple = 0, twinkle = 0;
  double kick = 0, snareBand = 0, downPulse = 0, panBias = 0;
  double brightness() const {
    return 0.2 + 1.3 * voiceAmp + 1.8 * voiceFlash + comet + ripple + twinkle + 1.3 * kick +
           snareBand + 0.55 * downPulse + panBias;
  }
};
// The three comet heads' light at fraction f along the swarm.
double cometLight(double f, double cometPhase);
// The cluster an instrument colours is its source id's slot.
using worlds::sourceSlot;

}  // namespace drones

class DroneShowWorld : public ThreeWorldMode {
 public:
  DroneShowWorld();

  // ---- State, readable by tests ----
  int formation = 0;
  double orbit = 0, cometPhase = 0, downPulse = 0;
  drones::Ripple ripple;
  drones::MorphClock morphClock;
  drones::FormationChooser chooser;
  struct Cluster {
    double hue = -1, pan = 0, level = 0;
  };
  std::array<Cluster, 16> clusters{};
  int droneCount() const { return n_; }
  gfx::Vec3 dronePosition(int i) const;
  // Overrides the glyph points (tests of the fallback).
  void setGlyphPoints(drones::GlyphPoints g) {
    glyphs_ = std::move(g);
    glyphsLoaded_ = true;
  }

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  void buildSetup();
  void buildPalace();
  void buildSwarm();
  void fill(std::vector<gfx::Vec3>& target, int index);

  drones::GlyphPoints glyphs_;
  bool glyphsLoaded_ = false;
  int n_ = 0;
  std::vector<gfx::Vec3> from_, to_;
  std::shared_ptr<gfx::Points> swarm_;
  std::vector<std::shared_ptr<gfx::Points>> lanterns_;
};

}  // namespace velqa::worlds

// The shared vocabulary of the visual side: world records, the world table, archetypes and
// their classification, mode keys, render parameters and the per-frame director state.
//
// Everything here is plain data and pure functions, except the world table, which is shared
// and mutable: world packages register into it and an engine replacement swaps it whole, so
// consumers read it through the engine reference at the moment of use (see engine.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/frame.h"

namespace velqa::visual {

// An ordered map from parameter name to value; order is the order of first appearance.
class ParamMap {
 public:
  ParamMap() = default;
  ParamMap(std::initializer_list<std::pair<std::string, double>> init) : items_(init) {}

  const double* find(const std::string& key) const;
  void set(const std::string& key, double value);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const ParamMap&) const = default;

 private:
  std::vector<std::pair<std::string, double>> items_;
};

struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Palette {
  double hueBase = 0;     // degrees
  double hueRange = 0;    // degrees
  double saturation = 0;  // percent 0..100
  double lightness = 0;   // percent 0..100
  Rgb bg;                 // 0..255 per channel
  bool operator==(const Palette&) const = default;
};

struct Motion {
  double travelBase = 0;
  double travelEnergy = 0;
  double scatter = 0;
  double starDensity = 0;
  bool operator==(const Motion&) const = default;
};

struct World {
  std::string id;
  std::string name;
  std::string archetype;
  std::string mode;
  std::optional<std::string> shaderId;
  std::optional<std::string> threeId;
  std::optional<std::string> fieldId;
  std::optional<ParamMap> shaderParams;
  Palette palette;
  Motion motion;
  std::optional<double> rampSec;
  bool operator==(const World&) const = default;
};

// The built-in world table, in catalogue order (50 rows).
std::vector<World> builtinWorlds();

// ---- Archetypes ----

inline constexpr int ARCHETYPE_COUNT = 5;
inline constexpr int CLASS_AXIS_COUNT = 7;
inline constexpr double CLASS_TEMP = 0.2;
inline constexpr double PRIOR_STRENGTH = 0.15;

struct Archetype {
  const char* id;
  const char* name;
  int n;  // reference tracks behind the centroid; acts as a prior
  // brightness, onsetDensity, dynamics, bass, panSpread, tonality, energy
  std::array<double, CLASS_AXIS_COUNT> centroid;
};

extern const std::array<const char*, CLASS_AXIS_COUNT> CLASS_AXES;
extern const std::array<Archetype, ARCHETYPE_COUNT> ARCHETYPES;

// One weight per archetype in ARCHETYPES order; sums to 1 or is all 0.
struct Membership {
  std::array<double, ARCHETYPE_COUNT> w{};
  double operator[](int i) const { return w[i]; }
  double of(const std::string& archetypeId) const;
  bool operator==(const Membership&) const = default;
};

// The flat membership pinned states carry.
Membership flatMembership();

struct Classification {
  Membership membership;
  std::string dominant;
};

Classification classifyArchetype(const analysis::CalibratedAxes& cal);
double calAxis(const analysis::CalibratedAxes& cal, const std::string& axis);

// Intrinsic energy of an archetype (0.5 for unknown ones).
double archEnergy(const std::string& archetype);

// ---- Mode keys ----

// The 2D grammars whose worlds share one renderer and cross-fade inside it.
extern const std::array<const char*, 4> SHARED_GRAMMARS;
std::string modeKey(const World& world);

// ---- Render parameters ----

struct RenderParams {
  double hueBase = 0, hueRange = 0, saturation = 0, lightness = 0;
  Rgb bg;
  double travelBase = 0, travelEnergy = 0, scatter = 0, starDensity = 0;
  double intensity = 0, density = 0, richness = 0;
  std::optional<ParamMap> shaderParams;
  bool operator==(const RenderParams&) const = default;
};

double richnessOf(const analysis::CalibratedAxes& cal);
double worldEnergy(const World& world);
// Short way round the colour circle; the result is in [0, 360).
double lerpHue(double a, double b, double t);
RenderParams resolve(const World& from, const World& to, double t, double intensity, double density,
                     double richness);
RenderParams worldRenderParams(const World& world, double intensity, double density,
                               double richness = 0.5);

// ---- Director state ----

struct DirectorState {
  std::string archetype;
  Membership membership;
  World world;
  std::optional<World> nextWorld;
  std::optional<World> prewarmWorld;
  double blend = 0;
  double intensity = 0, density = 0, richness = 0;
  double buildArc = 0;
  std::optional<bool> cutPending;
  RenderParams render;
};

}  // namespace velqa::visual

namespace velqa::visual {

// FLAT: every archetype at 0.2.
inline Membership FLAT() {
  return flatMembership();
}

// The director state of a pinned world: its own archetype, the flat membership, no next or
// prewarm world, blend 0, build arc 0, and the world's render parameters for the live values.
DirectorState pinnedState(const World& world, double intensity, double density, double richness);

}  // namespace velqa::visual

/*
 * Supplies the data and arithmetic behind the visuals: the built-in worlds, the scoring that turns
 * calibrated audio axes into archetype weights, the keys by which worlds share a renderer, and the
 * blend of two worlds into one set of render parameters. Nothing here keeps state between calls;
 * results depend on the arguments and the constant tables. A pinned world takes the same path as a
 * transition, as a blend of the world with itself, so both yield parameters of the same form.
 */
#include "engine/visual/world.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::visual {

// ---- ParamMap ----

const double* ParamMap::find(const std::string& key) const {
  // A linear scan over the ordered items. The returned pointer aims into the vector, so a later
  // set() that appends a key can leave it dangling; read the value before changing the map.
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void ParamMap::set(const std::string& key, double value) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  // A new key goes to the end, while an existing one is overwritten in place above, so a key's
  // first set fixes its position. Equality compares the vectors in order, so maps with the same
  // pairs in a different order are unequal.
  items_.emplace_back(key, value);
}

// ---- The built-in world table ----

namespace {

// Builds one table row from positional arguments. fieldId and rampSec have no argument here and
// stay unset, so a row that needs either must set it on the returned World.
World W(const char* id, const char* name, const char* archetype, const char* mode,
        std::optional<std::string> shaderId, std::optional<std::string> threeId,
        std::optional<ParamMap> params, Palette palette, Motion motion) {
  World w;
  w.id = id;
  w.name = name;
  w.archetype = archetype;
  w.mode = mode;
  w.shaderId = std::move(shaderId);
  w.threeId = std::move(threeId);
  w.shaderParams = std::move(params);
  w.palette = palette;
  w.motion = motion;
  return w;
}

}  // namespace

// Builds a fresh vector on each call, so a caller may change its copy freely. The braces fill
// Palette as hueBase, hueRange, saturation, lightness, bg and Motion as travelBase, travelEnergy,
// scatter, starDensity, purely by position: swapping two double fields in either struct would
// still compile and silently change what the rows mean. neon-pulse, for example, has hueBase 285,
// lightness 62 and travelEnergy 2.6.
std::vector<World> builtinWorlds() {
  // clang-format off
  return {
      W("neon-pulse", "Neon Pulse", "mainstream", "starfield", std::nullopt, std::nullopt, std::nullopt, {285, 200, 88, 62, {10, 8, 22}}, {1.1, 2.6, 1, 0.95}),
      W("aurora-drift", "Aurora Drift", "acoustic", "aurora", std::nullopt, std::nullopt, std::nullopt, {150, 130, 62, 66, {6, 12, 12}}, {0.7, 1.6, 0.8, 1}),
      W("deep-bass", "Deep Bass", "bassGroove", "rings", std::nullopt, std::nullopt, std::nullopt, {330, 95, 82, 56, {16, 6, 12}}, {0.9, 2.2, 1.35, 0.7}),
      W("still-waters", "Still Waters", "mellow", "nebula", std::nullopt, std::nullopt, std::nullopt, {210, 80, 56, 60, {6, 8, 14}}, {0.5, 1.2, 0.7, 0.8}),
      W("hyperdrive", "Hyperdrive", "mainstream", "shader", "tunnel", std::nullopt, ParamMap{{"speed", 1.4}, {"twist", 0.8}, {"detail", 1}}, {200, 160, 85, 58, {4, 6, 12}}, {1, 2.5, 1, 0.9}),
      W("bass-citadel", "Bass Citadel", "bassGroove", "shader", "burners", std::nullopt, ParamMap{{"spread", 0.8}, {"lick", 1}, {"reflect", 0.5}}, {320, 110, 85, 56, {10, 4, 10}}, {0.9, 2.2, 1.2, 0.7}),
      W("liquid-dream", "Liquid Dream", "mellow", "shader", "silk", std::nullopt, ParamMap{{"scale", 2.2}, {"warp", 2.4}, {"flow", 0.7}}, {190, 110, 60, 55, {4, 8, 12}}, {0.5, 1.3, 0.7, 0.8}),
      W("symphony-hall", "Symphony Hall", "acoustic", "shader", "symphony", std::nullopt, ParamMap{{"drape", 1}, {"shafts", 1.1}, {"dust", 1.2}}, {36, 200, 70, 62, {8, 6, 10}}, {0.7, 1.6, 0.9, 1}),
      W("crystal-prism", "Crystal Prism", "extreme", "shader", "kaleido", std::nullopt, ParamMap{{"segments", 8}, {"zoom", 1.2}}, {280, 220, 80, 62, {8, 6, 14}}, {1.2, 2.8, 1.6, 1}),
      W("lost-valley", "Lost Valley", "bassGroove", "three", std::nullopt, "dinos", std::nullopt, {25, 140, 75, 60, {58, 32, 48}}, {0.6, 1.6, 1, 0.7}),
      W("moonlit-lake", "Moonlit Lake", "mellow", "three", std::nullopt, "lake", std::nullopt, {35, 180, 72, 62, {7, 11, 22}}, {0.4, 1, 0.7, 0.9}),
      W("magical-forest", "Magical Forest", "acoustic", "three", std::nullopt, "magicforest", std::nullopt, {285, 170, 75, 60, {7, 8, 18}}, {0.5, 1.3, 0.8, 0.9}),
      W("starship", "Starship", "mainstream", "three", std::nullopt, "starship", std::nullopt, {190, 140, 80, 58, {5, 7, 13}}, {1, 2.4, 1, 0.8}),
      W("snow-pass", "Snow Pass", "mellow", "three", std::nullopt, "snowpass", std::nullopt, {205, 90, 60, 66, {11, 16, 32}}, {0.8, 2, 0.9, 0.8}),
      W("caribbean-shore", "Caribbean Shore", "acoustic", "three", std::nullopt, "beach", std::nullopt, {35, 160, 80, 60, {37, 21, 48}}, {0.6, 1.5, 0.8, 0.7}),
      W("coral-reef", "Coral Reef", "mellow", "three", std::nullopt, "reef", std::nullopt, {165, 150, 78, 60, {6, 56, 74}}, {0.5, 1.2, 0.8, 0.8}),
      W("tulip-pipeline", "Tulip Hills (Pipeline)", "acoustic", "three", std::nullopt, "tulip-pipeline", std::nullopt, {340, 200, 82, 60, {158, 198, 232}}, {0.5, 1.2, 0.8, 0.8}),
      W("tulip-stylized", "Tulip Hills", "acoustic", "three", std::nullopt, "tulip-stylized", std::nullopt, {340, 200, 82, 60, {158, 198, 232}}, {0.5, 1.2, 0.8, 0.8}),
      W("tulip-hybrid", "Tulip Hills (Hybrid)", "acoustic", "three", std::nullopt, "tulip-hybrid", std::nullopt, {340, 200, 82, 60, {158, 198, 232}}, {0.5, 1.2, 0.8, 0.8}),
      W("tulip-splat", "Tulip Hills (Splat)", "acoustic", "three", std::nullopt, "tulip-splat", std::nullopt, {340, 200, 82, 60, {158, 198, 232}}, {0.5, 1.2, 0.8, 0.8}),
      W("living-painting", "Living Painting", "mellow", "three", std::nullopt, "painting", std::nullopt, {280, 160, 80, 60, {5, 6, 10}}, {0.4, 1, 0.7, 0.8}),
      W("gem-cave", "Gem Cave", "bassGroove", "three", std::nullopt, "gemcave", std::nullopt, {270, 180, 82, 58, {10, 8, 16}}, {0.7, 1.8, 1, 0.7}),
      W("fireworks-bay", "Fireworks Bay", "mainstream", "three", std::nullopt, "fireworks", std::nullopt, {300, 320, 88, 62, {5, 7, 15}}, {0.8, 2, 1.2, 0.8}),
      W("volcano-isle", "Volcano Isle", "bassGroove", "three", std::nullopt, "volcano", std::nullopt, {18, 70, 90, 56, {18, 10, 12}}, {0.7, 1.8, 1.2, 0.6}),
      W("storm-front", "Storm Front", "extreme", "three", std::nullopt, "storm", std::nullopt, {225, 110, 60, 64, {16, 19, 28}}, {1, 2.6, 1.4, 0.6}),
      W("drone-show", "Drone Show", "mellow", "three", std::nullopt, "drones", std::nullopt, {200, 220, 82, 62, {7, 9, 18}}, {0.5, 1.4, 0.9, 0.9}),
      W("sacred-geometry", "Sacred Geometry", "extreme", "three", std::nullopt, "coaster", std::nullopt, {45, 240, 80, 60, {8, 6, 12}}, {0.7, 1.8, 1, 0.8}),
      W("earth-orbit", "Earth from Orbit", "acoustic", "three", std::nullopt, "orbit", std::nullopt, {210, 150, 72, 60, {6, 10, 24}}, {0.4, 1.2, 0.6, 0.8}),
      W("river-run", "River Run", "acoustic", "three", std::nullopt, "river", std::nullopt, {185, 120, 65, 60, {53, 80, 106}}, {0.9, 2.2, 1, 0.6}),
      W("golden-fields", "Golden Fields", "mellow", "three", std::nullopt, "fields", std::nullopt, {42, 130, 76, 60, {106, 68, 88}}, {0.6, 1.5, 0.8, 0.6}),
      W("canyon-drive", "Canyon Drive", "bassGroove", "three", std::nullopt, "canyon", std::nullopt, {18, 90, 80, 58, {74, 44, 58}}, {0.9, 2.2, 1, 0.5}),
      W("dune-sea", "Dune Sea", "bassGroove", "three", std::nullopt, "desert", std::nullopt, {28, 120, 80, 60, {201, 138, 78}}, {0.8, 2, 1, 0.6}),
      W("verdant", "Verdant", "acoustic", "three", std::nullopt, "jungle", std::nullopt, {130, 140, 70, 62, {10, 20, 16}}, {0.7, 1.8, 0.9, 0.9}),
      W("abyss", "Abyss", "mellow", "three", std::nullopt, "ocean", std::nullopt, {195, 110, 65, 60, {6, 40, 60}}, {0.5, 1.4, 0.8, 0.8}),
      W("star-voyage", "Star Voyage", "mainstream", "three", std::nullopt, "spaceflight", std::nullopt, {255, 190, 78, 62, {3, 3, 9}}, {1.1, 2.6, 1, 1}),
      W("night-drive-3d", "Night Drive 3D", "mainstream", "three", std::nullopt, "cityride", std::nullopt, {285, 160, 88, 60, {5, 4, 12}}, {1.1, 2.6, 1, 0.9}),
      W("starfarer", "Starfarer", "mainstream", "three", std::nullopt, "starfarer", std::nullopt, {255, 190, 78, 62, {4, 4, 10}}, {1.1, 2.6, 1, 1}),
      W("elderwood", "Elderwood", "acoustic", "three", std::nullopt, "elderwood", std::nullopt, {270, 160, 78, 62, {10, 12, 28}}, {0.6, 1.5, 0.9, 0.9}),
      W("painted-canyon", "Painted Canyon", "bassGroove", "three", std::nullopt, "canyon2", std::nullopt, {18, 90, 80, 58, {50, 28, 40}}, {0.9, 2.2, 1, 0.5}),
      W("alpine-pass", "Alpine Pass", "mellow", "three", std::nullopt, "alpine", std::nullopt, {205, 90, 60, 66, {10, 18, 36}}, {0.8, 2, 0.9, 0.8}),
      W("midnight-drive", "Midnight Drive", "mainstream", "three", std::nullopt, "nightcity", std::nullopt, {285, 160, 84, 58, {4, 5, 11}}, {1.1, 2.6, 1, 0.9}),
      W("weeping-willow", "Weeping Willow", "acoustic", "shader", "willow", std::nullopt, ParamMap{{"wind", 1}, {"droop", 1.1}, {"glow", 1.2}}, {105, 110, 62, 60, {4, 8, 7}}, {0.7, 1.6, 0.8, 1}),
      W("digital-rain", "Digital Rain", "extreme", "three", std::nullopt, "coderain", std::nullopt, {130, 60, 88, 58, {1, 6, 4}}, {1, 2.4, 1, 0.6}),
      W("source-code", "Source Code", "extreme", "three", std::nullopt, "sourcecode", std::nullopt, {130, 65, 86, 58, {1, 6, 4}}, {0.8, 2, 0.9, 0.6}),
      W("source-subway", "Source Code: Subway", "extreme", "three", std::nullopt, "subway", std::nullopt, {135, 70, 85, 56, {1, 5, 3}}, {1, 2.4, 1, 0.6}),
      W("inner-voyage", "Inner Voyage", "bassGroove", "three", std::nullopt, "innerbody", std::nullopt, {345, 70, 78, 56, {14, 2, 5}}, {0.9, 2.2, 1.1, 0.5}),
      W("cosmic-eye", "Cosmic Eye", "mellow", "three", std::nullopt, "cosmiceye", std::nullopt, {260, 170, 76, 62, {4, 3, 10}}, {0.8, 2, 1, 1}),
      W("calibration-grid", "Calibration Grid", "mainstream", "three", std::nullopt, "calibgrid", std::nullopt, {0, 280, 95, 60, {5, 6, 10}}, {0, 0, 0, 0}),
      W("paintbrush", "Paintbrush", "mainstream", "three", std::nullopt, "paintbrush", std::nullopt, {0, 300, 90, 60, {5, 5, 10}}, {0, 0, 1, 0}),
      W("spectrum", "Spectrum", "mainstream", "three", std::nullopt, "spectrum", std::nullopt, {0, 300, 90, 58, {4, 4, 10}}, {0, 0, 0, 0}),
  };
  // clang-format on
}

// ---- Archetypes ----

const std::array<const char*, CLASS_AXIS_COUNT> CLASS_AXES = {
    "brightness", "onsetDensity", "dynamics", "bass", "panSpread", "tonality", "energy"};

// The centroid columns follow CLASS_AXES, and the row order is the index order of Membership::w,
// so moving a row shifts the meaning of weights held by index. The counts add up to 250, of which
// extreme has just 2; the prior in classifyArchetype turns that into a handicap.
const std::array<Archetype, ARCHETYPE_COUNT> ARCHETYPES = {{
    {"mainstream",
     "bright \u00b7 busy \u00b7 compressed",
     91,
     {0.72, 0.72, 0.25, 0.55, 0.5, 0.5, 0.72}},
    {"acoustic",
     "wide \u00b7 dynamic \u00b7 acoustic",
     70,
     {0.4, 0.35, 0.8, 0.35, 0.75, 0.7, 0.45}},
    {"bassGroove", "bass-heavy \u00b7 groove", 55, {0.4, 0.55, 0.4, 0.85, 0.45, 0.45, 0.6}},
    {"mellow", "sparse \u00b7 mellow", 32, {0.3, 0.2, 0.45, 0.4, 0.5, 0.65, 0.25}},
    {"extreme", "extreme-dynamic", 2, {0.5, 0.5, 0.98, 0.5, 0.6, 0.5, 0.5}},
}};

// Finds the weight through the row order of ARCHETYPES. An unknown id gives 0, the same as an
// archetype without weight, so a caller can't tell the two apart.
double Membership::of(const std::string& archetypeId) const {
  for (int i = 0; i < ARCHETYPE_COUNT; ++i) {
    if (archetypeId == ARCHETYPES[i].id) return w[i];
  }
  return 0;
}

Membership flatMembership() {
  Membership m;
  m.w.fill(1.0 / ARCHETYPE_COUNT);
  return m;
}

// Also takes width and voices, which are not among CLASS_AXES and play no part in the
// classification. An unknown or misspelt name gives 0 without an error.
double calAxis(const analysis::CalibratedAxes& cal, const std::string& axis) {
  if (axis == "energy") return cal.energy;
  if (axis == "panSpread") return cal.panSpread;
  if (axis == "onsetDensity") return cal.onsetDensity;
  if (axis == "tonality") return cal.tonality;
  if (axis == "dynamics") return cal.dynamics;
  if (axis == "brightness") return cal.brightness;
  if (axis == "bass") return cal.bass;
  if (axis == "width") return cal.width;
  if (axis == "voices") return cal.voices;
  return 0;
}

// Scores each archetype by its closeness to the input and by its track count, then divides by the
// total so that the weights sum to 1. The dominant archetype is the one with the largest weight.
Classification classifyArchetype(const analysis::CalibratedAxes& cal) {
  // Must stay in the order of CLASS_AXES, since x[k] is paired with centroid[k] by index alone.
  const std::array<double, CLASS_AXIS_COUNT> x = {cal.brightness, cal.onsetDensity, cal.dynamics,
                                                  cal.bass,       cal.panSpread,    cal.tonality,
                                                  cal.energy};
  std::array<double, ARCHETYPE_COUNT> score{};
  double sum = 0;
  for (int a = 0; a < ARCHETYPE_COUNT; ++a) {
    double d2 = 0;
    for (int k = 0; k < CLASS_AXIS_COUNT; ++k) {
      const double d = x[k] - ARCHETYPES[a].centroid[k];
      d2 += d * d;
    }
    // Closeness falls off as exp(-d2 / 0.2): a squared distance of 0.2 cuts the score to about
    // 0.37. The small exponent keeps the prior mild: 91 tracks give 91^0.15 = 1.97 and 2 tracks
    // give 1.11. At equal distance mainstream thus scores about 1.8 times as high as extreme, and
    // extreme beats it only when its squared distance is smaller by more than about 0.115.
    score[a] = std::exp(-d2 / CLASS_TEMP) * std::pow(ARCHETYPES[a].n, PRIOR_STRENGTH);
    // A NaN axis makes d2 NaN for each archetype, so all scores become 0 here and the sum stays
    // finite.
    if (!std::isfinite(score[a])) score[a] = 0;
    sum += score[a];
  }
  Classification c;
  int best = 0;
  for (int a = 0; a < ARCHETYPE_COUNT; ++a) {
    // A sum of 0 gives weights of 0 instead of 0/0. No weight then beats index 0, so the dominant
    // archetype is mainstream. The strict comparison below also gives ties to the earlier row.
    c.membership.w[a] = sum > 0 ? score[a] / sum : 0;
    if (c.membership.w[a] > c.membership.w[best]) best = a;
  }
  c.dominant = ARCHETYPES[best].id;
  return c;
}

// A fixed rating used by worldEnergy, separate from the energy column of the centroids: extreme is
// 1 here but 0.5 there, and acoustic is 0.26 against 0.45.
double archEnergy(const std::string& archetype) {
  if (archetype == "extreme") return 1;
  if (archetype == "mainstream") return 0.72;
  if (archetype == "bassGroove") return 0.66;
  if (archetype == "mellow") return 0.34;
  if (archetype == "acoustic") return 0.26;
  return 0.5;
}

// ---- Mode keys ----

const std::array<const char*, 4> SHARED_GRAMMARS = {"starfield", "rings", "aurora", "nebula"};

// hyperdrive gives "shader:tunnel", lost-valley gives "three:dinos" and neon-pulse just
// "starfield", so starfield worlds share one key whatever their ids. A mode not named here falls
// through to the mode plus the world's id, which keeps worlds with different ids apart.
std::string modeKey(const World& world) {
  // An empty id counts as a missing one: both give "default", so the key never ends in a bare
  // colon.
  const auto orDefault = [](const std::optional<std::string>& s) {
    return s && !s->empty() ? *s : std::string("default");
  };
  if (world.mode == "shader") return "shader:" + orDefault(world.shaderId);
  if (world.mode == "three") return "three:" + orDefault(world.threeId);
  if (world.mode == "field") return "field:" + orDefault(world.fieldId);
  for (const char* g : SHARED_GRAMMARS) {
    if (world.mode == g) return world.mode;
  }
  return world.mode + ":" + (world.id.empty() ? std::string("default") : world.id);
}

// ---- Render parameters ----

double richnessOf(const analysis::CalibratedAxes& cal) {
  // The weights add up to 1, so inputs within 0..1 already land in that range and the clamp
  // matters only for inputs outside it. Voices 0.6, dynamics 0.5 and width 0.4 give 0.27 + 0.15 +
  // 0.1 = 0.52.
  return clampRange(0.45 * cal.voices + 0.3 * cal.dynamics + 0.25 * cal.width, 0, 1);
}

// The archetype dominates and the motion adjusts it. Dividing travelEnergy by 3 brings it below 1
// for the built-in worlds, whose largest value is 2.8. neon-pulse gives 0.518 + 0.156 + 0.1 =
// 0.774; crystal-prism reaches 0.72 + 0.168 + 0.16 = 1.048, which the clamp cuts to 1.
double worldEnergy(const World& world) {
  return clampRange(0.72 * archEnergy(world.archetype) + 0.18 * world.motion.travelEnergy / 3 +
                        0.1 * world.motion.scatter,
                    0, 1);
}

// Folds the difference into [-180, 180) and turns by that. Adding 540 makes the value positive
// before the outer fmod, and subtracting 180 centres it. From 350 to 10 the raw difference is
// -340, which folds to 20, so t = 0.5 gives 360, wrapped to 0. Exactly opposite hues fold to -180,
// so the blend between them runs downwards whichever comes first.
double lerpHue(double a, double b, double t) {
  // fmod keeps the dividend's sign, as the rule requires.
  const double d = std::fmod(std::fmod(b - a, 360.0) + 540.0, 360.0) - 180.0;
  // a + d * t can be negative: a = 10, d = -20, t = 1 gives -10, and adding 360 before the outer
  // fmod turns it into 350.
  double h = std::fmod(std::fmod(a + d * t, 360.0) + 360.0, 360.0);
  if (h >= 360.0) h = 0;  // guard against rounding up to the full circle
  return h;
}

// Blends palette and motion, with t = 0 giving from and t = 1 giving to; t is not clamped here.
// Hue needs lerpHue, since a plain lerp from 350 to 10 would sweep back through 180. intensity,
// density and richness are live values and pass through unblended.
RenderParams resolve(const World& from, const World& to, double t, double intensity, double density,
                     double richness) {
  const Palette& a = from.palette;
  const Palette& b = to.palette;
  RenderParams p;
  p.hueBase = lerpHue(a.hueBase, b.hueBase, t);
  p.hueRange = lerp(a.hueRange, b.hueRange, t);
  p.saturation = lerp(a.saturation, b.saturation, t);
  p.lightness = lerp(a.lightness, b.lightness, t);
  p.bg = {lerp(a.bg.r, b.bg.r, t), lerp(a.bg.g, b.bg.g, t), lerp(a.bg.b, b.bg.b, t)};
  p.travelBase = lerp(from.motion.travelBase, to.motion.travelBase, t);
  p.travelEnergy = lerp(from.motion.travelEnergy, to.motion.travelEnergy, t);
  p.scatter = lerp(from.motion.scatter, to.motion.scatter, t);
  p.starDensity = lerp(from.motion.starDensity, to.motion.starDensity, t);
  p.intensity = intensity;
  p.density = density;
  p.richness = richness;
  // With no parameters on either side the result stays unset, which is distinct from holding an
  // empty map.
  if (from.shaderParams || to.shaderParams) {
    const ParamMap empty;
    // Both arms are const lvalues of one type, so the references bind to the worlds' own maps or
    // to empty without a copy. empty has to outlive them.
    const ParamMap& fa = from.shaderParams ? *from.shaderParams : empty;
    const ParamMap& tb = to.shaderParams ? *to.shaderParams : empty;
    ParamMap out;
    // A key that one world lacks takes the other's value at both ends, so it holds steady instead
    // of fading from or to 0. Between hyperdrive and liquid-dream, speed stays at 1.4 throughout.
    // The last fallback of 0 is not reached, since the loops below pass only keys found in at
    // least one map.
    const auto entry = [&](const std::string& key) {
      const double* fv = fa.find(key);
      const double* tv = tb.find(key);
      const double va = fv ? *fv : (tv ? *tv : 0);
      const double vb = tv ? *tv : (fv ? *fv : 0);
      out.set(key, lerp(va, vb, t));
    };
    // Keys of from come first, then those that only to has; the find skips shared keys, which are
    // already blended. hyperdrive to liquid-dream gives speed, twist, detail, scale, warp, flow.
    // The reverse blend gives another order, which ParamMap equality treats as a difference.
    for (const auto& [k, v] : fa) entry(k);
    for (const auto& [k, v] : tb) {
      if (!out.find(k)) entry(k);
    }
    p.shaderParams = std::move(out);
  }
  return p;
}

RenderParams worldRenderParams(const World& world, double intensity, double density,
                               double richness) {
  // With the same world at both ends t has no influence. Going through resolve also wraps hueBase
  // into [0, 360), just as in a blend.
  return resolve(world, world, 0, intensity, density, richness);
}

}  // namespace velqa::visual

namespace velqa::visual {

// The live values are stored twice, in the state itself and inside render, from the same
// arguments; code that changes one later must update the other to keep them equal. cutPending
// stays unset.
DirectorState pinnedState(const World& world, double intensity, double density, double richness) {
  DirectorState s;
  s.archetype = world.archetype;
  s.membership = flatMembership();
  s.world = world;
  s.blend = 0;
  s.intensity = intensity;
  s.density = density;
  s.richness = richness;
  s.buildArc = 0;
  s.render = worldRenderParams(world, intensity, density, richness);
  return s;
}

}  // namespace velqa::visual

// The built-in 2D modes: the starfield (a 3D star tunnel with hit bursts), rings
// (shockwaves), aurora (one waving ribbon per voice), nebula (drifting glow orbs) and the
// spatial field (particles and presences placed where each sound sits).
//
// Each splits into a simulate step (plain state, testable without a GPU) and a paint step
// that draws with the GPU 2D canvas.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/visual/visual_mode.h"
#include "platform/gpu/canvas2d.h"

namespace velqa::visual {

// The render parameters a 2D mode draws with before its first update.
RenderParams fallbackRender();

double expandPan(double pan, double e = 0.5);
double overallPan(const std::vector<analysis::Voice>& voices);

// Seed of every 2D mode's random source; `velqa render --seed` sets it so renders repeat.
void setVisualSeed(unsigned long long seed);
// The seed of the next visual instance made for `id` (from the seed above and a count of
// instances made since it was set).
unsigned long long nextVisualSeed(const std::string& id);

// The exposure lift on a hit for the trail-drawn modes (see VisualMode::beatLift).
inline constexpr double CANVAS_BEAT_LIFT = 0.35;
// Additive light over a trail fill of alpha a accumulates to 1/a times its own alpha where it
// stays put. The nebula's orbs and the aurora's ribbons barely move between frames, so they
// draw this share of their alpha each frame: a standing orb then glows at about its stated
// alpha instead of summing to a white blob.
inline constexpr double NEBULA_ACCUMULATION = 0.25;
inline constexpr double AURORA_ACCUMULATION = 0.4;

class Canvas2DMode : public VisualMode {
 public:
  explicit Canvas2DMode(std::string id);
  std::string id() const override { return id_; }
  void attach(Canvas& canvas) override;
  void update(const ModeInput& input) override;
  void render() override;
  void dispose() override;

  // The simulate step alone (what update() runs after storing size and parameters).
  virtual void simulate(const ModeInput& input) = 0;
  int width() const { return w_; }
  int height() const { return h_; }
  double beatLift() const override { return CANVAS_BEAT_LIFT; }

 protected:
  virtual void paint(platform::gpu::Canvas2D& ctx) = 0;
  // Paints the whole canvas with the background colour at `alpha` (normal compositing).
  void trailFill(platform::gpu::Canvas2D& ctx, double alpha) const;
  double rand() { return uni_(rng_); }
  double minDim() const { return std::min(w_, h_); }
  // Lengths given in pixels are pixels of a 1280x720 canvas: scaled with the canvas, so a
  // small render (a tile, a thumbnail) shows the same picture and not lines an eighth of its
  // height wide.
  double px() const { return std::clamp(minDim() / 720.0, 0.25, 4.0); }

  std::string id_;
  int w_ = 0, h_ = 0;
  RenderParams render_ = fallbackRender();
  double time_ = 0, dt_ = 0;
  Canvas* canvas_ = nullptr;
  std::unique_ptr<platform::gpu::Canvas2D> ctx_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
};

class StarfieldMode : public Canvas2DMode {
 public:
  static constexpr double ZN = 0.18, ZF = 6, PROJ = 0.9, STAR_K = 0.004, TRAVEL_BASE = 1;
  static constexpr int N_STARS = 1400, MAX_BURSTS = 680;
  static constexpr double SPREAD = 2;

  struct Star {
    double x, y, z;
  };
  struct Burst {
    double x, y, z, vx, vy, vz, born, life, hue, sat, light, size, lifeT;
  };

  StarfieldMode() : Canvas2DMode("starfield") {}
  void simulate(const ModeInput& input) override;
  const std::vector<Star>& stars() const { return stars_; }
  const std::vector<Burst>& bursts() const { return bursts_; }
  // For tests: pre-fill the burst list.
  void setBurstsForTest(std::vector<Burst> b) { bursts_ = std::move(b); }

 protected:
  void paint(platform::gpu::Canvas2D& ctx) override;

 private:
  std::vector<Star> stars_;
  std::vector<Burst> bursts_;
  double fieldPan_ = 0;
};

class RingsMode : public Canvas2DMode {
 public:
  static constexpr size_t MAX_RINGS = 240;
  struct Ring {
    double r, age, life, hue, sat, light, w0, cx, cy;
  };
  RingsMode() : Canvas2DMode("rings") {}
  void simulate(const ModeInput& input) override;
  const std::vector<Ring>& rings() const { return rings_; }

 protected:
  void paint(platform::gpu::Canvas2D& ctx) override;

 private:
  std::vector<Ring> rings_;
  double core_ = 0, cx_ = 0.5, cy_ = 0.5;
};

class AuroraMode : public Canvas2DMode {
 public:
  AuroraMode() : Canvas2DMode("aurora") {}
  void simulate(const ModeInput& input) override;
  const std::vector<double>& smoothed() const { return smooth_; }
  const std::vector<double>& flashes() const { return flash_; }

 protected:
  void paint(platform::gpu::Canvas2D& ctx) override;

 private:
  std::vector<double> smooth_, flash_, freq_;
  double pan_ = 0;
};

class NebulaMode : public Canvas2DMode {
 public:
  static constexpr size_t MAX_ORBS = 120;
  struct Orb {
    double x, y, vx, vy, age, life, hue, sat, light, size;
  };
  NebulaMode() : Canvas2DMode("nebula") {}
  void simulate(const ModeInput& input) override;
  const std::vector<Orb>& orbs() const { return orbs_; }

 protected:
  void paint(platform::gpu::Canvas2D& ctx) override;

 private:
  std::vector<Orb> orbs_;
};

// ---- The spatial field ----

struct SpatialTuning {
  double panExpand = 0.3;
  double edgeOrigin = 0.6;
  double arriveSpeed = 0.02;
  double presenceGlide = 0.96;
};
extern const SpatialTuning DEFAULT_SPATIAL_TUNING;

struct FieldEmitter {
  std::string name;
  std::string mode;  // "presence", "fountain" or "" for plain particles
  double bandFrom, bandTo;
  std::string shape;  // circle, ring, square, triangle, star
  double hue;         // degrees; HUE_FREQUENCY for "frequency"
  double size, speed, life, spawnThreshold, spawnRate;
  int countPerHit;
  double glow;
  std::string motion;  // static, rise, fall, outward, drift
  std::string stem;    // optional
};
inline constexpr double HUE_FREQUENCY = -1;

struct FieldPreset {
  std::string id, name;
  double trail;
  std::vector<FieldEmitter> emitters;
};

const std::vector<FieldPreset>& fieldPresets();
const FieldPreset& fieldPreset(const std::string& id);

struct FieldBands {
  std::vector<double> amp, pan, flat;
  double width = 0;
};

struct StemLevel {
  double amp = 0, pan = 0, flux = 0;
};

struct SourcePaint {
  std::string id;
  double x, y, size, hue, solidity, amp;
};

// Draws one particle shape: a halo when glow > 0, then the shape.
void drawShape(platform::gpu::Canvas2D& ctx, const std::string& shape, double x, double y, double r,
               double hue, double alpha, double glow);

class SpatialField {
 public:
  static constexpr double SOURCE_BASE_SIZE = 0.02, SOURCE_AMP_SIZE = 0.16, SOURCE_MIN_AMP = 0.006,
                          SOURCE_PULSE_DECAY = 0.86;
  static constexpr size_t MAX_PARTICLES = 480;

  struct Particle {
    double x, y, vx, vy, gravity, born, life, size, hue;
    std::string shape;
    double glow;
    std::string emitter, motion;
    double age = 0;
  };
  struct Presence {
    double amp = 0, pan = 0, freq = 0;
    const FieldEmitter* emitter = nullptr;
  };
  struct SourcePresence {
    double amp = 0, pan = 0, bright = 0, hue = 0, solidity = 0, pulse = 0;
  };

  explicit SpatialField(unsigned long long seed = 1);
  void update(const FieldBands& bands, const FieldPreset& preset, double t,
              const std::map<std::string, StemLevel>* stems,
              const std::vector<analysis::SourceFrame>* sources);
  void render(platform::gpu::Canvas2D& ctx, int w, int h, double t, double dt);
  std::vector<SourcePaint> sourcePaint() const;

  SpatialTuning tuning = DEFAULT_SPATIAL_TUNING;
  const std::vector<Particle>& particles() const { return particles_; }
  const std::map<std::string, Presence>& presences() const { return presences_; }
  const std::map<std::string, SourcePresence>& sourcePresences() const { return sources_; }
  // Moves particles and drops dead ones without drawing (the paint step does this too).
  void advance(double t, double dt);

 private:
  void spawn(const FieldEmitter& e, double amp, double pan, double freq, double t);
  void updateSources(const std::vector<analysis::SourceFrame>& sources);
  double rand() { return uni_(rng_); }

  std::vector<Particle> particles_;
  std::map<std::string, Presence> presences_;
  std::map<std::string, SourcePresence> sources_;
  std::map<std::string, double> prevLevel_;
  std::string lastPreset_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
};

class SpatialFieldMode : public Canvas2DMode {
 public:
  explicit SpatialFieldMode(const std::string& fieldId);
  void simulate(const ModeInput& input) override;
  SpatialField& field() { return field_; }
  const FieldPreset& preset() const { return *preset_; }

 protected:
  void paint(platform::gpu::Canvas2D& ctx) override;

 private:
  const FieldPreset* preset_;
  SpatialField field_;
  double dtLast_ = 0;
};

std::unique_ptr<VisualMode> makeStarfieldMode();
// Registers "starfield", "rings", "aurora", "nebula" and "field".
void registerCanvasModes();

}  // namespace velqa::visual

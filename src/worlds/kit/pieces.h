// The kit's small pieces with plain state, shared by the worlds: the light wave, the drop
// set-pieces that alternate A and B, the passer-by, the downbeat flare, the voice lanes, the
// bend of a curving road and the world's own sky. None of them touches the GPU.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "gfx/math.h"
#include "gfx/scene.h"
#include "worlds/kit/context.h"

namespace velqa::worlds::kit {

// A front of light that runs away from the camera on big low hits: it starts at 0 when the
// low voices flash above 0.85 or the kick hits above the threshold, once the previous front
// has passed `restart`, and runs at `speed` units a second. A piece at depth z (negative ahead
// of the camera) gets exp(-(z + front)^2 / (2 sigma^2)).
class LightWave {
 public:
  LightWave(double speed, double sigma, double restart, double kickThreshold = 0.5)
      : speed_(speed), sigma_(sigma), restart_(restart), kickThreshold_(kickThreshold) {}
  // Starts a front if the hit is big enough; true when one started.
  bool trigger(double lowHit, double kickHit);
  void advance(double dt) { front_ += dt * speed_; }
  // trigger() then advance(): the usual per-frame step.
  void step(const WorldEnvelopes& env, double dt) {
    trigger(env.lowHit, env.kickHit);
    advance(dt);
  }
  double at(double z) const {
    return std::exp(-(z + front_) * (z + front_) / (2 * sigma_ * sigma_));
  }
  double front() const { return front_; }

 private:
  double speed_, sigma_, restart_, kickThreshold_;
  double front_ = 1e9;  // none yet
};

// A wait after which a set-piece comes anyway: `limitSec` without its cue; the first wait starts
// at `startSec`, so the first one comes early.
struct Overdue {
  double limitSec;
  double startSec;
};

// Drops alternate between two set-pieces, the first on the first drop. Optionally a long wait
// without a drop fires the next one anyway (`overdueSec`; the wait starts at `overdueStart`, so
// the first comes early). Each piece has an envelope set to 1 when it fires, decaying with its
// own time constant.
class DropSetPieces {
 public:
  enum class Piece { None, A, B };
  DropSetPieces(double tauA, double tauB, std::optional<Overdue> overdue = std::nullopt);
  // Fires on a drop (or when overdue), then decays both envelopes by dt.
  Piece update(bool drop, double dt);
  double a() const { return a_; }
  double b() const { return b_; }
  int count() const { return count_; }
  double waited() const { return waited_; }

 private:
  double tauA_, tauB_;
  std::optional<Overdue> overdue_;
  double a_ = 0, b_ = 0, waited_ = 0;
  int count_ = 0;
};

// Something that crosses the view on a section change (or, with `overdue`, after a long wait)
// when nothing is crossing already; it takes `durationSec`. progress() runs 0..1 while it
// crosses.
class PasserBy {
 public:
  explicit PasserBy(double durationSec, std::optional<Overdue> overdue = std::nullopt)
      : duration_(durationSec), overdue_(overdue), waited_(overdue ? overdue->startSec : 0) {}
  // True on the frame a crossing starts.
  bool update(bool sectionChange, double dt);
  bool crossing() const { return progress_ >= 0; }
  double progress() const { return progress_; }
  int count() const { return count_; }

 private:
  double duration_;
  std::optional<Overdue> overdue_;
  double waited_;
  double progress_ = -1;
  int count_ = 0;
};

// A two-way choice flipped by section changes, at most once per `dwellSec` (city and forest,
// city and outskirts). The last change starts at 0 on the analysis clock.
struct SectionFlip {
  double dwellSec;
  int target = 0;
  double lastChange = 0;
  // True when this change flipped the target.
  bool onSection(bool change, double timeSec);
};

// The downbeat flare: set to 1 on a confident downbeat (see FlareGate), decaying with tau.
class DownbeatFlare {
 public:
  DownbeatFlare(double tau = 0.5, FlareGate gate = FlareGate::SourcesAndBeat)
      : tau_(tau), gate_(gate) {}
  double update(const SourceReactor& sources, const analysis::MusicalFrame& frame, double dt);
  double value() const { return value_; }

 private:
  double tau_;
  FlareGate gate_;
  double value_ = 0;
};

// Where voice pieces stand beside the path. `Push`: x = spreadPan x width, pushed out to at
// least `margin` from the path (with `jitter` x a random draw beyond it). `Offset`: the piece
// keeps `margin` from the path and the pan adds up to `width` beyond it.
struct VoiceLane {
  enum class Mode { Push, Offset };
  double width;
  double margin;
  Mode mode = Mode::Push;
  double jitter = 0;
  // x for voice i at `pan`; `draw` is a uniform random number in [0, 1).
  double place(double pan, int i, double draw = 0) const;
};

// Voice pieces around the wall of a tube the camera flies down: voice i's angle from the
// floor is spreadPan(pan, i) x `spread`, plus up to +-`jitter` by `draw` (0..1); onTubeWall
// is the point at that angle, `radius` from the tube's axis.
double tubeAngle(double pan, int i, double spread, double jitter, double draw);
inline gfx::Vec3 onTubeWall(double angle, double radius, double z) {
  return {static_cast<float>(radius * std::sin(angle)),
          static_cast<float>(-radius * std::cos(angle)), static_cast<float>(z)};
}

// How bright voice piece i is driven this frame: the voice's level, and its flash (the voice
// flash, plus `waveGain` x the light wave at the piece, plus `extra`), capped.
struct VoiceDrive {
  double amp;
  double flash;
};
VoiceDrive driveVoice(const WorldContext& ctx, int i, double wave, double extra, double cap = 1,
                      double waveGain = 0.4);

// A curving road: turn(dist) = amp x sin(f1 x dist) x sin(f2 x dist + phase); every placed item
// at depth z is shifted by bend(z) = turn x z^2 x k, so the road never bends at the camera.
struct RoadCurve {
  double amp, f1, f2, phase;
  double k = 0.0014;
  double turnAt(double dist) const {
    return std::sin(dist * f1) * std::sin(dist * f2 + phase) * amp;
  }
  double bend(double turn, double z) const { return turn * z * z * k; }
  double slope(double turn, double z) const { return 2 * turn * z * k; }
};

// A world's own sky: its base colour moved toward the palette background by `bgMix`, set as
// the background and, when `fogDensity` > 0, as exponential-squared fog of the same colour.
struct OwnSky {
  gfx::Color base;
  double bgMix = 0.12;
  double fogDensity = 0;
  gfx::Color colour(const visual::RenderParams& render) const;
  // Applies `sky` (usually colour() moved further by the world's set-pieces) to the scene.
  void apply(gfx::Scene& scene, const gfx::Color& sky) const;
};

}  // namespace velqa::worlds::kit

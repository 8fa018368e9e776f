/*
 * Turns this frame's hits, drops, section changes and voice levels into the plain values a world
 * draws from: envelopes, crossing progress, positions, brightness and colours. The timed pieces
 * test their cue first and apply dt afterwards, so the frame that fires already carries one dt of
 * decay or progress. A second update within one frame would run them too fast.
 */
#include "worlds/kit/pieces.h"

#include <algorithm>

#include "worlds/three_world.h"

namespace velqa::worlds::kit {

bool LightWave::trigger(double lowHit, double kickHit) {
  // front_ begins at 1e9, far beyond a restart distance such as 320, so the first big hit can
  // start a front at once.
  if ((lowHit > 0.85 || kickHit > kickThreshold_) && front_ > restart_) {
    front_ = 0;
    return true;
  }
  return false;
}

DropSetPieces::DropSetPieces(double tauA, double tauB, std::optional<Overdue> overdue)
    : tauA_(tauA), tauB_(tauB), overdue_(overdue), waited_(overdue ? overdue->startSec : 0) {}

DropSetPieces::Piece DropSetPieces::update(bool drop, double dt) {
  Piece fired = Piece::None;
  waited_ += dt;
  const bool overdue = overdue_ && waited_ > overdue_->limitSec;
  if (drop || overdue) {
    waited_ = 0;
    // Counts 0, 2, 4 give A and 1, 3, 5 give B; a firing that came from waiting takes its turn in
    // the same order.
    fired = count_ % 2 == 0 ? Piece::A : Piece::B;
    (fired == Piece::A ? a_ : b_) = 1;
    ++count_;
  }
  a_ *= std::exp(-dt / tauA_);
  b_ *= std::exp(-dt / tauB_);
  return fired;
}

bool PasserBy::update(bool sectionChange, double dt) {
  bool started = false;
  waited_ += dt;
  const bool overdue = overdue_ && waited_ > overdue_->limitSec;
  // A cue during a crossing is dropped, not queued, while waited_ goes on counting from the start
  // of that crossing.
  if ((sectionChange || overdue) && progress_ < 0) {
    progress_ = 0;
    waited_ = 0;
    started = true;
    ++count_;
  }
  if (progress_ >= 0) {
    progress_ += dt / duration_;
    if (progress_ >= 1) progress_ = -1;
  }
  return started;
}

bool SectionFlip::onSection(bool change, double timeSec) {
  // A refused change leaves lastChange alone, so a quick run of changes cannot keep postponing the
  // next flip.
  if (!change || timeSec - lastChange <= dwellSec) return false;
  target = 1 - target;
  lastChange = timeSec;
  return true;
}

double DownbeatFlare::update(const SourceReactor& sources, const analysis::MusicalFrame& frame,
                             double dt) {
  const bool beatOn = sources.beatConfidence() > 0.4 && frame.energy > 0.02;
  const bool gateOpen = gate_ == FlareGate::Beat || sources.hasSources();
  if (gateOpen && beatOn && sources.onDownbeat()) value_ = 1;
  value_ *= std::exp(-dt / tau_);
  return value_;
}

double VoiceLane::place(double pan, int i, double draw) const {
  const double sp = spreadPan(pan, i);
  if (mode == Mode::Offset) {
    // A centred pan has no side, so even voices go left and odd ones right. With margin 4, width
    // 10 and sp -0.5, x is -(4 + 5) = -9.
    const int side = sp > 0 ? 1 : (sp < 0 ? -1 : (i % 2 == 0 ? -1 : 1));
    return side * (margin + std::abs(sp) * width);
  }
  double x = sp * width;
  // With width 10, margin 4 and sp 0.2, x is 2 and moves out to 4 plus the jitter; exactly 0 goes
  // right.
  if (std::abs(x) < margin) x = (x < 0 ? -1 : 1) * (margin + draw * jitter);
  return x;
}

double tubeAngle(double pan, int i, double spread, double jitter, double draw) {
  return spreadPan(pan, i) * spread + (draw * 2 - 1) * jitter;
}

VoiceDrive driveVoice(const WorldContext& ctx, int i, double wave, double extra, double cap,
                      double waveGain) {
  // The cap limits the flash alone: 0.8 + 0.4 x 1 + 0 = 1.2 becomes 1, while the level passes
  // through.
  return {ctx.amp(i), std::min(cap, ctx.env.vFlash[i] + waveGain * wave + extra)};
}

gfx::Color OwnSky::colour(const visual::RenderParams& render) const {
  const gfx::Color bg{static_cast<float>(render.bg.r / 255), static_cast<float>(render.bg.g / 255),
                      static_cast<float>(render.bg.b / 255)};
  return base.lerp(bg, static_cast<float>(bgMix));
}

void OwnSky::apply(gfx::Scene& scene, const gfx::Color& sky) const {
  scene.background = sky;
  if (fogDensity > 0) {
    scene.fog = gfx::FogExp2{sky, static_cast<float>(fogDensity)};
  } else {
    // Removes the fog an earlier frame set, once the density has dropped to 0.
    scene.fog.reset();
  }
}

}  // namespace velqa::worlds::kit

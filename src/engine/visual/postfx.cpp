/*
 * Turns a rendered scene into the finished picture and, separately, picks a render-resolution
 * factor from measured frame times. Each frame, the scene goes through a quarter-size bright pass
 * and two blur draws that bounce between two targets. A small grid of scene plus bloom is then
 * read back to the CPU, where the exposure control turns it into the gain for the final composite.
 * That control carries state from frame to frame, so frames must arrive in order with their true
 * frame time. The GL part needs a current context; the governor is plain arithmetic and shares
 * nothing with it.
 */
#include "engine/visual/postfx.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velqa::visual {

using platform::gpu::FullscreenTriangle;
using platform::gpu::Program;
using platform::gpu::ProgramCache;
using platform::gpu::RenderTarget;

namespace {

// The passes' fragment stages; each reads its file when the pass is built.
constexpr const char* BRIGHT_FRAG = "/shaders/postfx/bright.frag";
constexpr const char* BLUR_FRAG = "/shaders/postfx/blur.frag";
constexpr const char* COMPOSITE_VERT = "/shaders/postfx/composite.vert";
constexpr const char* COMPOSITE_FRAG = "/shaders/postfx/composite.frag";
constexpr const char* PROBE_FRAG = "/shaders/postfx/probe.frag";

// Without a vertex path the stage is the shared full-screen one. A null program becomes an
// exception here, so callers can use the result unchecked.
std::shared_ptr<Program> pass(const char* frag, const char* name, const char* vert = nullptr) {
  std::string err;
  bool compileFailed = false;
  auto p = ProgramCache::instance().get(
      vert ? platform::gpu::shaderSource(vert) : platform::gpu::FULLSCREEN_VERT_300.str(),
      platform::gpu::shaderSource(frag), &err, &compileFailed);
  if (!p) {
    if (!compileFailed) throw std::runtime_error("PostFX: program link failed");
    throw std::runtime_error(std::string("PostFX ") + name + ": " + err);
  }
  return p;
}

}  // namespace

// Only absent options take the default: an explicit 0, say for grain, stays 0 and turns that term
// off.
ResolvedPostParams resolvePostParams(const PostParams& p) {
  return {p.time,
          p.intensity,
          p.pulse,
          p.threshold.value_or(0.45),
          p.bloom.value_or(0.85),
          p.vignette.value_or(0.42),
          p.grain.value_or(0.05),
          p.aberration.value_or(1.6)};
}

// If a later step throws, the destructor does not run, but the smart pointers already filled
// release what they hold.
PostFX::PostFX() {
  if (!platform::gpu::hasCurrentContext()) {
    throw std::runtime_error("PostFX: WebGL unavailable");
  }
  bright_ = pass(BRIGHT_FRAG, "bright");
  blur_ = pass(BLUR_FRAG, "blur");
  composite_ = pass(COMPOSITE_FRAG, "composite", COMPOSITE_VERT);
  probe_ = pass(PROBE_FRAG, "probe");
  tri_ = std::make_unique<FullscreenTriangle>();
  grid_ = std::make_unique<platform::gpu::ScreenGrid>(COMPOSITE_GRID_COLUMNS, COMPOSITE_GRID_ROWS);
}

PostFX::~PostFX() {
  dispose();
}

// May be called repeatedly, as the destructor does after an explicit call. The null composite_
// left behind is what turns later render calls into no-ops.
void PostFX::dispose() {
  ping_.reset();
  pong_.reset();
  probeTarget_.reset();
  tri_.reset();
  grid_.reset();
  probe_.reset();
  bright_.reset();
  blur_.reset();
  composite_.reset();
}

void PostFX::render(const RenderTarget& source, unsigned outFbo, int w, int h,
                    const PostParams& params) {
  if (!composite_) return;
  w = std::max(1, w);
  h = std::max(1, h);
  const int bw = std::max(1, w / 4), bh = std::max(1, h / 4);
  // Testing pong_ alone is enough because both targets are made together at one size. A 1280x720
  // output gives 320x180.
  if (!pong_ || pong_->width() != bw || pong_->height() != bh) {
    ping_.reset();
    pong_.reset();
    pong_ = std::make_unique<RenderTarget>(bw, bh);
    ping_ = std::make_unique<RenderTarget>(bw, bh);
    if (!pong_->valid() || !ping_->valid()) throw std::runtime_error("PostFX: fbo alloc failed");
  }
  const ResolvedPostParams p = resolvePostParams(params);
  // Kept in a member because probe() needs it to work out each cell's vignette.
  resolvedVignette_ = p.vignette;
  platform::gpu::resetGlState();
  glActiveTexture(GL_TEXTURE0);

  // Bright pass at quarter resolution: scene -> pong.
  pong_->bind();
  glUseProgram(bright_->id());
  glUniform1i(bright_->uniform("uScene"), 0);
  glUniform1f(bright_->uniform("uThreshold"), static_cast<float>(p.threshold));
  glBindTexture(GL_TEXTURE_2D, source.texture());
  tri_->draw();

  // Horizontal then vertical blur: pong -> ping -> pong.
  glUseProgram(blur_->id());
  glUniform1i(blur_->uniform("uSource"), 0);
  ping_->bind();
  glUniform2f(blur_->uniform("uStep"), 1.0f / pong_->width(), 0.0f);
  glBindTexture(GL_TEXTURE_2D, pong_->texture());
  tri_->draw();
  pong_->bind();
  glUniform2f(blur_->uniform("uStep"), 0.0f, 1.0f / ping_->height());
  glBindTexture(GL_TEXTURE_2D, ping_->texture());
  tri_->draw();

  const double bloomGain = p.bloom * (0.75 + 0.6 * p.intensity);
  // Must come after the blur, since the probe samples the finished bloom in pong_, and before the
  // output is bound, since it binds its own target. With intensity 0.5 and no lift the base is
  // 0.92 + 0.11 = 1.03; a negative lift counts as 0.
  const double exposure = probe(
      source, bloomGain, (0.92 + 0.22 * p.intensity) * (1 + std::max(0.0, params.lift)), params.dt);

  // Composite to the output.
  glBindFramebuffer(GL_FRAMEBUFFER, outFbo);
  glViewport(0, 0, w, h);
  glUseProgram(composite_->id());
  glUniform1i(composite_->uniform("uScene"), 0);
  glUniform1i(composite_->uniform("uBloom"), 1);
  glUniform2f(composite_->uniform("uResolution"), static_cast<float>(w), static_cast<float>(h));
  // Wrapped before narrowing to float, which would lose fine time steps in a long session; 4100 s
  // is sent as 4.
  glUniform1f(composite_->uniform("uTime"), static_cast<float>(std::fmod(p.time, 4096.0)));
  glUniform1f(composite_->uniform("uPulse"), static_cast<float>(p.pulse));
  glUniform1f(composite_->uniform("uBloomGain"), static_cast<float>(bloomGain));
  glUniform1f(composite_->uniform("uExposure"), static_cast<float>(exposure));
  // Derived from the final gain so that both match. At gain 2, k is about 0.531 and a scene value
  // of 1 lands at 2 / 2.062, about 0.97.
  glUniform1f(composite_->uniform("uRolloff"), static_cast<float>(rolloffFor(exposure)));
  glUniform1f(composite_->uniform("uAberrationCap"),
              static_cast<float>(ABERRATION_CAP_PX * (1 + p.pulse)));
  glUniform1f(composite_->uniform("uVignette"), static_cast<float>(p.vignette));
  glUniform1f(composite_->uniform("uGrain"), static_cast<float>(p.grain));
  glUniform1f(composite_->uniform("uAberration"), static_cast<float>(p.aberration));
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, pong_->texture());
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, source.texture());
  grid_->draw();
  // Takes pong_ off unit 1, because the next frame's bright pass draws into it.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  platform::gpu::resetGlState();
}

// The probe: the frame before exposure (scene plus bloom) averaged into a small grid, read
// back for the exposure control. Returns the composite's exposure for this frame.
double PostFX::probe(const RenderTarget& source, double bloomGain, double base, double dt) {
  const ExposureOptions& eo = exposure_.options();
  // With both controls off the readback is skipped and the exposure control's state stays frozen.
  if (!eo.autoExposure && !eo.flashGuard) return base;
  if (!probeTarget_) {
    probeTarget_ = std::make_unique<RenderTarget>(PROBE_COLUMNS, PROBE_ROWS);
    if (!probeTarget_->valid()) throw std::runtime_error("PostFX: fbo alloc failed");
  }
  probeTarget_->bind();
  glUseProgram(probe_->id());
  glUniform1i(probe_->uniform("uScene"), 0);
  glUniform1i(probe_->uniform("uBloom"), 1);
  glUniform2f(probe_->uniform("uCell"), 1.0f / PROBE_COLUMNS, 1.0f / PROBE_ROWS);
  glUniform1f(probe_->uniform("uBloomGain"), static_cast<float>(bloomGain));
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, pong_->texture());
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, source.texture());
  tri_->draw();
  probePixels_.resize(4 * PROBE_COLUMNS * PROBE_ROWS);
  // Waits for the GPU to finish the probe draw, which is why the grid is small. A row is 192
  // bytes, a multiple of 4, so default pack alignment adds no padding.
  glReadPixels(0, 0, PROBE_COLUMNS, PROBE_ROWS, GL_RGBA, GL_UNSIGNED_BYTE, probePixels_.data());
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);

  // The probe stores sqrt(colour / 4) so that dark frames keep their precision.
  cells_.resize(PROBE_COLUMNS * PROBE_ROWS);
  const double vignette = resolvedVignette_;
  for (int y = 0; y < PROBE_ROWS; ++y) {
    for (int x = 0; x < PROBE_COLUMNS; ++x) {
      const size_t i = static_cast<size_t>(y) * PROBE_COLUMNS + x;
      // Undoes the square-root coding: byte 255 gives 4, byte 128 about 1.
      const auto decode = [&](int ch) {
        const double v = probePixels_[4 * i + ch] / 255.0;
        return static_cast<float>(4 * v * v);
      };
      const double cx = (x + 0.5) / PROBE_COLUMNS - 0.5, cy = (y + 0.5) / PROBE_ROWS - 0.5;
      const double r2 = cx * cx + cy * cy;
      // Smoothstep on squared distance from the centre. Cells with r2 up to 0.12 keep factor 1; a
      // corner cell has r2 of about 0.47, so a vignette of 0.42 leaves about 0.67.
      const double s = std::clamp((r2 - 0.12) / 0.5, 0.0, 1.0);
      cells_[i] = {decode(0), decode(1), decode(2),
                   static_cast<float>(1 - vignette * s * s * (3 - 2 * s))};
    }
  }
  return exposure_.update(cells_, base, dt);
}

// ---- Governor ----

PerfGovernor::PerfGovernor(PerfGovernorOptions options) : o_(options) {
  // The floor is settled first because it is the lower bound for start, and std::clamp needs
  // ordered bounds.
  o_.floor = std::clamp(o_.floor, 0.1, 1.0);
  o_.start = std::clamp(o_.start, o_.floor, 1.0);
  // Keeps a gap between the thresholds, so one rate can never call for both a drop and a rise.
  o_.highFps = std::max(o_.highFps, o_.lowFps + 1);
  o_.warmupSec = std::max(0.0, o_.warmupSec);
  o_.intervalSec = std::max(0.05, o_.intervalSec);
  quality_ = o_.start;
}

double PerfGovernor::tick(double realDtSec) {
  // Zero, negative and non-finite times are ignored; a single NaN would otherwise stay in the
  // running sums.
  if (realDtSec > 0 && std::isfinite(realDtSec)) {
    elapsed_ += realDtSec;
    acc_ += realDtSec;
    ++frames_;
  }
  if (acc_ >= o_.intervalSec && frames_ > 0) {
    fps_ = frames_ / acc_;
    // During warm-up fps_ is still refreshed, but quality holds. Afterwards, with the defaults, 20
    // frames in 0.5 s is 40 fps and lowers quality from 1 to 0.92; rates from 50 to 57 change
    // nothing.
    if (elapsed_ > o_.warmupSec) {
      if (fps_ < o_.lowFps && quality_ > o_.floor) {
        quality_ = std::max(o_.floor, quality_ - o_.dropStep);
      } else if (fps_ > o_.highFps && quality_ < 1) {
        quality_ = std::min(1.0, quality_ + o_.riseStep);
      }
    }
    acc_ = 0;
    frames_ = 0;
  }
  return quality_;
}

}  // namespace velqa::visual

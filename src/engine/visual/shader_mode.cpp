// ShaderMode: the per-frame state step, the GL side (attach, render, dispose) and the
// registration of the "shader" family.
#include "engine/visual/shader_mode.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/analysis/numeric.h"
#include "engine/visual/background_painter.h"
#include "engine/visual/envelopes.h"

namespace velqa::visual {

// ---- State ----

std::array<double, 3> scenePalette(const ShaderState& s, double t) {
  // t = 0.5 gives the base hue and the ends lie half a range to either side. With hue 0.9,
  // hueRange 0.5 and t = 1 the sum is 1.15, which the floor below wraps to 0.15, or 54 degrees. A
  // negative sum wraps the same way: -0.1 becomes 0.9.
  double h = s.hue + (t - 0.5) * s.hueRange;
  h -= std::floor(h);
  const Colour c = hslToRgb(360 * h, 100 * s.sat, 100 * s.light);
  return {c.r, c.g, c.b};
}

// The order matters here: the palette loop reads the hue, saturation and lightness set above it,
// and the clocks read this frame's energy, intensity and voice levels. The onset pulse, the
// flashes and the clocks carry over from the previous call; the other fields are overwritten.
void stepShaderState(ShaderState& s, const ModeInput& in) {
  const analysis::MusicalFrame& f = in.frame;
  const double dt = in.dt;
  s.time = in.timeSec;
  s.w = std::max(1, in.width);
  s.h = std::max(1, in.height);

  s.energy = f.cal.energy;
  s.bass = f.cal.bass;
  s.bright = f.cal.brightness;
  // Maps the signed arc to 0..1 with 0 landing on 0.5, so an arc of 0.6 gives 0.8 and anything
  // below -1 clamps to 0.
  s.build = clamp01(0.5 * f.buildArc + 0.5);

  s.onset = stepKickPulse(s.onset, f, dt);

  s.intensity = in.render.intensity;
  s.rich = in.render.richness;

  double panSum = 0, ampSum = 0;
  for (const analysis::Voice& v : f.voices) {
    panSum += v.pan * v.amp;
    ampSum += v.amp;
  }
  // The mean pan is weighted by level. Amplitudes 0.7 at pan 0.3 and 0.5 at pan -0.65 give (0.21 -
  // 0.325) / 1.2, about -0.1. Near silence the quotient would be noise or a division by zero, so
  // the picture is centred instead.
  s.pan = ampSum > 0.001 ? panSum / ampSum : 0;

  // Degrees become turns in 0..1: 400 gives about 0.11 and -90 gives 0.75.
  const double hueTurns = in.render.hueBase / 360.0;
  s.hue = hueTurns - std::floor(hueTurns);
  if (s.hue >= 1) s.hue = 0;  // a tiny negative input can round up to exactly 1
  s.hueRange = clamp01(in.render.hueRange / 360.0);
  s.sat = clamp01(in.render.saturation / 100.0);
  s.light = clamp01(in.render.lightness / 100.0);
  s.params = in.render.shaderParams;

  for (int i = 0; i < SHADER_VOICES; ++i) {
    const auto rgb = scenePalette(s, i / 16.0);
    for (int k = 0; k < 3; ++k) s.vPal[3 * i + k] = static_cast<float>(rgb[k]);
  }

  stepVoiceFlashes(s.vFlash, f, dt);
  for (int i = 0; i < SHADER_VOICES; ++i) {
    // A voice absent from the frame still gets values, silent, centred and with tonal at its
    // midpoint, so nothing from an earlier frame lingers in the arrays.
    const analysis::Voice* v = voiceAt(f, static_cast<size_t>(i));
    s.vAmp[i] = v ? static_cast<float>(v->amp) : 0.0f;
    s.vPan[i] = v ? static_cast<float>(v->pan) : 0.0f;
    s.vTonal[i] = v ? static_cast<float>(v->tonal) : 0.5f;
  }

  // Adding dt * level means a level change alters only the speed of a clock, not its position. At
  // time 100 with energy 0.5 the clock starts at 50; a step of 0.01 s at energy 0.8 moves it to
  // 50.008, where time * energy would jump to 80.
  if (!s.clocksStarted) {
    s.clocksStarted = true;
    s.energyTime = s.time * s.energy;
    s.intensityTime = s.time * s.intensity;
    for (int i = 0; i < SHADER_VOICES; ++i) s.vAmpTime[i] = s.time * s.vAmp[i];
  } else {
    s.energyTime += dt * s.energy;
    s.intensityTime += dt * s.intensity;
    for (int i = 0; i < SHADER_VOICES; ++i) s.vAmpTime[i] += dt * s.vAmp[i];
  }
}

double shaderParamValue(const std::string& name, double fallback,
                        const std::optional<ParamMap>& overrides) {
  if (overrides) {
    // The test is on the pointer, not the value, so an override of 0 still wins over the default.
    if (const double* v = overrides->find(name)) return *v;
  }
  return fallback;
}

// ---- The mode ----

ShaderMode::ShaderMode(const ShaderScene& scene)
    : sceneId_(scene.id),
      sceneText_(scene.source.isAsset() ? std::string() : scene.source.str()),
      sceneAsset_(scene.source.isAsset() ? scene.source.assetPath() : "") {
  for (const ShaderParam& p : scene.params) params_.push_back({p.name, p.value});
  // The location arrays are value-initialised to 0, which is a valid uniform location, so they are
  // set to -1, the value render() skips.
  scalarLoc_.fill(-1);
  voiceLoc_.fill(-1);
  clockLoc_.fill(-1);
}

ShaderMode::~ShaderMode() {
  dispose();
}

void ShaderMode::attach(Canvas& canvas) {
  // This check comes before dispose(), so a call without a context leaves an earlier attachment as
  // it was. A throw further down leaves program_ null, and render() then does nothing.
  if (!platform::gpu::hasCurrentContext()) throw std::runtime_error(SHADER_NO_CONTEXT_ERROR);
  dispose();

  const std::string fragment =
      SHADER_PREAMBLE.str() +
      (sceneAsset_.empty() ? sceneText_ : platform::gpu::shaderSource(sceneAsset_));
  std::string log;
  auto program = platform::gpu::ProgramCache::instance().get(SHADER_VERT, fragment, &log);
  if (!program) {
    // A compile or link error comes with the driver's log; no program without one is a link
    // failure the driver did not explain.
    if (!log.empty()) {
      throw std::runtime_error("shader '" + sceneId_ + "' failed to compile: " + log);
    }
    throw std::runtime_error("shader '" + sceneId_ + "' failed to link");
  }
  program_ = std::move(program);
  triangle_ = std::make_unique<platform::gpu::FullscreenTriangle>();
  canvas_ = &canvas;

  // Index k in a location array matches index k in its name list, and render() relies on that
  // pairing. GL reports -1 for a uniform the linked program does not use, so a scene may ignore
  // whichever inputs it does not need.
  for (size_t k = 0; k < SHADER_UNIFORMS.size(); ++k) {
    scalarLoc_[k] = program_->uniform(SHADER_UNIFORMS[k]);
  }
  for (size_t k = 0; k < SHADER_VOICE_UNIFORMS.size(); ++k) {
    voiceLoc_[k] = program_->uniformArray(SHADER_VOICE_UNIFORMS[k]);
  }
  for (size_t k = 0; k < SHADER_CLOCK_UNIFORMS.size(); ++k) {
    clockLoc_[k] = program_->uniformArray(SHADER_CLOCK_UNIFORMS[k]);
  }
  paletteLoc_ = program_->uniformArray(SHADER_PALETTE_UNIFORM);
  // A parameter called "speed" is looked up as uP_speed.
  for (Param& p : params_) p.location = program_->uniform(("uP_" + p.name).c_str());
}

void ShaderMode::update(const ModeInput& input) {
  stepShaderState(state_, input);
}

void ShaderMode::render() {
  if (!program_ || !triangle_ || !canvas_) return;
  const ShaderState& s = state_;
  canvas_->bind();
  glViewport(0, 0, s.w, s.h);
  // With depth test and blending off, the triangle replaces the canvas contents whatever state the
  // previous drawing left behind.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glUseProgram(program_->id());

  // SHADER_UNIFORMS order: uResolution, then the thirteen floats below.
  if (scalarLoc_[0] >= 0)
    glUniform2f(scalarLoc_[0], static_cast<float>(s.w), static_cast<float>(s.h));
  // scalars[k] goes to location k + 1, because slot 0 holds the resolution. The assertion below
  // catches a changed count but not a changed order, so both lists must be edited together.
  const double scalars[] = {s.time, s.energy, s.bass, s.bright,   s.build, s.onset, s.intensity,
                            s.rich, s.pan,    s.hue,  s.hueRange, s.sat,   s.light};
  static_assert(std::size(scalars) + 1 == SHADER_UNIFORMS.size());
  for (size_t k = 0; k < std::size(scalars); ++k) {
    if (scalarLoc_[k + 1] >= 0) glUniform1f(scalarLoc_[k + 1], static_cast<float>(scalars[k]));
  }

  // This order must follow SHADER_VOICE_UNIFORMS, since voices[k] is sent to voiceLoc_[k].
  const std::array<const float*, 4> voices = {s.vAmp.data(), s.vPan.data(), s.vTonal.data(),
                                              s.vFlash.data()};
  for (size_t k = 0; k < voices.size(); ++k) {
    if (voiceLoc_[k] >= 0) glUniform1fv(voiceLoc_[k], SHADER_VOICES, voices[k]);
  }

  if (paletteLoc_ >= 0) glUniform3fv(paletteLoc_, SHADER_VOICES, s.vPal.data());

  if (clockLoc_[0] >= 0) glUniform1f(clockLoc_[0], static_cast<float>(s.energyTime));
  if (clockLoc_[1] >= 0) glUniform1f(clockLoc_[1], static_cast<float>(s.intensityTime));
  if (clockLoc_[2] >= 0) {
    // The clocks accumulate in double and are narrowed only for upload. A float near 65536 moves
    // in steps of about 0.008, so adding 0.003 per frame to it would leave it standing still.
    std::array<float, SHADER_VOICES> ampTime{};
    for (int i = 0; i < SHADER_VOICES; ++i) ampTime[i] = static_cast<float>(s.vAmpTime[i]);
    glUniform1fv(clockLoc_[2], SHADER_VOICES, ampTime.data());
  }

  for (const Param& p : params_) {
    if (p.location < 0) continue;
    // Overrides are resolved on each draw, so a changed parameter map takes effect without
    // rebuilding the program.
    glUniform1f(p.location, static_cast<float>(shaderParamValue(p.name, p.value, s.params)));
  }

  triangle_->draw();
  glUseProgram(0);
}

// Drops the GL side only. Parameter names and defaults, the scene source and state_ stay, so
// attach() can be called again and the clocks carry on. canvas_ is borrowed and is merely
// forgotten, and resetting program_ gives up just this mode's share of it.
void ShaderMode::dispose() {
  triangle_.reset();
  program_.reset();
  canvas_ = nullptr;
  scalarLoc_.fill(-1);
  voiceLoc_.fill(-1);
  clockLoc_.fill(-1);
  paletteLoc_ = -1;
  for (Param& p : params_) p.location = -1;
}

unsigned ShaderMode::programId() const {
  return program_ ? program_->id() : 0;
}

// ---- Registration ----

void registerShaderModes() {
  registerVisualFactory("shader", [](const World& world) -> std::unique_ptr<VisualMode> {
    return std::make_unique<ShaderMode>(getShader(world.shaderId));
  });
}

}  // namespace velqa::visual

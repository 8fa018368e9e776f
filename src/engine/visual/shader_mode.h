// The shader family: a whole world drawn by one full-screen fragment program.
//
// ShaderMode feeds one scene of the library (shader_library.h) a fixed set of uniforms: the
// music's axes, the live intensity and richness, the world's palette, one channel per voice in
// four arrays, and the scene's own parameters. The per-frame arithmetic (ShaderState and
// stepShaderState) is kept apart from GL so it can be tested without a GPU.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/visual/envelopes.h"
#include "engine/visual/shader_library.h"
#include "engine/visual/visual_mode.h"

namespace velqa::visual {

// Exact failure texts of attach().
inline constexpr const char* SHADER_NO_CONTEXT_ERROR = "shader: WebGL unavailable";

// Seconds a voice's onset flash and the scene-wide hit pulse take to fall by 1/e.
// They are the envelopes every family shares.
inline constexpr double SHADER_FLASH_DECAY_SEC = VOICE_FLASH_DECAY_SEC;
inline constexpr double SHADER_ONSET_DECAY_SEC = KICK_PULSE_DECAY_SEC;
// The weakest onset still flashes this bright, so soft hits read.
inline constexpr double SHADER_MIN_FLASH = VOICE_FLASH_MIN;

// The values a scene is fed, as of the last update.
struct ShaderState {
  double time = 0;
  double energy = 0, bass = 0, bright = 0;
  double build = 0.5;  // 0.5 = steady
  double onset = 0;
  double intensity = 0;
  double rich = 0.5;
  double pan = 0;
  double hue = 0, hueRange = 0, sat = 0, light = 0;
  int w = 1, h = 1;
  std::optional<ParamMap> params;
  std::array<float, SHADER_VOICES> vAmp{}, vPan{}, vTonal{}, vFlash{};
  // pal(i / 16) of every voice i, as RGB triples: the scenes' per-voice colour, worked out once
  // a frame instead of once per voice for every pixel.
  std::array<float, 3 * SHADER_VOICES> vPal{};

  // Level-weighted clocks (see SHADER_CLOCK_UNIFORMS). On the first update each starts at
  // time * level, which is what the plain product would give for a steady level.
  bool clocksStarted = false;
  double energyTime = 0, intensityTime = 0;
  std::array<double, SHADER_VOICES> vAmpTime{};
};

// The scenes' pal(t): the hue range walked across by t in 0..1, at the state's saturation and
// lightness, as the preamble's hsl2rgb computes it.
std::array<double, 3> scenePalette(const ShaderState& state, double t);

// One update step of the scene state from a mode input.
void stepShaderState(ShaderState& state, const ModeInput& input);

// A parameter's value: the world's override when it has one, else the scene's default.
double shaderParamValue(const std::string& name, double fallback,
                        const std::optional<ParamMap>& overrides);

class ShaderMode : public VisualMode {
 public:
  explicit ShaderMode(const ShaderScene& scene);
  ~ShaderMode() override;

  std::string id() const override { return "shader"; }
  // Throws "shader: WebGL unavailable" without a current GL context, and
  // "shader '<id>' failed to compile: <log>" / "shader '<id>' failed to link" when the
  // program cannot be built; a scene's shader file missing from the asset bundle throws the
  // loader's error, which names the file.
  void attach(Canvas& canvas) override;
  void update(const ModeInput& input) override;
  void render() override;
  void dispose() override;

  const std::string& sceneId() const { return sceneId_; }
  const ShaderState& state() const { return state_; }
  // The GL program while attached (0 otherwise), for uniform read-back in tests.
  unsigned programId() const;

 private:
  struct Param {
    std::string name;
    double value;
    int location = -1;
  };

  std::string sceneId_;
  // The scene's own text when it was given inline, else the shader file it names (read when
  // attached).
  std::string sceneText_;
  std::string sceneAsset_;
  std::vector<Param> params_;
  ShaderState state_;

  Canvas* canvas_ = nullptr;
  std::shared_ptr<platform::gpu::Program> program_;
  std::unique_ptr<platform::gpu::FullscreenTriangle> triangle_;
  std::array<int, SHADER_UNIFORMS.size()> scalarLoc_{};
  std::array<int, SHADER_VOICE_UNIFORMS.size()> voiceLoc_{};
  std::array<int, SHADER_CLOCK_UNIFORMS.size()> clockLoc_{};
  int paletteLoc_ = -1;
};

// Registers the "shader" family in the visual registry: a ShaderMode for
// getShader(world.shaderId).
void registerShaderModes();

}  // namespace velqa::visual

// The shader scene library: nine full-screen worlds, each a GLSL ES 3.00 function
// `vec3 scene(vec2 p)` appended to a shared preamble that declares the uniforms, the colour
// and noise helpers, and `main`. The GLSL is in the asset bundle (/shaders/scenes/); a scene
// made at run time (a world package) may give its text inline or name a shader file it has
// mounted into the bundle.
//
// The tables here are constant-initialised (plain pointers, spans and ShaderText), so any code
// may read them during static initialisation; no shader file is read until a mode is attached.
// ShaderMode copies what it needs, so a scene made at run time only has to live until the mode
// is constructed.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "platform/gpu/program.h"

namespace velqa::visual {

// A named, range-limited scene parameter; a world may override it through shaderParams.
// The scene reads it as the uniform "uP_<name>".
struct ShaderParam {
  const char* name;
  double value;  // the default
  double min;
  double max;
};

struct ShaderScene {
  const char* id;
  const char* name;
  std::span<const ShaderParam> params;
  platform::gpu::ShaderText source;  // the `scene(p)` function and its parameter uniforms
};

inline constexpr int SHADER_VOICES = 16;

// The vertex stage: the full-screen triangle with vUv = aPos * 0.5 + 0.5.
extern const platform::gpu::ShaderText& SHADER_VERT;
// Precision, uniforms, hsl2rgb/pal/hash21/vnoise/fbm and main(); a scene source follows it.
extern const platform::gpu::ShaderText SHADER_PREAMBLE;
// The scalar uniforms in upload order: uResolution (vec2) first, then thirteen floats.
extern const std::array<const char*, 14> SHADER_UNIFORMS;
// The per-voice arrays, SHADER_VOICES floats each: level, pan, tonality, onset flash.
extern const std::array<const char*, 4> SHADER_VOICE_UNIFORMS;
// Clocks integrated on the CPU: seconds weighted by energy, by intensity, and by each voice's
// level (an array). Scenes whose motion speeds up with a level advance by these instead of
// multiplying the clock by the level, which would jump the phase whenever the level moves.
extern const std::array<const char*, 3> SHADER_CLOCK_UNIFORMS;
// vec3[SHADER_VOICES]: pal(i / 16) of every voice i, computed on the CPU once a frame.
inline constexpr const char* SHADER_PALETTE_UNIFORM = "uVPal";

// The library, in catalogue order: tunnel, silk, cityride, symphony, willow, spires, burners,
// mandala, kaleido.
extern const std::array<ShaderScene, 9> SHADERS;

// The scene with that id, or the first one ("tunnel") for an unknown or absent id.
const ShaderScene& getShader(const std::optional<std::string>& id);

}  // namespace velqa::visual

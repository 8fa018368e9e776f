// The shader scenes: their metadata and parameters here, their GLSL in the asset bundle under
// /shaders/scenes/ (preamble.glsl and one <id>.frag per scene). Sections: the preamble, the
// nine scenes, the table and lookup.
//
// Conventions inside the GLSL: p runs over about +-0.5 vertically with y up and is widened by
// the aspect ratio; t is uTime. The scenes are GLSL ES 3.00, so voice arrays may be indexed
// with computed indices: a scene whose voices sit at known places loops over the few voices
// near the pixel instead of all sixteen, because software rasterisers run both sides of a
// per-pixel branch and a skipped voice would cost as much as a drawn one. smoothstep is only
// ever called with rising edges (falling ones are undefined): a falling step is written
// 1 - smoothstep(lo, hi, x).
#include "engine/visual/shader_library.h"

#include "platform/gpu/program.h"

namespace velqa::visual {

using platform::gpu::ShaderText;

const ShaderText& SHADER_VERT = platform::gpu::FULLSCREEN_VERT_300;

const std::array<const char*, 14> SHADER_UNIFORMS = {
    "uResolution", "uTime", "uEnergy", "uBass", "uBright",   "uBuild", "uOnset",
    "uIntensity",  "uRich", "uPan",    "uHue",  "uHueRange", "uSat",   "uLight"};

const std::array<const char*, 4> SHADER_VOICE_UNIFORMS = {"uVAmp", "uVPan", "uVTonal", "uVFlash"};

const std::array<const char*, 3> SHADER_CLOCK_UNIFORMS = {"uEnergyTime", "uIntensityTime",
                                                          "uVAmpTime"};

// ---- The preamble ----

constinit const ShaderText SHADER_PREAMBLE = ShaderText::asset("/shaders/scenes/preamble.glsl");

// ---- The scenes ----

namespace {

// Organic rock walls rushing toward the viewer, rings of light travelling down, beams that
// flare on hits, and depth fog that lifts as the music builds.
constexpr ShaderParam TUNNEL_PARAMS[] = {
    {"speed", 1, 0.2, 3}, {"twist", 1, 0, 4}, {"detail", 1, 0.4, 3}};
constexpr ShaderText TUNNEL_SRC = ShaderText::asset("/shaders/scenes/tunnel.frag");

// A double domain warp of flowing liquid sheets.
constexpr ShaderParam SILK_PARAMS[] = {
    {"scale", 2.6, 1, 6}, {"warp", 1.8, 0.3, 4}, {"flow", 1, 0.2, 3}};
constexpr ShaderText SILK_SRC = ShaderText::asset("/shaders/scenes/silk.frag");

// A night drive: sky with moon and stars, three parallax skylines with lit windows, a neon
// sign per voice reflected on the wet road, a hilly perspective road and oncoming cars.
constexpr ShaderParam CITYRIDE_PARAMS[] = {
    {"speed", 1, 0.2, 3}, {"hills", 1, 0, 2}, {"neon", 1, 0, 2}};
constexpr ShaderText CITYRIDE_SRC = ShaderText::asset("/shaders/scenes/cityride.frag");

// The orchestral scene: a bowed filament per voice at its register height, a stage-light shaft
// at its pan firing on its onsets, hall dust thickening with richness.
constexpr ShaderParam SYMPHONY_PARAMS[] = {
    {"drape", 1, 0.4, 2}, {"shafts", 1, 0, 2}, {"dust", 1, 0, 2}};
constexpr ShaderText SYMPHONY_SRC = ShaderText::asset("/shaders/scenes/symphony.frag");

// A weeping willow under a moon: a luminous strand per voice swaying in the wind, glints that
// race down a strand on its onsets, fireflies thickening with richness.
constexpr ShaderParam WILLOW_PARAMS[] = {
    {"wind", 1, 0, 2.5}, {"droop", 1, 0.4, 1.8}, {"glow", 1, 0, 2}};
constexpr ShaderText WILLOW_SRC = ShaderText::asset("/shaders/scenes/willow.frag");

// A light monolith per voice at its pan on a reflective floor; its height breathes with the
// voice's level and an onset sends a bright packet up the tower.
constexpr ShaderParam SPIRES_PARAMS[] = {
    {"spread", 0.75, 0.3, 1}, {"girth", 1, 0.5, 2}, {"reflect", 0.45, 0, 1}};
constexpr ShaderText SPIRES_SRC = ShaderText::asset("/shaders/scenes/spires.frag");

// Sixteen gas burners on a dark floor: a spectrum bar chart in which every bar is a flame,
// bass on the left. Every burner keeps a blue pilot light so the line always reads.
constexpr ShaderParam BURNERS_PARAMS[] = {
    {"spread", 0.8, 0.3, 1}, {"lick", 1, 0.2, 2}, {"reflect", 0.5, 0, 1}};
constexpr ShaderText BURNERS_SRC = ShaderText::asset("/shaders/scenes/burners.frag");

// Sixteen concentric rings, one per voice, over a flower-of-life lattice pulsing with the
// bass; a seed circle beats at the heart.
constexpr ShaderParam MANDALA_PARAMS[] = {
    {"petals", 8, 5, 14}, {"zoom", 1, 0.6, 1.8}, {"lattice", 1, 0, 2}};
constexpr ShaderText MANDALA_SRC = ShaderText::asset("/shaders/scenes/mandala.frag");

// Crystalline facets folded into mirrored wedges, pulsing radially with the bass and
// sparkling on hits.
constexpr ShaderParam KALEIDO_PARAMS[] = {{"segments", 6, 3, 12}, {"zoom", 1, 0.5, 2.5}};
constexpr ShaderText KALEIDO_SRC = ShaderText::asset("/shaders/scenes/kaleido.frag");

}  // namespace

// ---- The table ----

constinit const std::array<ShaderScene, 9> SHADERS = {{
    {"tunnel", "Tunnel", TUNNEL_PARAMS, TUNNEL_SRC},
    {"silk", "Silk", SILK_PARAMS, SILK_SRC},
    {"cityride", "City Ride", CITYRIDE_PARAMS, CITYRIDE_SRC},
    {"symphony", "Symphony", SYMPHONY_PARAMS, SYMPHONY_SRC},
    {"willow", "Willow", WILLOW_PARAMS, WILLOW_SRC},
    {"spires", "Spires", SPIRES_PARAMS, SPIRES_SRC},
    {"burners", "Burners", BURNERS_PARAMS, BURNERS_SRC},
    {"mandala", "Mandala", MANDALA_PARAMS, MANDALA_SRC},
    {"kaleido", "Kaleidoscope", KALEIDO_PARAMS, KALEIDO_SRC},
}};

const ShaderScene& getShader(const std::optional<std::string>& id) {
  if (id) {
    for (const ShaderScene& s : SHADERS) {
      if (*id == s.id) return s;
    }
  }
  return SHADERS.front();
}

}  // namespace velqa::visual

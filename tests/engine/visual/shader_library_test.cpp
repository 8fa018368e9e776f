// The shader library's tables and the per-frame state step of ShaderMode (no GPU needed).
#include "engine/visual/shader_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "engine/visual/shader_mode.h"

namespace velqa::visual {
namespace {

// Flattens the parameters to one line so that names, order, defaults and ranges are compared in a
// single check. Default stream formatting drops trailing zeros, so 1.0 prints as "1", and each
// entry ends in a space, which the expected texts must keep: "speed 1 [0.2..3] ".
std::string describeParams(const ShaderScene& s) {
  std::ostringstream out;
  for (const ShaderParam& p : s.params) {
    out << p.name << ' ' << p.value << " [" << p.min << ".." << p.max << "] ";
  }
  return out.str();
}

TEST(ShaderLibrary, NineScenesInOrderWithNamesAndParameters) {
  const struct {
    const char* id;
    const char* name;
    const char* params;
  } expected[] = {
      {"tunnel", "Tunnel", "speed 1 [0.2..3] twist 1 [0..4] detail 1 [0.4..3] "},
      {"silk", "Silk", "scale 2.6 [1..6] warp 1.8 [0.3..4] flow 1 [0.2..3] "},
      {"cityride", "City Ride", "speed 1 [0.2..3] hills 1 [0..2] neon 1 [0..2] "},
      {"symphony", "Symphony", "drape 1 [0.4..2] shafts 1 [0..2] dust 1 [0..2] "},
      {"willow", "Willow", "wind 1 [0..2.5] droop 1 [0.4..1.8] glow 1 [0..2] "},
      {"spires", "Spires", "spread 0.75 [0.3..1] girth 1 [0.5..2] reflect 0.45 [0..1] "},
      {"burners", "Burners", "spread 0.8 [0.3..1] lick 1 [0.2..2] reflect 0.5 [0..1] "},
      {"mandala", "Mandala", "petals 8 [5..14] zoom 1 [0.6..1.8] lattice 1 [0..2] "},
      {"kaleido", "Kaleidoscope", "segments 6 [3..12] zoom 1 [0.5..2.5] "},
  };
  // Fatal, because the loop indexes the expected table by the library's size and would read past
  // its end if a scene were added only there.
  ASSERT_EQ(SHADERS.size(), std::size(expected));
  for (size_t i = 0; i < SHADERS.size(); ++i) {
    // The ids are C strings; comparing them with EXPECT_EQ would compare pointers and not text.
    EXPECT_STREQ(SHADERS[i].id, expected[i].id) << i;
    EXPECT_STREQ(SHADERS[i].name, expected[i].name) << i;
    EXPECT_EQ(describeParams(SHADERS[i]), expected[i].params) << expected[i].id;
    // The table above pins the numbers; this states the rule behind them, so an edit to both
    // tables still cannot put a default outside its own range.
    for (const ShaderParam& p : SHADERS[i].params) {
      EXPECT_LE(p.min, p.value) << expected[i].id << ' ' << p.name;
      EXPECT_LE(p.value, p.max) << expected[i].id << ' ' << p.name;
    }
  }
}

TEST(ShaderLibrary, GetShaderFallsBackToTheTunnel) {
  const struct {
    std::optional<std::string> id;
    const char* expected;
  } cases[] = {
      {"silk", "silk"}, {"kaleido", "kaleido"}, {"burners", "burners"}, {"tunnel", "tunnel"},
      {"", "tunnel"},   {"nope", "tunnel"},     {"Silk", "tunnel"},     {std::nullopt, "tunnel"},
  };
  for (const auto& c : cases) {
    // Ids match exactly, including case: "Silk" falls back to the tunnel just as an unknown or
    // absent id does.
    EXPECT_STREQ(getShader(c.id).id, c.expected) << c.id.value_or("(none)");
  }
}

TEST(ShaderLibrary, PreambleDeclaresEveryUniform) {
  // The GLSL array sizes checked below are the literal 16, so a change to the constant must be
  // made in the preamble text too.
  EXPECT_EQ(SHADER_VOICES, 16);
  // The conversion to a string reads the shader file, so the test needs the asset bundle but no GL
  // context.
  const std::string pre = SHADER_PREAMBLE;
  EXPECT_NE(pre.find("uniform vec2 uResolution;"), std::string::npos);
  // Starts at 1 because the loop looks for float declarations, and the vec2 uResolution has its
  // own check above.
  for (size_t k = 1; k < SHADER_UNIFORMS.size(); ++k) {
    EXPECT_NE(pre.find(std::string("uniform float ") + SHADER_UNIFORMS[k] + ";"), std::string::npos)
        << SHADER_UNIFORMS[k];
  }
  for (const char* name : SHADER_VOICE_UNIFORMS) {
    EXPECT_NE(pre.find(std::string("uniform float ") + name + "[16];"), std::string::npos) << name;
  }
  EXPECT_NE(pre.find("uniform float uEnergyTime;"), std::string::npos);
  EXPECT_NE(pre.find("uniform float uIntensityTime;"), std::string::npos);
  EXPECT_NE(pre.find("uniform float uVAmpTime[16];"), std::string::npos);
  EXPECT_NE(pre.find("precision highp float;"), std::string::npos);
  // Maps clip coordinates to 0..1: -1 gives 0 and 1 gives 1.
  EXPECT_NE(std::string(SHADER_VERT).find("vUv = aPos * 0.5 + 0.5"), std::string::npos);
}

TEST(ShaderLibrary, ScenesDeclareTheirParametersAndUseRisingSmoothsteps) {
  // smoothstep with a falling pair of literal edges is undefined in GLSL.
  const std::regex literalEdges(R"(smoothstep\(\s*(-?[0-9.]+)\s*,\s*(-?[0-9.]+)\s*,)");
  for (const ShaderScene& s : SHADERS) {
    const std::string src = s.source;
    EXPECT_NE(src.find("vec3 scene(vec2 p)"), std::string::npos) << s.id;
    for (const ShaderParam& p : s.params) {
      // A parameter reaches its scene by name alone, with "speed" becoming uP_speed, so renaming
      // one in the table without the file fails here.
      EXPECT_NE(src.find(std::string("uniform float uP_") + p.name + ";"), std::string::npos)
          << s.id << ' ' << p.name;
    }
    // Only pairs of plain numbers match the pattern; edges given as expressions are passed over.
    // The iterator points into src, which therefore has to be a named string and not a temporary.
    for (std::sregex_iterator it(src.begin(), src.end(), literalEdges), end; it != end; ++it) {
      // Strictly less, since equal edges are undefined in GLSL as well.
      EXPECT_LT(std::stod((*it)[1]), std::stod((*it)[2])) << s.id << ": " << it->str();
    }
  }
}

// ---- The per-frame state ----

struct StepInput {
  analysis::MusicalFrame frame;
  RenderParams render;
  double dt = 1.0 / 60;
  double t = 1;
};

// The size is fixed at 320 by 180, which the test of copied values expects to find in the state.
void step(ShaderState& s, const StepInput& in) {
  stepShaderState(s, ModeInput{in.frame, in.render, in.dt, in.t, 320, 180});
}

// A state stepped once with the given palette (degrees and percent, as worlds give them).
ShaderState steppedWithPalette(double hueBase, double hueRange, double sat, double light) {
  ShaderState s;
  StepInput in;
  in.render.hueBase = hueBase;
  in.render.hueRange = hueRange;
  in.render.saturation = sat;
  in.render.lightness = light;
  step(s, in);
  return s;
}

analysis::Voice voice(double amp, double pan, double tonal, bool onset = false,
                      double strength = 0) {
  analysis::Voice v;
  v.amp = amp;
  v.pan = pan;
  v.tonal = tonal;
  v.onset = onset;
  v.onsetStrength = strength;
  return v;
}

TEST(ShaderState, StartsAtTheDocumentedValues) {
  const ShaderState s;
  EXPECT_EQ(s.build, 0.5);
  EXPECT_EQ(s.rich, 0.5);
  EXPECT_EQ(s.w, 1);
  EXPECT_EQ(s.h, 1);
  EXPECT_FALSE(s.params.has_value());
  for (int i = 0; i < SHADER_VOICES; ++i) {
    EXPECT_EQ(s.vAmp[i] + s.vPan[i] + s.vTonal[i] + s.vFlash[i], 0.0f) << i;
  }
}

TEST(ShaderState, BuildMapsTheArcIntoZeroToOne) {
  const struct {
    // The arc runs from -1 to 1 and build is (arc + 1) / 2, so 0.6 gives 0.8; an arc of -3 or 2 is
    // held at the nearer end.
    double arc, build;
  } cases[] = {{-3, 0}, {-1, 0}, {0, 0.5}, {0.6, 0.8}, {1, 1}, {2, 1}};
  for (const auto& c : cases) {
    ShaderState s;
    StepInput in;
    in.frame.buildArc = c.arc;
    step(s, in);
    EXPECT_NEAR(s.build, c.build, 1e-12) << c.arc;
  }
}

TEST(ShaderState, PaletteIsWrappedAndClamped) {
  const struct {
    // Hue is an angle and wraps, the other three are amounts and clamp. So -30 degrees becomes 330
    // / 360, while a range of 500 stops at 1 and a lightness of -5 at 0.
    double hueBase, hueRange, sat, light;
    double hue, range, s, l;
  } cases[] = {
      {200, 160, 85, 58, 200 / 360.0, 160 / 360.0, 0.85, 0.58},
      {-30, 500, 150, -5, 330 / 360.0, 1, 1, 0},
      {400, -10, 0, 100, 40 / 360.0, 0, 0, 1},
      {720, 360, 100, 50, 0, 1, 1, 0.5},
  };
  for (const auto& c : cases) {
    const ShaderState s = steppedWithPalette(c.hueBase, c.hueRange, c.sat, c.light);
    EXPECT_NEAR(s.hue, c.hue, 1e-12) << c.hueBase;
    EXPECT_GE(s.hue, 0);
    // One full turn must come out as 0 and never as 1; the 720 degree row is the one that tests
    // this.
    EXPECT_LT(s.hue, 1);
    EXPECT_NEAR(s.hueRange, c.range, 1e-12) << c.hueRange;
    EXPECT_NEAR(s.sat, c.s, 1e-12) << c.sat;
    EXPECT_NEAR(s.light, c.l, 1e-12) << c.light;
  }
}

TEST(ShaderState, VoicePaletteWalksTheHueRange) {
  // pal(t) at full saturation and half lightness: the pure hues, walked from hue - range / 2
  // (t = 0) to hue + range / 2 (t = 1), wrapping round the circle; grey without saturation.
  const struct {
    double hue, range, sat, light, t;
    std::array<double, 3> rgb;
  } cases[] = {
      {0, 0, 100, 50, 0.5, {1, 0, 0}},       {120, 0, 100, 50, 0.5, {0, 1, 0}},
      {240, 0, 100, 50, 0.5, {0, 0, 1}},     {60, 120, 100, 50, 0, {1, 0, 0}},
      {60, 120, 100, 50, 1, {0, 1, 0}},      {10, 60, 100, 50, 0, {1, 0, 1.0 / 3}},
      {30, 0, 100, 25, 0.5, {0.5, 0.25, 0}}, {200, 160, 0, 40, 0.3, {0.4, 0.4, 0.4}},
  };
  for (const auto& c : cases) {
    const ShaderState s = steppedWithPalette(c.hue, c.range, c.sat, c.light);
    // For hue 10, range 60 and t = 0 the walk starts at 10 - 30 = -20, which is 340 degrees: full
    // red, with blue at 20 / 60 = 1/3.
    const auto rgb = scenePalette(s, c.t);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(rgb[k], c.rgb[k], 1e-9) << c.hue << " t " << c.t << " ch " << k;
    // The uploaded table holds pal(i / 16) of every voice.
    for (int i = 0; i < SHADER_VOICES; ++i) {
      // Dividing by 16 and not 15 puts the last voice at 0.9375, just short of the end of the
      // range.
      const auto v = scenePalette(s, i / 16.0);
      // The table is flat, three floats to a voice, so voice i starts at 3 * i. It holds floats
      // while scenePalette works in doubles, hence the cast.
      for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(s.vPal[3 * i + k], static_cast<float>(v[k]));
    }
  }
}

TEST(ShaderState, CopiesAxesRenderValuesAndSize) {
  ShaderState s;
  StepInput in;
  // The three axes get different values so that a mix-up between them cannot pass.
  in.frame.cal.energy = 0.7;
  in.frame.cal.bass = 0.3;
  in.frame.cal.brightness = 0.9;
  in.render.intensity = 0.65;
  in.render.richness = 0.25;
  in.render.shaderParams = ParamMap{{"speed", 2}};
  in.t = 12.5;
  step(s, in);
  EXPECT_EQ(s.energy, 0.7);
  EXPECT_EQ(s.bass, 0.3);
  EXPECT_EQ(s.bright, 0.9);
  EXPECT_EQ(s.intensity, 0.65);
  EXPECT_EQ(s.rich, 0.25);
  EXPECT_EQ(s.time, 12.5);
  EXPECT_EQ(s.w, 320);
  EXPECT_EQ(s.h, 180);
  ASSERT_TRUE(s.params.has_value());
  EXPECT_EQ(*s.params->find("speed"), 2);
}

TEST(ShaderState, PanIsTheLevelWeightedMean) {
  const struct {
    // First row: (0.3 * 1 + 0.1 * -1) / 0.4 = 0.5. The cut-off at a total of 0.001 avoids dividing
    // by zero and keeps near-silent voices from throwing the pan to one side.
    std::vector<analysis::Voice> voices;
    double pan;
  } cases[] = {
      {{voice(0.3, 1, 0), voice(0.1, -1, 0)}, 0.5},
      {{voice(0.2, -0.4, 0)}, -0.4},
      {{voice(0, 1, 0), voice(0, -1, 0)}, 0},
      {{voice(0.0005, 1, 0), voice(0.0004, 1, 0)}, 0},  // total at or below 0.001
      {{}, 0},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    ShaderState s;
    StepInput in;
    in.frame.voices = cases[k].voices;
    step(s, in);
    EXPECT_NEAR(s.pan, cases[k].pan, 1e-12) << k;
  }
}

TEST(ShaderState, OnsetPulseFollowsTheLoudestKickAndDecays) {
  ShaderState s;
  StepInput in;
  // The fourth value of an event is its kick. Two in one frame must give the larger, 0.9, and not
  // their sum or the first.
  in.frame.panEvents = {{0, 0, 0, 0.3}, {1, 0, 0, 0.9}};
  step(s, in);
  EXPECT_NEAR(s.onset, 0.9, 1e-12);

  const struct {
    double kick;  // < 0: no event
    double dt;
  } steps[] = {{-1, 0.12}, {0.2, 0.05}, {0.95, 0.05}};
  // Follows the rule alongside the state: the larger of the new kick and the decayed old pulse.
  // After 0.12 s without an event 0.9 falls to 0.331; 0.05 s later it is 0.218 and still beats the
  // kick of 0.2; then 0.95 takes over.
  double expected = 0.9;
  for (const auto& st : steps) {
    // The input is reused between steps, so old events must go or the 0.9 kick would strike again
    // each time.
    in.frame.panEvents.clear();
    if (st.kick >= 0) in.frame.panEvents.push_back({0, 0, 0, st.kick});
    in.dt = st.dt;
    step(s, in);
    expected = std::max(std::max(st.kick, 0.0), expected * std::exp(-st.dt / 0.12));
    EXPECT_NEAR(s.onset, expected, 1e-12) << st.kick;
  }
}

TEST(ShaderState, OnsetFlashesAtLeastPointFour) {
  const struct {
    // An onset weaker than 0.4 is lifted to 0.4, and a strength without an onset counts for
    // nothing.
    bool onset;
    double strength;
    double flash;
  } cases[] = {{true, 0.1, 0.4}, {true, 0.0, 0.4}, {true, 0.39, 0.4}, {true, 0.4, 0.4},
               {true, 0.7, 0.7}, {true, 1.0, 1.0}, {false, 0.9, 0.0}};
  for (const auto& c : cases) {
    ShaderState s;
    StepInput in;
    in.frame.voices = {voice(0.5, 0, 1, c.onset, c.strength)};
    step(s, in);
    EXPECT_NEAR(s.vFlash[0], c.flash, 1e-6) << c.strength;
    // A flash decays with a 0.15 s time constant, and a weaker hit does not cut it short.
    in.frame.voices = {voice(0.5, 0, 1, true, 0.1)};
    in.dt = 0.1;
    step(s, in);
    // The second hit of 0.1 counts as 0.4. A flash of 1.0 has decayed to 0.513 and stands, while
    // 0.7 has dropped to 0.359 and is replaced.
    EXPECT_NEAR(s.vFlash[0], std::max(0.4, c.flash * std::exp(-0.1 / 0.15)), 1e-6) << c.strength;
  }
}

TEST(ShaderState, MissingVoicesAreSilentCentredHalfTonalAndDecay) {
  ShaderState s;
  StepInput in;
  // Every slot starts with a full flash, so that slots which lose their voice below still have
  // something to fade.
  for (int i = 0; i < SHADER_VOICES; ++i) {
    in.frame.voices.push_back(voice(0.8, 0.5, 1, true, 1));
  }
  step(s, in);
  for (int i = 0; i < SHADER_VOICES; ++i) ASSERT_FLOAT_EQ(s.vFlash[i], 1) << i;

  // These voices carry no onset, so present and missing slots follow the same decay and one
  // formula checks both.
  in.frame.voices = {voice(0.2, -0.3, 0.9), voice(0.4, 0.6, 0.1), voice(0.6, 0, 0.7)};
  in.dt = 0.1;
  const double decayed = std::exp(-0.1 / 0.15);
  for (int round = 1; round <= 3; ++round) {
    step(s, in);
    // The decay compounds over the rounds: after three steps of 0.1 s the flash is exp(-2), about
    // 0.135.
    const double flash = std::pow(decayed, round);
    for (int i = 0; i < SHADER_VOICES; ++i) {
      const bool present = i < 3;
      EXPECT_FLOAT_EQ(s.vAmp[i], present ? in.frame.voices[i].amp : 0) << i;
      EXPECT_FLOAT_EQ(s.vPan[i], present ? in.frame.voices[i].pan : 0) << i;
      EXPECT_FLOAT_EQ(s.vTonal[i], present ? in.frame.voices[i].tonal : 0.5) << i;
      EXPECT_NEAR(s.vFlash[i], flash, 1e-6) << i << " round " << round;
    }
  }
}

TEST(ShaderState, LevelClocksMatchTheProductForSteadyLevelsAndNeverJump) {
  ShaderState s;
  StepInput in;
  in.frame.cal.energy = 0.5;
  in.render.intensity = 0.8;
  in.frame.voices = {voice(0.25, 0, 1)};
  in.t = 10;
  step(s, in);
  // The first step starts each clock at t times its level, 10 * 0.5 = 5 here, and not at zero; a
  // slot without a voice has level 0 and so stays at 0.
  EXPECT_NEAR(s.energyTime, 5, 1e-12);
  EXPECT_NEAR(s.intensityTime, 8, 1e-12);
  EXPECT_NEAR(s.vAmpTime[0], 2.5, 1e-6);
  EXPECT_EQ(s.vAmpTime[1], 0);

  // Steady levels: the clocks stay equal to time * level.
  for (int k = 0; k < 120; ++k) {
    // The clocks advance by dt, so t has to move by the same amount for the comparison with t *
    // level to hold.
    in.t += in.dt;
    step(s, in);
  }
  EXPECT_NEAR(s.energyTime, in.t * 0.5, 1e-9);
  EXPECT_NEAR(s.intensityTime, in.t * 0.8, 1e-9);
  EXPECT_NEAR(s.vAmpTime[0], in.t * 0.25, 1e-6);

  // A level change moves a clock by at most dt, where the product would jump by t * change.
  const double before = s.energyTime;
  in.frame.cal.energy = 1;
  in.t += in.dt;
  step(s, in);
  // The new level applies from this very step, giving 1 * dt. With t near 12, the plain product
  // would have leapt from about 6 to about 12.
  EXPECT_NEAR(s.energyTime - before, in.dt, 1e-12);
}

TEST(ShaderState, ParameterValueIsTheOverrideElseTheDefault) {
  // The unknown name must be ignored without disturbing the lookup of the others.
  const ParamMap some{{"speed", 2.5}, {"unknown", 9}};
  const struct {
    const char* name;
    std::optional<ParamMap> overrides;
    double expected;
  } cases[] = {
      {"speed", some, 2.5},
      {"twist", some, 1},
      {"speed", std::nullopt, 1},
      {"speed", ParamMap{}, 1},
      {"speed", ParamMap{{"speed", 7}}, 7},  // taken as given, even outside the range
  };
  for (const auto& c : cases) {
    // The default, 1 here, is passed in by the caller. The function receives no range, which is
    // why the override of 7 comes back unchanged.
    EXPECT_EQ(shaderParamValue(c.name, 1, c.overrides), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velqa::visual

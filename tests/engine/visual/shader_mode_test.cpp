// ShaderMode on the headless GL context: every scene compiles, draws a living picture, reacts
// to hits, takes its parameters and voice channels, fails with the documented texts, and gives
// back every GL object it made.
//
// Set VELQA_PREVIEW_DIR to a folder to get PNGs of every scene there (320x180, or the size in
// VELQA_PREVIEW_SIZE, e.g. "1280x720"; at 4 s into the groove, or VELQA_PREVIEW_AT seconds).
#include "engine/visual/shader_mode.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/visual/synthetic_music.h"
#include "platform/gpu/headless_gl.h"
#include "platform/gpu/png.h"
#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::visual {
namespace {

using platform::gpu::Image;

// ---- Picture statistics ----

double luma(const Image& img, size_t px) {
  const uint8_t* p = &img.rgba[px * 4];
  return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

struct PictureStats {
  double mean = 0;    // mean luma, 0..255
  double spread = 0;  // standard deviation of luma
  double lit = 0;     // share of pixels brighter than 24
};

PictureStats stats(const Image& img) {
  const size_t n = img.rgba.size() / 4;
  double sum = 0, sum2 = 0, lit = 0;
  for (size_t i = 0; i < n; ++i) {
    const double y = luma(img, i);
    sum += y;
    sum2 += y * y;
    lit += y > 24 ? 1 : 0;
  }
  PictureStats s;
  s.mean = sum / n;
  s.spread = std::sqrt(std::max(0.0, sum2 / n - s.mean * s.mean));
  s.lit = lit / n;
  return s;
}

// Mean absolute difference per channel, 0..255.
double difference(const Image& a, const Image& b) {
  EXPECT_EQ(a.rgba.size(), b.rgba.size());
  double sum = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  }
  return sum / (a.rgba.size() / 4 * 3);
}

std::string savePng(const Image& img, const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velqa-shader-" + name + "-" + std::to_string(getpid()) + ".png");
  platform::gpu::writePng(path.string(), img);
  return path.string();
}

// ---- Scenes and their render parameters ----

struct SceneCase {
  const char* id;
  const char* world;  // a catalogue world that uses the scene, or none
  bool usesVoices;
};

constexpr SceneCase SCENES[] = {
    {"tunnel", "hyperdrive", false},     {"silk", "liquid-dream", false},
    {"cityride", nullptr, true},         {"symphony", "symphony-hall", true},
    {"willow", "weeping-willow", true},  {"spires", nullptr, true},
    {"burners", "bass-citadel", true},   {"mandala", nullptr, true},
    {"kaleido", "crystal-prism", false},
};

RenderParams paramsFor(const SceneCase& c) {
  if (c.world) {
    for (const World& w : builtinWorlds()) {
      if (w.id == c.world) return worldRenderParams(w, 0.7, 0.6, 0.6);
    }
    ADD_FAILURE() << "no world " << c.world;
  }
  RenderParams p;
  p.hueBase = 210;
  p.hueRange = 170;
  p.saturation = 80;
  p.lightness = 58;
  p.intensity = 0.7;
  p.density = 0.6;
  p.richness = 0.6;
  return p;
}

// ---- A mode on its own canvas ----

class Rig {
 public:
  Rig(const ShaderScene& scene, int w, int h) : canvas_(w, h), mode_(scene) {
    mode_.attach(canvas_);
  }
  Image frame(const analysis::MusicalFrame& f, const RenderParams& r, double t, double dt) {
    mode_.update(ModeInput{f, r, dt, t, canvas_.width(), canvas_.height()});
    mode_.render();
    return platform::gpu::readFramebuffer(canvas_.framebuffer(), canvas_.width(), canvas_.height());
  }
  ShaderMode& mode() { return mode_; }

 private:
  Canvas canvas_;
  ShaderMode mode_;
};

// Runs the synthetic groove at 30 frames per second from `from` up to each of `times`, so
// flashes and pulses have their real history, and returns the picture at each time.
std::vector<Image> grooveAt(Rig& rig, const RenderParams& r, std::vector<double> times,
                            double from = 0) {
  SyntheticMusic music;
  std::vector<Image> out;
  double t = from;
  const double dt = 1.0 / 30;
  for (double at : times) {
    for (int guard = 0; guard < 100000 && t + dt < at; ++guard) {
      rig.frame(music.frame(t), r, t, dt);
      t += dt;
    }
    t = at;
    out.push_back(rig.frame(music.frame(t), r, t, dt));
  }
  return out;
}

// The first component of a uniform. glGetUniformfv writes every component of the uniform's
// type, so the destination has room for the largest (a 4x4 matrix).
float uniformValue(const ShaderMode& mode, const std::string& name) {
  const int loc = glGetUniformLocation(mode.programId(), name.c_str());
  EXPECT_GE(loc, 0) << name;
  float v[16];
  std::fill(std::begin(v), std::end(v), NAN);
  if (loc >= 0) glGetUniformfv(mode.programId(), loc, v);
  return v[0];
}

// ---- Fixture: the test binary's headless context ----

class ShaderGl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velqa::testing::headlessGl(); }
  void TearDown() override { EXPECT_EQ(platform::gpu::glErrorText(), ""); }
};

class ShaderScenes : public ShaderGl, public ::testing::WithParamInterface<SceneCase> {};

INSTANTIATE_TEST_SUITE_P(Library, ShaderScenes, ::testing::ValuesIn(SCENES),
                         [](const auto& param) { return std::string(param.param.id); });

TEST_P(ShaderScenes, CompilesLinksAndFindsItsUniforms) {
  const SceneCase& c = GetParam();
  Rig rig(getShader(c.id), 96, 54);
  const unsigned prog = rig.mode().programId();
  ASSERT_NE(prog, 0u);
  EXPECT_GE(glGetUniformLocation(prog, "uResolution"), 0);
  EXPECT_GE(glGetUniformLocation(prog, "uTime"), 0);
  for (const ShaderParam& p : getShader(c.id).params) {
    EXPECT_GE(glGetUniformLocation(prog, (std::string("uP_") + p.name).c_str()), 0) << p.name;
  }
  for (const char* name : SHADER_VOICE_UNIFORMS) {
    const int loc = glGetUniformLocation(prog, (std::string(name) + "[0]").c_str());
    // The scenes that give each voice its own element read every voice array but uVPan
    // (burners place voices by spectrum order, mandala by ring).
    if (c.usesVoices && std::string(name) != "uVPan") {
      EXPECT_GE(loc, 0) << name;
    }
  }
}

TEST_P(ShaderScenes, DrawsAPictureThatMovesWithTheGroove) {
  const SceneCase& c = GetParam();
  const RenderParams r = paramsFor(c);
  Rig rig(getShader(c.id), 96, 54);
  // 1.0 s sits between beats, 2.45 s just after one: different times and energies.
  const auto pics = grooveAt(rig, r, {1.0, 2.45});
  for (size_t k = 0; k < pics.size(); ++k) {
    const PictureStats s = stats(pics[k]);
    EXPECT_GT(s.mean, 6) << c.id << " too dark, see " << savePng(pics[k], c.id);
    EXPECT_GT(s.spread, 4) << c.id << " flat, see " << savePng(pics[k], c.id);
    EXPECT_GT(s.lit, 0.02) << c.id << " nearly blank, see " << savePng(pics[k], c.id);
  }
  const double moved = difference(pics[0], pics[1]);
  EXPECT_GT(moved, 1.0) << c.id << " static, see " << savePng(pics[0], std::string(c.id) + "-a")
                        << " and " << savePng(pics[1], std::string(c.id) + "-b");
}

TEST_P(ShaderScenes, ReactsToAHit) {
  const SceneCase& c = GetParam();
  const RenderParams r = paramsFor(c);
  SyntheticMusic music;
  analysis::MusicalFrame quiet = music.frame(1.37);
  quiet.panEvents.clear();
  for (auto& v : quiet.voices) v.onset = false;
  analysis::MusicalFrame hit = quiet;
  hit.voices[5].onset = true;
  hit.voices[5].onsetStrength = 1;
  hit.panEvents.push_back({5, hit.voices[5].pan, 0.3, 1.0, hit.voices[5].tonal, 1.37});

  Rig a(getShader(c.id), 96, 54), b(getShader(c.id), 96, 54);
  const Image calm = a.frame(quiet, r, 1.37, 1.0 / 60);
  const Image struck = b.frame(hit, r, 1.37, 1.0 / 60);
  EXPECT_GT(difference(calm, struck), 0.1)
      << c.id << " ignores the hit, see " << savePng(calm, std::string(c.id) + "-calm") << " and "
      << savePng(struck, std::string(c.id) + "-hit");
}

TEST_P(ShaderScenes, LevelChangesLateInASessionMoveThePictureAsEarlyOnes) {
  // One frame-to-frame change of energy and voice levels, half a second in and an hour in:
  // the picture must move about as much both times. Motion whose speed follows a level is
  // integrated, so its phase never jumps by the elapsed time times the change.
  const SceneCase& c = GetParam();
  const RenderParams r = paramsFor(c);
  const auto stepAt = [&](double t) {
    // The same music both times; only the clock differs.
    SyntheticMusic music;
    analysis::MusicalFrame f = music.frame(20);
    f.timeSec = t;
    f.panEvents.clear();
    for (auto& v : f.voices) v.onset = false;
    analysis::MusicalFrame g = f;
    g.cal.energy = std::min(1.0, f.cal.energy + 0.08);
    for (auto& v : g.voices) v.amp = std::min(1.0, v.amp + 0.06);
    Rig rig(getShader(c.id), 96, 54);
    const double dt = 1.0 / 60;
    const Image before = rig.frame(f, r, t, dt);
    const Image after = rig.frame(g, r, t + dt, dt);
    return difference(before, after);
  };
  const double early = stepAt(0.5);
  const double late = stepAt(3600);
  EXPECT_LT(late, 2 * early + 0.5) << c.id << ": a level change moved the picture by " << late
                                   << " an hour in, by " << early << " early on";
}

TEST_P(ShaderScenes, PartialOverridesKeepTheOtherDefaults) {
  const SceneCase& c = GetParam();
  const ShaderScene& scene = getShader(c.id);
  const ShaderParam& first = scene.params.front();
  RenderParams r = paramsFor(c);

  const struct {
    const char* label;
    std::optional<ParamMap> params;
  } cases[] = {
      {"none", std::nullopt},
      {"empty", ParamMap{}},
      {"first only", ParamMap{{first.name, first.max}}},
      {"first and an unknown name", ParamMap{{"nosuch", 5}, {first.name, first.min}}},
  };
  Rig rig(scene, 32, 18);
  for (const auto& k : cases) {
    r.shaderParams = k.params;
    rig.frame(analysis::silentFrame(1), r, 1, 1.0 / 60);
    for (const ShaderParam& p : scene.params) {
      const double* o = k.params ? k.params->find(p.name) : nullptr;
      EXPECT_FLOAT_EQ(uniformValue(rig.mode(), std::string("uP_") + p.name), o ? *o : p.value)
          << c.id << ' ' << k.label << ' ' << p.name;
    }
  }
}

TEST_F(ShaderGl, OverridingAParameterChangesThePicture) {
  const struct {
    const char* scene;
    const char* param;
    double value;
  } cases[] = {
      {"kaleido", "segments", 11}, {"mandala", "petals", 13}, {"spires", "spread", 0.3},
      {"silk", "scale", 5.5},      {"tunnel", "twist", 3.5},
  };
  SyntheticMusic music;
  const analysis::MusicalFrame f = music.frame(2.0);
  for (const auto& c : cases) {
    RenderParams r = paramsFor({c.scene, nullptr, false});
    Rig rig(getShader(c.scene), 96, 54);
    const Image plain = rig.frame(f, r, 2.0, 1.0 / 60);
    r.shaderParams = ParamMap{{c.param, c.value}};
    const Image changed = rig.frame(f, r, 2.0, 1.0 / 60);
    EXPECT_GT(difference(plain, changed), 1.0) << c.scene << ' ' << c.param;
  }
}

TEST_F(ShaderGl, UploadsEveryVoiceChannel) {
  // Three voices of sixteen; the others read as silent, centred and half tonal, and the
  // flashes of the last frame decay.
  Rig rig(getShader("symphony"), 32, 18);
  const RenderParams r = paramsFor(SCENES[3]);
  analysis::MusicalFrame f = analysis::silentFrame(1);
  for (int i = 0; i < SHADER_VOICES; ++i) {
    analysis::Voice v;
    v.amp = 0.5;
    v.pan = -0.5;
    v.tonal = 1;
    v.onset = true;
    v.onsetStrength = i == 4 ? 0.1 : 0.9;
    f.voices.push_back(v);
  }
  rig.frame(f, r, 1, 1.0 / 60);
  EXPECT_FLOAT_EQ(uniformValue(rig.mode(), "uVFlash[4]"), 0.4f);
  EXPECT_FLOAT_EQ(uniformValue(rig.mode(), "uVFlash[5]"), 0.9f);

  f.voices.resize(3);
  for (auto& v : f.voices) v.onset = false;
  rig.frame(f, r, 1.1, 0.1);
  const float decay = static_cast<float>(std::exp(-0.1 / 0.15));
  for (int i = 0; i < SHADER_VOICES; ++i) {
    const std::string at = "[" + std::to_string(i) + "]";
    EXPECT_FLOAT_EQ(uniformValue(rig.mode(), "uVAmp" + at), i < 3 ? 0.5f : 0.0f) << i;
    EXPECT_FLOAT_EQ(uniformValue(rig.mode(), "uVPan" + at), i < 3 ? -0.5f : 0.0f) << i;
    EXPECT_FLOAT_EQ(uniformValue(rig.mode(), "uVTonal" + at), i < 3 ? 1.0f : 0.5f) << i;
    EXPECT_NEAR(uniformValue(rig.mode(), "uVFlash" + at), (i == 4 ? 0.4f : 0.9f) * decay, 1e-6)
        << i;
  }
  EXPECT_FLOAT_EQ(uniformValue(rig.mode(), "uResolution"), 32.0f);
}

TEST_F(ShaderGl, TheVoicePaletteIsTheScenesOwnPalette) {
  // Column i of a 16-pixel canvas shows how far the CPU's colour of voice i is from pal(i / 16)
  // worked out by the shader, magnified 50 times; every column must be black, for palettes that
  // wrap the hue circle and ones that span all of it.
  const ShaderScene scene{"palette-check",
                          "palette-check",
                          {},
                          "vec3 scene(vec2 p) {\n"
                          "  int i = int(floor(vUv.x * 16.0));\n"
                          "  return 50.0 * abs(uVPal[i] - pal(float(i) / 16.0));\n"
                          "}\n"};
  const struct {
    double hue, range, sat, light;
  } cases[] = {{200, 160, 85, 58}, {350, 60, 100, 50}, {10, 360, 70, 30}, {285, 0, 0, 90}};
  Rig rig(scene, 16, 1);
  for (const auto& c : cases) {
    RenderParams r;
    r.hueBase = c.hue;
    r.hueRange = c.range;
    r.saturation = c.sat;
    r.lightness = c.light;
    const Image img = rig.frame(analysis::silentFrame(1), r, 1, 1.0 / 60);
    for (size_t px = 0; px < 16; ++px) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_LE(img.rgba[4 * px + ch], 3)
            << "hue " << c.hue << " voice " << px << " channel " << ch;
      }
    }
  }
}

TEST_F(ShaderGl, AttachFailuresUseTheDocumentedTexts) {
  const struct {
    const char* id;
    const char* source;
    const char* prefix;
  } cases[] = {
      {"broken", "vec3 scene(vec2 p) { return notDeclared * p.x; }\n",
       "shader 'broken' failed to compile: "},
      {"unlinked", "vec3 helper(vec2 p);\nvec3 scene(vec2 p) { return helper(p); }\n",
       "shader 'unlinked' failed to compile: "},
  };
  const auto before = platform::gpu::liveGlObjects();
  const size_t cached = platform::gpu::ProgramCache::instance().liveCount();
  for (const auto& c : cases) {
    const ShaderScene scene{c.id, c.id, {}, c.source};
    Canvas canvas(8, 8);
    ShaderMode mode(scene);
    try {
      mode.attach(canvas);
      ADD_FAILURE() << c.id << " attached";
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
      EXPECT_GT(msg.size(), std::string(c.prefix).size()) << "no log: " << msg;
    }
    // A failed mode draws nothing and can still be disposed.
    mode.render();
    mode.dispose();
  }
  EXPECT_EQ(platform::gpu::liveGlObjects().programs, before.programs);
  EXPECT_EQ(platform::gpu::liveGlObjects().triangles, before.triangles);
  EXPECT_EQ(platform::gpu::ProgramCache::instance().liveCount(), cached);
}

TEST_F(ShaderGl, AttachWithoutAContextFails) {
  const EGLDisplay display = eglGetCurrentDisplay();
  const EGLContext context = eglGetCurrentContext();
  const EGLSurface draw = eglGetCurrentSurface(EGL_DRAW);
  const EGLSurface read = eglGetCurrentSurface(EGL_READ);
  ASSERT_NE(context, EGL_NO_CONTEXT);
  ShaderMode mode(getShader("tunnel"));
  {
    Canvas canvas(8, 8);
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    std::string msg;
    try {
      mode.attach(canvas);
    } catch (const std::runtime_error& e) {
      msg = e.what();
    }
    ASSERT_TRUE(eglMakeCurrent(display, draw, read, context));
    EXPECT_EQ(msg, "shader: WebGL unavailable");
  }
  EXPECT_EQ(mode.programId(), 0u);
}

TEST_F(ShaderGl, DisposeGivesBackEveryGlObject) {
  const auto start = platform::gpu::liveGlObjects();
  const size_t cached = platform::gpu::ProgramCache::instance().liveCount();
  {
    Canvas canvas(16, 9);
    ShaderMode a(getShader("silk")), b(getShader("silk")), c(getShader("spires"));
    a.attach(canvas);
    b.attach(canvas);
    c.attach(canvas);
    // Two modes of one scene share a program; each has its own triangle.
    EXPECT_EQ(a.programId(), b.programId());
    EXPECT_EQ(platform::gpu::liveGlObjects().programs, start.programs + 2);
    EXPECT_EQ(platform::gpu::liveGlObjects().triangles, start.triangles + 3);
    EXPECT_EQ(platform::gpu::ProgramCache::instance().liveCount(), cached + 2);
    a.dispose();
    EXPECT_EQ(platform::gpu::liveGlObjects().programs, start.programs + 2);
    EXPECT_EQ(a.programId(), 0u);
    b.dispose();
    c.dispose();
    c.dispose();  // twice is harmless
    EXPECT_EQ(platform::gpu::liveGlObjects().programs, start.programs);
    EXPECT_EQ(platform::gpu::liveGlObjects().triangles, start.triangles);
    EXPECT_EQ(platform::gpu::ProgramCache::instance().liveCount(), cached);
  }
  EXPECT_EQ(platform::gpu::liveGlObjects().targets, start.targets);
}

TEST_F(ShaderGl, TheShaderFamilyIsRegistered) {
  EXPECT_TRUE(hasVisualFactory("shader"));
  const struct {
    std::optional<std::string> shaderId;
    const char* scene;
  } cases[] = {
      {"silk", "silk"}, {"burners", "burners"}, {std::nullopt, "tunnel"}, {"gone", "tunnel"}};
  for (const auto& c : cases) {
    World w;
    w.id = "w";
    w.mode = "shader";
    w.shaderId = c.shaderId;
    auto mode = createVisual(w);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->id(), "shader");
    auto* shader = dynamic_cast<ShaderMode*>(mode.get());
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->sceneId(), c.scene);
  }
}

TEST_F(ShaderGl, RenderLeavesDepthAndBlendingOffAndDrawsTheWholeCanvas) {
  glEnable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  glViewport(0, 0, 2, 2);
  Rig rig(getShader("tunnel"), 40, 20);
  const Image img = rig.frame(SyntheticMusic().frame(1), paramsFor(SCENES[0]), 1, 1.0 / 60);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  // Every pixel is written with alpha 1, corners included.
  for (size_t i = 3; i < img.rgba.size(); i += 4) ASSERT_EQ(img.rgba[i], 255) << i / 4;
  const auto y = [&](int x, int yy) { return luma(img, static_cast<size_t>(yy) * 40 + x); };
  // The tunnel's hot vanishing point is brighter than its corners.
  EXPECT_GT(y(20, 10), y(0, 0));
  EXPECT_GT(y(20, 10), y(39, 19));
}

// Writes a gallery of the scenes for looking at; checks only that each is not blank.
TEST_F(ShaderGl, PreviewGallery) {
  const char* dir = std::getenv("VELQA_PREVIEW_DIR");
  int w = 320, h = 180;
  if (const char* size = std::getenv("VELQA_PREVIEW_SIZE")) {
    if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096) {
      w = 320;
      h = 180;
    }
  }
  double at = 4;
  if (const char* t = std::getenv("VELQA_PREVIEW_AT")) at = std::clamp(std::atof(t), 1.0, 1e6);
  for (const SceneCase& c : SCENES) {
    Rig rig(getShader(c.id), w, h);
    const auto pics = grooveAt(rig, paramsFor(c), {at, at + 0.52}, at - 1);
    for (size_t k = 0; k < pics.size(); ++k) {
      EXPECT_GT(stats(pics[k]).lit, 0.02) << c.id;
      if (dir) {
        const std::string path = std::string(dir) + "/" + c.id + (k ? "-b" : "-a") + ".png";
        EXPECT_TRUE(platform::gpu::writePng(path, pics[k])) << path;
      }
    }
  }
}

}  // namespace
}  // namespace velqa::visual

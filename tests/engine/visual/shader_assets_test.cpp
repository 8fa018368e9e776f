// The shader files of the asset bundle: every file is used by a program the program builds, is
// in the bundle and compiles; and a shader file that is missing fails with an error naming it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/visual/postfx.h"
#include "engine/visual/shader_library.h"
#include "engine/visual/shader_mode.h"
#include "gfx/environment.h"
#include "gfx/post.h"
#include "gfx/renderer.h"
#include "gfx/shaders.h"
#include "platform/assets.h"
#include "platform/gpu/canvas2d.h"
#include "platform/gpu/program.h"
#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::visual {
namespace {

// Both tests compile programs, which needs a current GL context; it is set up once, before the
// first test of the suite.
class ShaderAssets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velqa::testing::headlessGl(); }
};

// Compiles generated 3D programs; fails the test with the driver's log when one does not build.
void compileGenerated(const std::vector<gfx::ProgramKey>& keys, const gfx::Material& material) {
  for (const gfx::ProgramKey& key : keys) {
    const gfx::GeneratedSources src = gfx::generateSources(key, material);
    std::string err;
    // A non-fatal check, so the remaining keys are still compiled and one run reports each variant
    // that breaks, with its key and the log.
    EXPECT_NE(platform::gpu::buildProgram(src.vertex, src.fragment, &err), nullptr)
        << key.toString() << ": " << err;
  }
}

// Switches on the optional features together so that the GLSL they bring in reaches the compiler
// in one program. The cube environment flags, additive and flatShading are left at their defaults;
// callers that want them set them on the returned key. A new feature flag in ProgramKey has to be
// added here or in a caller to be compiled by this test.
gfx::ProgramKey everyFeature(gfx::DrawKind draw, gfx::MaterialKind material) {
  gfx::ProgramKey k;
  k.draw = draw;
  k.material = material;
  k.map = k.mapSrgb = k.mapPremultiplied = k.alphaMap = true;
  k.emissiveMap = k.emissiveMapSrgb = k.bumpMap = k.roughnessMap = true;
  k.vertexColors = k.instanceColor = k.fog = k.environment = k.shadows = k.doubleSided = true;
  k.hemisphere = k.sizeAttenuation = true;
  k.dirLights = 2;
  k.pointLights = 2;
  return k;
}

// Ties shader files to the code that compiles them. The asset list is written by hand beside the
// builder, so a new shader file needs an entry in some row, or the check for unused files fails.
struct Row {
  std::string name;
  std::vector<std::string> assets;  // the shader files the row's programs are built from
  std::function<void()> build;      // builds them through their owner; throws or fails on error
};

// The fixed rows come first, one for each owner of programs, followed by one row for each scene of
// the shader library. Nothing is compiled here: the builders run later, when the test calls them.
std::vector<Row> rows() {
  using gfx::DrawKind;
  using gfx::MaterialKind;
  std::vector<Row> out = {
      {"full-screen pass, GLSL ES 1.00",
       {"/shaders/gpu/fullscreen_es100.vert"},
       [] {
         // varying and gl_FragColor belong to GLSL ES 1.00 and are gone from 3.00, and both stages
         // of a program must use the same version, so this fragment text needs the 1.00 form of
         // the full-screen vertex shader.
         std::string err;
         EXPECT_NE(
             platform::gpu::buildProgram(
                 platform::gpu::FULLSCREEN_VERT,
                 "varying vec2 vUv;\nvoid main() { gl_FragColor = vec4(vUv, 0.0, 1.0); }\n", &err),
             nullptr)
             << err;
       }},
      {"2D canvas",
       {"/shaders/canvas2d/canvas2d.vert", "/shaders/canvas2d/canvas2d.frag"},
       [] { platform::gpu::Canvas2D canvas; }},
      {"3D background",
       {"/shaders/gpu/fullscreen.vert", "/shaders/gfx/background.frag"},
       [] {
         gfx::Renderer renderer;
         renderer.dispose();
       }},
      {"3D standard, lambert, basic, points and sprites",
       {"/shaders/gfx/prologue.glsl", "/shaders/gfx/standard.vert", "/shaders/gfx/standard.frag"},
       [] {
         gfx::ProgramKey cube = everyFeature(DrawKind::Mesh, MaterialKind::Standard);
         // The plain Standard key below leaves these two flags alone, so the list compiles the
         // environment code both with and without the cube variant.
         cube.envAmbientCube = cube.envRoughReflection = true;
         gfx::ProgramKey additive = everyFeature(DrawKind::Instanced, MaterialKind::Lambert);
         additive.additive = true;
         additive.flatShading = true;
         // Six keys, covering four draw kinds and three material kinds, but not each combination
         // of them.
         compileGenerated({everyFeature(DrawKind::Mesh, MaterialKind::Standard), cube, additive,
                           everyFeature(DrawKind::Mesh, MaterialKind::Basic),
                           everyFeature(DrawKind::Points, MaterialKind::Basic),
                           everyFeature(DrawKind::Sprite, MaterialKind::Basic)},
                          gfx::Material(MaterialKind::Standard));
       }},
      {"3D shadow depth",
       {"/shaders/gfx/depth.vert", "/shaders/gfx/depth.frag"},
       [] {
         gfx::ProgramKey plain, instanced;
         plain.draw = DrawKind::ShadowDepth;
         instanced.draw = DrawKind::ShadowDepthInstanced;
         compileGenerated({plain, instanced}, gfx::Material(MaterialKind::Standard));
       }},
      {"3D custom shader material",
       {"/shaders/gfx/custom_head.vert", "/shaders/gfx/custom_head.frag"},
       [] {
         gfx::Material m(MaterialKind::Shader);
         // Neither text declares uProjection, uView, uModel, aPosition or uTime. They compile only
         // because the custom heads are put in front, which is what makes this row exercise those
         // two files.
         m.vertexShader =
             "void main() { gl_Position = uProjection * uView * uModel * vec4(aPosition, 1.0); }\n";
         m.fragmentShader = "out vec4 c;\nvoid main() { c = vec4(sin(uTime)); }\n";
         gfx::ProgramKey k;
         k.material = MaterialKind::Shader;
         compileGenerated({k}, m);
       }},
      {"3D environment bake",
       {"/shaders/gfx/environment_room.glsl", "/shaders/gfx/environment_bake.frag"},
       [] {
         // Two texels of four floats each need the 8 values.
         auto sky = gfx::Texture::fromFloatPixels(2, 1, std::vector<float>(8, 0.5f));
         gfx::EnvironmentPtr env = gfx::environmentFromEquirect(*sky);
         EXPECT_TRUE(env && env->cubeTexture);
         // The check above does not stop the test, so a null environment can still get here.
         if (env) env->dispose();
       }},
      {"3D post chain with occlusion, bloom and grade",
       {"/shaders/gfx/post/prologue.glsl", "/shaders/gfx/post/bright.frag",
        "/shaders/gfx/post/blur.frag", "/shaders/gfx/post/combine.frag",
        "/shaders/gfx/post/ao.frag", "/shaders/gfx/post/final.frag"},
       [] {
         gfx::Renderer renderer;
         gfx::PostChain chain(32, 18);
         // Occlusion and grading run only when their settings are present, so both are filled in
         // to bring their shaders into the chain. The scene stays empty, since building the
         // programs is all that counts.
         chain.ao = gfx::AoSettings{};
         chain.grade = gfx::GradeSettings{};
         gfx::Scene scene;
         gfx::PerspectiveCamera camera;
         platform::gpu::RenderTarget target(32, 18);
         chain.render(renderer, scene, camera, target.framebuffer());
         // The chain drops occlusion rather than failing when its program does not build.
         EXPECT_TRUE(chain.ao.has_value());
         chain.dispose();
         renderer.dispose();
       }},
      {"post effects",
       {"/shaders/postfx/bright.frag", "/shaders/postfx/blur.frag",
        "/shaders/postfx/composite.vert", "/shaders/postfx/composite.frag",
        "/shaders/postfx/probe.frag"},
       [] { PostFX fx; }},
  };
  // The builder outlives this loop and keeps a reference to the scene. That works because the loop
  // variable refers to the element in SHADERS itself; iterating over copies would leave the
  // builder with a dangling reference.
  for (const ShaderScene& scene : SHADERS) {
    out.push_back({std::string("scene ") + scene.id,
                   // The library's scenes keep their GLSL in files, never inline.
                   {SHADER_PREAMBLE.assetPath(),
                    scene.source.isAsset() ? scene.source.assetPath() : "(inline text)"},
                   [&scene] {
                     Canvas canvas(8, 8);
                     ShaderMode mode(scene);
                     mode.attach(canvas);
                     // Disposed while the canvas still exists and the context is current, so the
                     // GL objects of one scene do not pile up behind the next.
                     mode.dispose();
                   }});
  }
  return out;
}

TEST_F(ShaderAssets, EveryShaderFileIsInTheBundleUsedAndCompiles) {
  // A set, because files are shared: the preamble is listed by every scene row but must count once
  // for the size comparison at the end.
  std::set<std::string> used;
  for (const Row& row : rows()) {
    for (const std::string& path : row.assets) {
      // A scene with inline GLSL lists the text "(inline text)" as its asset, which is no bundle
      // path, so it is caught here.
      EXPECT_TRUE(platform::hasAsset(path)) << row.name << ": " << path;
      used.insert(path);
    }
    // Some builders report through EXPECT and others throw. Catching here turns a throw into a
    // failure with the row's name and lets the later rows run.
    try {
      row.build();
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": " << e.what();
    }
  }
  std::set<std::string> bundled;
  for (const std::string& path : platform::listAssets()) {
    // rfind with position 0 can match only at the start, so this is a prefix test that skips the
    // bundle's other assets.
    if (path.rfind("/shaders/", 0) == 0) bundled.insert(path);
  }
  // A file no program is built from is dead text; a used file the bundle lacks fails above.
  for (const std::string& path : bundled) EXPECT_TRUE(used.count(path)) << "unused: " << path;
  // With every bundled path found in the used set, equal sizes mean the two sets are identical.
  EXPECT_EQ(bundled.size(), used.size());
}

TEST_F(ShaderAssets, AMissingShaderFileIsAnErrorNamingIt) {
  constexpr const char* MISSING = "/shaders/scenes/not-a-scene.frag";
  // Built outside any try block, so naming a missing asset must not throw yet; the error is due
  // only when the text is read.
  const ShaderScene scene{"missing", "Missing", {}, platform::gpu::ShaderText::asset(MISSING)};
  const struct {
    const char* name;
    std::function<void()> read;
  } cases[] = {
      {"shaderSource", [&] { platform::gpu::shaderSource(MISSING); }},
      {"ShaderText", [&] { (void)std::string(platform::gpu::ShaderText::asset(MISSING)); }},
      {"ShaderMode::attach",
       [&] {
         Canvas canvas(8, 8);
         ShaderMode mode(scene);
         // The mode has to be inspected after the failure but before it goes out of scope, so the
         // exception is caught here first.
         try {
           mode.attach(canvas);
         } catch (...) {
           // Nothing was built, and the failed mode still renders (nothing) and disposes.
           EXPECT_EQ(mode.programId(), 0u);
           mode.render();
           mode.dispose();
           // Passes the same exception on to the loop below, which checks its text; swallowing it
           // would be reported as "did not fail".
           throw;
         }
       }},
  };
  // Taken before the three reads, so a program or triangle left behind by the failed attach shows
  // up as a difference at the end.
  const auto before = platform::gpu::liveGlObjects();
  for (const auto& c : cases) {
    try {
      c.read();
      // Reached only when nothing was thrown. An exception of a type other than runtime_error is
      // not caught below and fails the test as well.
      ADD_FAILURE() << c.name << " did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("shader asset missing or unreadable: ") + MISSING)
          << c.name;
    }
  }
  EXPECT_EQ(platform::gpu::liveGlObjects().programs, before.programs);
  EXPECT_EQ(platform::gpu::liveGlObjects().triangles, before.triangles);
}

}  // namespace
}  // namespace velqa::visual

// Every registered world on a real (headless) GPU: long runs without GL errors, pictures that
// are alive, teardown that gives every GL object back, and small stored snapshots that show
// when a change alters a world's look. The framework's staged attach, compile and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/visual/canvas_modes.h"
#include "engine/visual/engine.h"
#include "engine/visual/synthetic_music.h"
#include "engine/visual/visual_host.h"
#include "engine/visual/world_registry.h"
#include "gfx/gpu_resources.h"
#include "platform/assets.h"
#include "platform/gpu/headless_gl.h"
#include "tests/support/gpu/gfx_gpu_support.h"
#include "worlds/night_drive/night_drive.h"
#include "worlds/registry.h"
#include "worlds/textures.h"
#include "worlds/three_world.h"

namespace velqa::worlds {
namespace {

using velqa::testing::headlessGl;
using velqa::testing::meanLevel;

struct Counts {
  gfx::GpuObjectCounts gfx;
  platform::gpu::GlObjectCounts platform;
  bool operator==(const Counts& o) const {
    return gfx == o.gfx && platform.targets == o.platform.targets &&
           platform.programs == o.platform.programs && platform.triangles == o.platform.triangles;
  }
};

Counts liveCounts() {
  return {gfx::liveGpuObjects(), platform::gpu::liveGlObjects()};
}

[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "buffers " << c.gfx.buffers << ", textures " << c.gfx.textures << ", arrays "
            << c.gfx.vertexArrays << ", framebuffers " << c.gfx.framebuffers << ", renderbuffers "
            << c.gfx.renderbuffers << ", targets " << c.platform.targets << ", programs "
            << c.platform.programs << ", triangles " << c.platform.triangles;
}

// One world record per registered 3D class: the first of the world table that it renders.
std::vector<std::string> registeredWorldIds() {
  registerThreeWorlds();
  std::vector<std::string> ids;
  for (const visual::World& w : visual::registeredWorlds()) ids.push_back(w.id);
  return ids;
}

// A test name from a world id: letters and digits, the rest as "_".
std::string worldTestName(const ::testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The picture in a target, RGB, top row first.
std::vector<uint8_t> readRgb(platform::gpu::RenderTarget& t) {
  std::vector<uint8_t> px(static_cast<size_t>(t.width()) * t.height() * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.framebuffer());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, t.width(), t.height(), GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  std::vector<uint8_t> rgb;
  rgb.reserve(px.size() / 4 * 3);
  for (int y = t.height() - 1; y >= 0; --y) {
    for (int x = 0; x < t.width(); ++x) {
      const size_t i = (static_cast<size_t>(y) * t.width() + x) * 4;
      rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
    }
  }
  return rgb;
}

// Mean absolute difference of two pictures of the same size, 0..255.
double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// Runs `frames` frames of a world on the synthetic groove into `canvas`, then disposes it.
// `onFrame(i)` sees every rendered frame. Returns the mean level of the last picture, or -1 on
// a GL error (reported through the test). `afterDispose` sees the GL object counts while the
// disposed world still exists.
double runWorld(const std::string& id, platform::gpu::RenderTarget& canvas, int frames,
                Counts* afterDispose = nullptr, const std::function<void(int)>& onFrame = nullptr) {
  const visual::World* world = findWorld(id);
  EXPECT_NE(world, nullptr);
  if (!world) return -1;
  auto mode = threeWorldsModeFactory(*world);
  mode->attach(canvas);
  visual::SyntheticMusic groove;
  const visual::RenderParams render = visual::worldRenderParams(*world, 0.6, 0.5);
  for (int i = 0; i < frames; ++i) {
    const double t = i / 30.0;
    const analysis::MusicalFrame frame = groove.frame(t);
    mode->update({frame, render, 1.0 / 30, t, canvas.width(), canvas.height()});
    mode->render();
    const std::string err = platform::gpu::glErrorText();
    if (!err.empty()) {
      ADD_FAILURE() << id << ": " << err << " at frame " << i;
      mode->dispose();
      return -1;
    }
    if (onFrame) onFrame(i);
  }
  const double level = meanLevel(canvas);
  mode->dispose();
  if (afterDispose) *afterDispose = liveCounts();
  return level;
}

class WorldsOnGpu : public ::testing::TestWithParam<std::string> {};

TEST_P(WorldsOnGpu, RunsThreeHundredFramesAliveWithoutGlErrorsAndGivesEveryObjectBack) {
  headlessGl();
  platform::gpu::glErrorText();
  // The first run makes what lives for the process (shared textures, the studio room).
  platform::gpu::RenderTarget canvas(160, 90);
  runWorld(GetParam(), canvas, 2);
  const Counts before = liveCounts();
  Counts after;
  // A few pictures along the way: the world must not stand still.
  std::vector<std::vector<uint8_t>> samples;
  const double level = runWorld(GetParam(), canvas, 300, &after, [&](int i) {
    if (i % 75 == 74) samples.push_back(readRgb(canvas));
  });
  EXPECT_GT(level, 2.0) << "the picture is black";
  double change = 0;
  for (size_t k = 1; k < samples.size(); ++k)
    change = std::max(change, meanDifference(samples[k - 1], samples[k]));
  EXPECT_GT(change, 0.5) << "the picture stands still";
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(EveryRegisteredWorld, WorldsOnGpu,
                         ::testing::ValuesIn(registeredWorldIds()), worldTestName);

// ---- Snapshots ----

// Small stored frames of every registered world, rendered with fixed seeds on the synthetic
// groove. A change that alters a world's look fails here and shows both pictures; to accept
// the new look, run the test with VELQA_UPDATE_SNAPSHOTS=1 and commit the files.
constexpr int SNAP_W = 128, SNAP_H = 72;
constexpr int SNAP_FRAMES[] = {45, 120};
// A mean difference above this many levels (of 255), or more than 3 % of the values off by
// more than 48 levels, counts as a changed look; below it is rounding between drivers.
constexpr double SNAP_MEAN_TOLERANCE = 3.0;
constexpr double SNAP_OUTLIER_SHARE = 0.03;

std::string snapshotPath(const std::string& id, int frame) {
  return std::string(VELQA_TEST_DATA) + "/snapshots/" + id + "-" + std::to_string(frame) + ".ppm";
}

bool writePpm(const std::string& path, const std::vector<uint8_t>& rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", SNAP_W, SNAP_H);
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  return std::fclose(f) == 0 && ok;
}

std::optional<std::vector<uint8_t>> readPpm(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  int w = 0, h = 0, max = 0;
  std::vector<uint8_t> rgb(static_cast<size_t>(SNAP_W) * SNAP_H * 3);
  const bool ok = std::fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && std::fgetc(f) != EOF &&
                  w == SNAP_W && h == SNAP_H && max == 255 &&
                  std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size();
  std::fclose(f);
  if (!ok) return std::nullopt;
  return rgb;
}

class WorldSnapshots : public ::testing::TestWithParam<std::string> {};

TEST_P(WorldSnapshots, LookAsStored) {
  headlessGl();
  platform::gpu::glErrorText();
  const std::string id = GetParam();
  const bool update = std::getenv("VELQA_UPDATE_SNAPSHOTS") != nullptr;
  platform::gpu::RenderTarget canvas(SNAP_W, SNAP_H);
  std::vector<std::pair<int, std::vector<uint8_t>>> shots;
  visual::setVisualSeed(1);
  runWorld(id, canvas, SNAP_FRAMES[std::size(SNAP_FRAMES) - 1] + 1, nullptr, [&](int i) {
    for (int f : SNAP_FRAMES) {
      if (f == i) shots.emplace_back(i, readRgb(canvas));
    }
  });
  ASSERT_EQ(shots.size(), std::size(SNAP_FRAMES));
  for (const auto& [frame, rgb] : shots) {
    const std::string path = snapshotPath(id, frame);
    if (update) {
      EXPECT_TRUE(writePpm(path, rgb)) << path;
      continue;
    }
    const auto stored = readPpm(path);
    ASSERT_TRUE(stored.has_value())
        << "no stored snapshot " << path << " (make it with VELQA_UPDATE_SNAPSHOTS=1)";
    const double mean = meanDifference(*stored, rgb);
    size_t outliers = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
      outliers += std::abs(static_cast<int>(rgb[i]) - (*stored)[i]) > 48;
    const double share = static_cast<double>(outliers) / static_cast<double>(rgb.size());
    if (mean > SNAP_MEAN_TOLERANCE || share > SNAP_OUTLIER_SHARE) {
      const std::string actual = "/tmp/velqa-snapshot-" + id + "-" + std::to_string(frame) + ".ppm";
      writePpm(actual, rgb);
      ADD_FAILURE() << id << " frame " << frame << " differs from " << path << ": mean " << mean
                    << ", " << share * 100 << " % outliers; this run's picture: " << actual;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRegisteredWorld, WorldSnapshots,
                         ::testing::ValuesIn(registeredWorldIds()), worldTestName);

// ---- The framework's staged attach, compile and teardown ----

// A compile that finishes when the test says so.
struct ManualCompile : CompileJob {
  bool* done;
  bool* fail;
  bool poll(double) override {
    if (*fail) throw std::runtime_error("compile failed");
    return *done;
  }
};

// A small world whose build is cut into segments; one segment may fail, and its compile is
// held by the test.
class StagedWorld : public ThreeWorldMode {
 public:
  int segmentsRun = 0;
  bool failSegment = false;
  int failCalls = 0;
  bool asyncCompile = false;
  bool compileDone = false, compileFails = false;
  gfx::TexturePtr sharedGlow;

 protected:
  std::vector<std::function<void()>> buildStaged() override {
    std::vector<std::function<void()>> segs;
    for (int i = 0; i < 4; ++i) {
      segs.push_back([this, i] {
        if (i == 2 && failSegment) {
          ++failCalls;
          throw std::runtime_error("segment 2 broke");
        }
        ++segmentsRun;
        auto m = gfx::Material::basic({0.6f, 0.3f, 0.1f});
        if (i == 0) {
          sharedGlow = glowTexture();
          m->map = sharedGlow;
          m->blending = gfx::Blending::Additive;
        }
        auto mesh = gfx::makeMesh(gfx::geometry::plane(4, 4), m);
        mesh->position = {float(i) - 1.5f, 0, -5};
        scene->add(mesh);
      });
    }
    return segs;
  }
  void tick(const WorldContext&) override {}
  std::unique_ptr<CompileJob> startCompile() override {
    if (!asyncCompile) return ThreeWorldMode::startCompile();
    auto job = std::make_unique<ManualCompile>();
    job->done = &compileDone;
    job->fail = &compileFails;
    return job;
  }
};

void paint(platform::gpu::RenderTarget& t, float r, float g, float b) {
  t.bind();
  glClearColor(r, g, b, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

void step(ThreeWorldMode& w, double t) {
  const analysis::MusicalFrame f = analysis::silentFrame(t);
  visual::RenderParams render;
  w.update({f, render, 1.0 / 60, t, 160, 90});
}

// A prewarm-style attach: finite budgets, so the compile is left to run between frames.
void attachStaged(ThreeWorldMode& w, platform::gpu::RenderTarget& canvas) {
  for (int i = 0; i < 100 && !w.attachChunked(canvas, 1000); ++i) {
  }
}

TEST(Framework, StagedAttachRunsOneStepPerCallWithAZeroBudget) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  StagedWorld w;
  int calls = 0;
  // Renderer, chain, four segments through the pump, the finishing step and the compile.
  while (!w.attachChunked(canvas, 0) && calls < 50) ++calls;
  EXPECT_EQ(calls + 1, 2 + 4 + 2);
  EXPECT_EQ(w.segmentsRun, 4);
  // The compile goes on a few milliseconds per frame.
  EXPECT_TRUE(w.compiling);
  EXPECT_FALSE(w.isReady());
  int frames = 0;
  for (; frames < 200 && !w.isReady(); ++frames) step(w, frames / 60.0);
  EXPECT_TRUE(w.isReady());
  EXPECT_GT(frames, 0);
  w.render();
  EXPECT_GT(velqa::testing::meanLevel(canvas), 5);
  w.dispose();
}

TEST(Framework, AFailingSegmentRethrowsOnEveryCallAndNeverReadies) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  StagedWorld w;
  w.failSegment = true;
  int thrown = 0;
  for (int i = 0; i < 12; ++i) {
    try {
      w.attachChunked(canvas, 0);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "segment 2 broke");
      ++thrown;
    }
    EXPECT_FALSE(w.isReady());
  }
  EXPECT_EQ(thrown, 12 - 4);  // two set-up steps and two good segments came first
  EXPECT_EQ(w.segmentsRun, 2);
  EXPECT_EQ(w.failCalls, 1);  // remembered, not run again
  EXPECT_THROW(w.attach(canvas), std::runtime_error);
  w.dispose();
}

TEST(Framework, RenderWaitsForTheCompileWhichRendersOneWarmUpFrame) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  StagedWorld w;
  w.asyncCompile = true;
  attachStaged(w, canvas);
  EXPECT_TRUE(w.compiling);
  EXPECT_FALSE(w.isReady());
  paint(canvas, 0, 0, 1);
  step(w, 0);
  w.render();
  EXPECT_EQ(velqa::testing::pixelAt(canvas, 80, 45)[2], 255) << "drawn while compiling";
  w.compileDone = true;
  step(w, 1.0 / 60);  // the compile completes between frames and draws its warm-up frame
  EXPECT_FALSE(w.compiling);
  EXPECT_TRUE(w.isReady());
  EXPECT_LT(velqa::testing::pixelAt(canvas, 80, 45)[2], 255);
  w.dispose();

  StagedWorld failing;
  failing.asyncCompile = true;
  attachStaged(failing, canvas);
  failing.compileFails = true;
  step(failing, 0);
  EXPECT_FALSE(failing.compiling);
  EXPECT_TRUE(failing.isReady());
  failing.dispose();
}

TEST(Framework, TeardownBeforeTheCompileEndsSuppressesTheWarmUpFrame) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  StagedWorld w;
  w.asyncCompile = true;
  attachStaged(w, canvas);
  paint(canvas, 0, 1, 0);
  EXPECT_FALSE(w.disposeChunked(0));  // teardown has begun
  w.compileDone = true;
  step(w, 0);
  EXPECT_EQ(velqa::testing::pixelAt(canvas, 80, 45)[1], 255);
  int calls = 0;
  while (!w.disposeChunked(0) && calls < 100) ++calls;
  EXPECT_LT(calls, 100);
  EXPECT_EQ(w.renderer, nullptr);
  EXPECT_EQ(w.composer, nullptr);
}

TEST(Framework, AFullAttachFinishesTheCompileAtOnce) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  StagedWorld w;
  w.attach(canvas);
  EXPECT_FALSE(w.compiling);
  EXPECT_TRUE(w.isReady());
  EXPECT_GE(w.renderer->programCount(), 1u);
  EXPECT_NE(w.sharedGlow->glTexture, 0u);  // painted during the attach, not at first draw
  w.dispose();
}

TEST(Framework, SharedTexturesSurviveEveryWorldsTeardown) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  gfx::TexturePtr glow;
  for (int round = 0; round < 2; ++round) {
    StagedWorld w;
    w.attach(canvas);
    step(w, 0);
    w.render();
    glow = w.sharedGlow;
    ASSERT_TRUE(glow->shared);
    EXPECT_NE(glow->glTexture, 0u);
    w.dispose();
    EXPECT_NE(glow->glTexture, 0u) << "round " << round;
    EXPECT_TRUE(glIsTexture(glow->glTexture));
  }
  EXPECT_EQ(glow, glowTexture());
  // A private copy is not shared and goes with its world.
  gfx::TexturePtr own = ownTexture(glow);
  EXPECT_FALSE(own->shared);
  EXPECT_NE(own, glow);
}

TEST(Framework, DetailBudgetAtAttachAndFirstRenderMatchesOnce) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  setWorldDetail(0.5);
  CityRideWorld twice;
  twice.attach(canvas);
  step(twice, 0);
  twice.render();
  CityRideWorld once;
  once.buildScene();
  applyDetailBudget(*once.scene, 0.5);
  setWorldDetail(1);
  EXPECT_EQ(twice.buildingMesh().count, once.buildingMesh().count);
  EXPECT_EQ(twice.buildingMesh().count, 36);
  EXPECT_EQ(twice.snow().geometry->drawRange.count, once.snow().geometry->drawRange.count);
  EXPECT_EQ(twice.snow().geometry->drawRange.count, 450);
  EXPECT_TRUE(twice.detailBudgetApplied);
  twice.dispose();
}

TEST(Framework, WorldsNotInThisBuildFallBackToTheStarfieldInTheHost) {
  headlessGl();
  registerThreeWorlds();
  std::vector<std::string> errors;
  visual::VisualHostOptions o;
  o.onModeError = [&](const std::string& key, const std::string& err) {
    errors.push_back(key + ": " + err);
  };
  o.defer = [](std::function<void()> task) { task(); };
  visual::VisualHost host(std::move(o));
  platform::gpu::RenderTarget out(160, 90);
  host.attach(out.framebuffer());
  // Every world of the table is built by now: one is taken out of this build for the test.
  const visual::World* unbuilt = findWorld("calibration-grid");
  ASSERT_NE(unbuilt, nullptr);
  const auto cls =
      std::find_if(worldClasses().begin(), worldClasses().end(),
                   [](const WorldClass& c) { return c.threeId == std::string("calibgrid"); });
  ASSERT_NE(cls, worldClasses().end());
  struct PutBack {
    visual::WorldMaker make;
    ~PutBack() { visual::registerWorldRenderer("calibgrid", make); }
  } putBack{cls->make};
  visual::registerWorldRenderer("calibgrid", nullptr);
  const visual::DirectorState dir = visual::pinnedState(*unbuilt, 0.5, 0.5, 0.5);
  host.update(analysis::silentFrame(0), dir, 1.0 / 60, 0, 160, 90);
  host.render();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("calibgrid"), std::string::npos) << errors[0];
  ASSERT_NE(host.slotMode(visual::modeKey(*unbuilt)), nullptr);
  EXPECT_EQ(host.slotMode(visual::modeKey(*unbuilt))->id(), "starfield");
  host.dispose();
}

// A glTF binary of one large double-sided triangle in the z = 0 plane, black but glowing
// orange. With `externalBuffer` its vertices are said to live at an outside address instead.
std::vector<uint8_t> triangleGlb(bool externalBuffer) {
  const float positions[9] = {-3, -3, 0, 3, -3, 0, 0, 3, 0};
  std::string json =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],)"
      R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[0,0,0,1]},"emissiveFactor":[0.4,0.06,0.02],)"
      R"("doubleSided":true}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
      R"("min":[-3,-3,0],"max":[3,3,0]}],)";
  json += externalBuffer ? R"("buffers":[{"byteLength":36,"uri":"https://example.com/tri.bin"}]})"
                         : R"("buffers":[{"byteLength":36}]})";
  while (json.size() % 4) json += ' ';
  std::vector<uint8_t> out;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint32_t binBytes = externalBuffer ? 0 : 36;
  u32(0x46546C67);  // "glTF"
  u32(2);
  u32(static_cast<uint32_t>(12 + 8 + json.size() + (binBytes ? 8 + binBytes : 0)));
  u32(static_cast<uint32_t>(json.size()));
  u32(0x4E4F534A);  // JSON
  out.insert(out.end(), json.begin(), json.end());
  if (binBytes) {
    u32(binBytes);
    u32(0x004E4942);  // BIN
    const auto* p = reinterpret_cast<const uint8_t*>(positions);
    out.insert(out.end(), p, p + binBytes);
  }
  return out;
}

// A world that shows one model from the bundle five units ahead of the camera.
struct ModelWorld : ThreeWorldMode {
  std::string path;
  gfx::ObjectPtr model;
  explicit ModelWorld(std::string p) : path(std::move(p)) {}
  void build() override {
    model = loadModel(path);
    model->position = {0, 0, -5};
    scene->add(model);
  }
  void tick(const WorldContext&) override {}
  gfx::Mesh* firstMesh() {
    gfx::Mesh* found = nullptr;
    model->traverse([&](gfx::Object3D& o) {
      if (!found && o.kind() == gfx::ObjectKind::Mesh) found = static_cast<gfx::Mesh*>(&o);
    });
    return found;
  }
};

TEST(LoadModel, ABundledModelIsLoadedOnceSharedByCopiesAndOutlivesTeardown) {
  headlessGl();
  platform::gpu::RenderTarget canvas(160, 90);
  // The model sits under a base folder, as a deployment with an asset base would have it.
  ASSERT_TRUE(platform::mountAsset("/test-base/models/probe-tri.glb", triangleGlb(false)));
  setAssetBase("/test-base/");
  const auto glowsOrange = [&] {
    const auto px = velqa::testing::pixelAt(canvas, 80, 45);
    return px[0] > 120 && px[0] > px[1] + 40 && px[0] > px[2] + 60;
  };

  ModelWorld first("/models/probe-tri.glb");
  first.attach(canvas);
  step(first, 0);
  first.render();
  EXPECT_TRUE(glowsOrange()) << "the model is not drawn";
  gfx::Mesh* mesh = first.firstMesh();
  ASSERT_NE(mesh, nullptr);
  const gfx::GeometryPtr geometry = mesh->geometry;
  const gfx::MaterialPtr material = mesh->material;
  EXPECT_EQ(geometry->vertexCount(), 3);
  first.dispose();

  // Loaded once per path: different bytes under the same path are never read.
  ASSERT_TRUE(
      platform::mountAsset("/test-base/models/probe-tri.glb", std::vector<uint8_t>{1, 2, 3}));
  ModelWorld second("/models/probe-tri.glb");
  second.attach(canvas);
  ASSERT_NE(second.firstMesh(), nullptr);
  EXPECT_NE(second.model, first.model);               // a copy of its own...
  EXPECT_EQ(second.firstMesh()->geometry, geometry);  // ...sharing the cached geometry
  EXPECT_EQ(second.firstMesh()->material, material);  // and material
  paint(canvas, 0, 0, 0);
  step(second, 0);
  second.render();
  EXPECT_TRUE(glowsOrange()) << "the first world's teardown broke the cached model";
  second.dispose();

  // Outside addresses and models that point outside themselves are refused.
  ASSERT_TRUE(platform::mountAsset("/test-base/models/outside-tri.glb", triangleGlb(true)));
  const struct {
    const char* path;
    const char* reason;
  } Refused[] = {{"https://example.com/models/probe-tri.glb", "refused"},
                 {"/models/outside-tri.glb", "example.com/tri.bin"}};
  for (const auto& r : Refused) {
    try {
      loadModel(r.path);
      ADD_FAILURE() << r.path << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
    }
  }
  setAssetBase("");
}

}  // namespace
}  // namespace velqa::worlds

// The two built worlds on a real (headless) GPU: long runs without GL errors, pictures that
// are alive, and teardown that gives every GL object back.
#include <gtest/gtest.h>

#include "engine/visual/engine.h"
#include "engine/visual/synthetic_music.h"
#include "gfx/gpu_resources.h"
#include "platform/gpu/headless_gl.h"
#include "tests/gfx/gfx_gpu_support.h"
#include "worlds/night_drive/night_drive.h"
#include "worlds/starfarer/starfarer.h"
#include "worlds/world_factory.h"

namespace velqa::worlds {
namespace {

using velqa::testing::headlessGl;
using velqa::testing::meanLevel;

struct Counts {
  gfx::GpuObjectCounts gfx;
  platform::gpu::GlObjectCounts platform;
  bool operator==(const Counts& o) const {
    return gfx == o.gfx && platform.targets == o.platform.targets && platform.programs == o.platform.programs &&
           platform.triangles == o.platform.triangles;
  }
};

Counts liveCounts() { return {gfx::liveGpuObjects(), platform::gpu::liveGlObjects()}; }

[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "buffers " << c.gfx.buffers << ", textures " << c.gfx.textures << ", arrays " << c.gfx.vertexArrays
            << ", framebuffers " << c.gfx.framebuffers << ", renderbuffers " << c.gfx.renderbuffers << ", targets "
            << c.platform.targets << ", programs " << c.platform.programs << ", triangles " << c.platform.triangles;
}

const char* const WORLD_IDS[] = {"night-drive-3d", "starfarer"};

// Runs `frames` frames of a world on the synthetic groove into a 160x90 canvas, then disposes
// it. Returns the mean level of the last picture, or -1 on a GL error (reported through the
// test). `afterDispose` sees the GL object counts while the disposed world still exists.
double runWorld(const std::string& id, platform::gpu::RenderTarget& canvas, int frames,
                Counts* afterDispose = nullptr) {
  const visual::World* world = findWorld(id);
  EXPECT_NE(world, nullptr);
  if (!world) return -1;
  auto mode = threeWorldsModeFactory(*world);
  mode->attach(canvas);
  visual::SyntheticMusic groove;
  const visual::RenderParams render = visual::worldRenderParams(*world, 0.6, 0.5);
  double level = -1;
  for (int i = 0; i < frames; ++i) {
    const double t = i / 30.0;
    const analysis::MusicalFrame frame = groove.frame(t);
    mode->update({frame, render, 1.0 / 30, t, 160, 90});
    mode->render();
    const std::string err = platform::gpu::glErrorText();
    if (!err.empty()) {
      ADD_FAILURE() << id << ": " << err << " at frame " << i;
      mode->dispose();
      return -1;
    }
  }
  level = meanLevel(canvas);
  mode->dispose();
  if (afterDispose) *afterDispose = liveCounts();
  return level;
}

class WorldsOnGpu : public ::testing::TestWithParam<const char*> {};

TEST_P(WorldsOnGpu, RunsThreeHundredFramesWithoutGlErrorsAndGivesEveryObjectBack) {
  headlessGl();
  platform::gpu::glErrorText();
  // The first run makes what lives for the process (shared textures, the studio room).
  platform::gpu::RenderTarget canvas(160, 90);
  runWorld(GetParam(), canvas, 2);
  const Counts before = liveCounts();
  Counts after;
  const double level = runWorld(GetParam(), canvas, 300, &after);
  EXPECT_GT(level, 2.0) << "the picture is black";
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(BothWorlds, WorldsOnGpu, ::testing::ValuesIn(WORLD_IDS));

}  // namespace
}  // namespace velqa::worlds

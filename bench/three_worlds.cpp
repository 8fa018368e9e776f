// The 3D worlds' costs: CPU time per frame of the world logic alone (update, no GPU), and the
// whole frame at a given size rendered headless the way `velqa render` draws it (synthetic
// groove, pinned world, visual host with its post stage, finished on the GPU).
//
// Usage: velqa_bench_three_worlds [WIDTHxHEIGHT] [FRAMES] [WORLD...]
// Prints one line per world: id, update ms per frame, frame ms, frames per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/composition.h"
#include "bench/stage_timing.h"
#include "engine/visual/engine.h"
#include "engine/visual/synthetic_music.h"
#include "engine/visual/world_registry.h"
#include "platform/gpu/headless_gl.h"
#include "worlds/registry.h"
#include "worlds/three_world.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// World logic alone: the scene is built on the CPU and never drawn.
double updateMsPerFrame(const velqa::visual::World& world, int frames) {
  auto mode = velqa::worlds::threeWorldsModeFactory(world);
  auto* three = dynamic_cast<velqa::worlds::ThreeWorldMode*>(mode.get());
  if (!three) return -1;
  three->buildScene();
  velqa::visual::SyntheticMusic groove;
  const auto render = velqa::visual::worldRenderParams(world, 0.6, 0.5);
  for (int i = 0; i < 30; ++i) {
    const double t = i / 60.0;
    three->update({groove.frame(t), render, 1.0 / 60, t, 1280, 720});
  }
  double spent = 0;
  for (int i = 30; i < 30 + frames; ++i) {
    const double t = i / 60.0;
    const auto frame = groove.frame(t);
    const auto t0 = Clock::now();
    three->update({frame, render, 1.0 / 60, t, 1280, 720});
    spent += seconds(t0);
  }
  return 1000 * spent / frames;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velqa;
  int w = 1280, h = 720, frames = 120;
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &w, &h);
  if (argc > 2) frames = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> ids;
  for (int i = 3; i < argc; ++i) ids.emplace_back(argv[i]);
  app::registerWorldFamilies();
  // By default every registered 3D world: the first world record each class renders.
  if (ids.empty()) {
    for (const visual::World& world : visual::registeredWorlds()) ids.push_back(world.id);
  }
  platform::gpu::HeadlessGl gl(w, h);
  std::printf("renderer: %s, %dx%d, %d frames per world\n", gl.renderer().c_str(), w, h, frames);
  std::printf("%-16s %14s %12s %10s\n", "world", "update ms", "frame ms", "fps");
  for (const auto& id : ids) {
    const visual::World* world = findWorld(id);
    if (!world) {
      std::printf("%-16s unknown world\n", id.c_str());
      continue;
    }
    const double updateMs = updateMsPerFrame(*world, std::max(frames, 300));
    const double sec = bench::stageSeconds(id, gl.framebuffer(), w, h, frames);
    std::printf("%-16s %14.3f %12.2f %10.1f\n", id.c_str(), updateMs, 1000 * sec / frames,
                frames / sec);
    std::fflush(stdout);
  }
  return 0;
}

// Frames per second of the 2D and shader worlds rendered headless, the way `velqa render`
// draws them: the synthetic groove, the pinned world, the visual host with post effects.
//
// Usage: velqa_bench_world_fps [WIDTHxHEIGHT] [FRAMES] [WORLD...]
// Prints one line per world: id, frames per second, milliseconds per frame, and the CPU
// milliseconds per frame of the whole process (the rasteriser's threads included), which stay
// steadier than wall time when the machine is doing other work.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/composition.h"
#include "bench/stage_timing.h"
#include "engine/visual/engine.h"
#include "engine/visual/world_registry.h"
#include "platform/gpu/headless_gl.h"

int main(int argc, char** argv) {
  using namespace velqa;
  int w = 1280, h = 720, frames = 240;
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &w, &h);
  if (argc > 2) frames = std::atoi(argv[2]);
  std::vector<std::string> worlds;
  for (int i = 3; i < argc; ++i) worlds.emplace_back(argv[i]);
  app::registerWorldFamilies();
  // By default every 2D and shader world this build draws (the 3D ones have their own
  // benchmark).
  if (worlds.empty()) {
    for (const visual::World& w2 : visual::builtWorlds(WORLDS())) {
      if (w2.mode != "three") worlds.push_back(w2.id);
    }
  }
  platform::gpu::HeadlessGl gl(w, h);
  std::printf("renderer: %s, %dx%d, %d frames per world\n", gl.renderer().c_str(), w, h, frames);
  std::printf("%-16s %10s %10s %10s\n", "world", "fps", "ms/frame", "CPU ms");
  for (const auto& id : worlds) {
    double cpuSec = 0;
    const double sec = bench::stageSeconds(id, gl.framebuffer(), w, h, frames, &cpuSec);
    const double cpuMs = 1000 * cpuSec / frames;
    std::printf("%-16s %10.1f %10.2f %10.2f\n", id.c_str(), frames / sec, 1000 * sec / frames,
                cpuMs);
    std::fflush(stdout);
  }
  return 0;
}

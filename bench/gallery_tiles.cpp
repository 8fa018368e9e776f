// The gallery's cost: milliseconds per refresh to update and render N live tiles of 480x270
// (the spotlight's most is ten), with the worlds this build draws, on the synthetic groove.
// Beside it, one of those worlds alone in one tile, so the figure reads as "N tiles cost k
// worlds".
//
// Usage: velqa_bench_gallery_tiles [TILES] [FRAMES]
#include <epoxy/gl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/composition.h"
#include "engine/visual/engine.h"
#include "engine/visual/synthetic_music.h"
#include "engine/visual/world_registry.h"
#include "platform/gpu/headless_gl.h"
#include "runtime/stage.h"
#include "runtime/tile_wall.h"

namespace {

double msPerFrame(velqa::runtime::TileWall& wall, velqa::visual::SyntheticMusic& groove,
                  int frames) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const double t = 10 + i / 60.0;
    const auto f = groove.frame(t);
    wall.renderLive(f, f.cal.energy, f.cal.onsetDensity, 0.5, 1 / 60.0, t);
    glFinish();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velqa;
  const size_t tiles = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 10;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 120;
  app::registerWorldFamilies();
  const auto built = visual::builtWorlds(WORLDS());
  if (built.empty()) {
    std::fprintf(stderr, "no worlds are built\n");
    return 1;
  }
  platform::gpu::HeadlessGl gl(640, 360);
  std::vector<visual::World> worlds;
  for (size_t i = 0; i < tiles; ++i) worlds.push_back(built[i % built.size()]);
  std::printf("renderer: %s, %zu live tiles of 480x270, %d frames\n", gl.renderer().c_str(), tiles,
              frames);
  auto groove = Engine().makeSyntheticMusic();
  runtime::TileWall wall(worlds, 480, 270, runtime::playerModeFactory);
  for (size_t i = 0; i < tiles; ++i) {
    const std::string err = wall.goLive(i);
    if (!err.empty()) std::printf("  %s failed: %s\n", worlds[i].id.c_str(), err.c_str());
  }
  msPerFrame(wall, *groove, 10);  // warm-up: shaders compile on first use
  const double all = msPerFrame(wall, *groove, frames);
  std::printf("%-28s %8.1f ms/refresh\n", "all live tiles", all);
  for (size_t i = 1; i < tiles; ++i) wall.retire(i);
  const double one = msPerFrame(wall, *groove, frames);
  std::printf("%-28s %8.1f ms/refresh  (%s)\n", "one tile alone", one, worlds[0].id.c_str());
  std::printf("%-28s %8.1f\n", "cost in single tiles", all / std::max(one, 1e-3));
  return 0;
}

// The TV render loop's frame time at its defaults (longest side 1920, the TV governor from
// quality 0.6, detail 0.6, no ambient occlusion or shadows), on the headless GL context: the
// loop's decision and the stage's render per frame, finished on the GPU, on the synthetic
// groove with the director journeying over the TV pool. Prints the median and p99 and where
// the governor settled.
//
//   tv_render_bench [FRAMES] [WxH] [--lowend]
#include <epoxy/gl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/composition.h"
#include "bench/click_player.h"
#include "platform/gpu/headless_gl.h"
#include "platform/task_queue.h"
#include "tv/tv_loop.h"
#include "tv/tv_stage.h"
#include "worlds/three_world.h"

int main(int argc, char** argv) {
  using namespace velqa;
  using Clock = std::chrono::steady_clock;
  int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 600;
  int w = 1920, h = 1080;
  if (argc > 2) std::sscanf(argv[2], "%dx%d", &w, &h);
  tv::TvOptions options;
  for (int i = 3; i < argc; ++i)
    if (std::strcmp(argv[i], "--lowend") == 0) options.lowEnd = true;
  app::registerWorldFamilies();
  worlds::setWorldDetail(options.detail);
  worlds::setLowEnd(!options.hifx);
  platform::gpu::HeadlessGl gl(w, h);
  std::vector<std::string> logs;
  const auto log = [&logs](const std::string& l) { logs.push_back(l); };
  tv::TvLoop loop(options, log, 11);
  tv::TvStage stage(options, log, gl.framebuffer());
  std::vector<double> ms;
  double t = 0, realDt = 1.0 / 60;
  for (int i = 0; i < frames; ++i) {
    const auto start = Clock::now();
    tv::TvFrameInput in;
    in.timeSec = t;
    in.realDt = realDt;
    in.awaitingBuild = stage.awaitingBuild();
    const tv::TvFrame f = loop.step(in);
    stage.present(f.step, realDt, w, h);
    platform::TaskQueue::main().runPending();
    glFinish();
    const double spent = std::chrono::duration<double>(Clock::now() - start).count();
    ms.push_back(spent * 1000);
    // The loop runs on its own time: each frame follows the last at the speed it rendered.
    realDt = std::max(1.0 / 60, spent);
    t += realDt;
  }
  // The first seconds build worlds and warm the governor; they are counted apart.
  const size_t warm = std::min(ms.size() / 4, static_cast<size_t>(120));
  const std::vector<double> steady(ms.begin() + static_cast<long>(warm), ms.end());
  std::printf(
      "tv render loop (%s, %dx%d output, res %d, detail %.1f%s): %zu frames, median %.1f ms, "
      "p99 %.1f ms (steady after %zu frames); quality %.2f, render %dx%d, %.1f s journeyed\n",
      gl.renderer().c_str(), w, h, options.longestSide, options.detail,
      options.lowEnd ? ", low-end" : "", steady.size(), bench::percentile(steady, 0.5),
      bench::percentile(steady, 0.99), warm, stage.quality(), stage.renderSize().width,
      stage.renderSize().height, t);
  for (const auto& l : logs) std::printf("  %s\n", l.c_str());
  return 0;
}

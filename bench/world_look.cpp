// What a viewer would complain about, per world: every built world rendered through the stage on
// the synthetic groove for 12 s at 30 fps (as `velqa render` does), with the flash guard on and
// off. Prints the mean brightness (display luma, from 0.5 s on), the largest share of a frame
// clipped to white, the flashes in the worst second (general and red, counted as a
// photosensitivity check counts them) with and without the guard, and the beat response: the
// median rise of brightness in the 100 ms after a beat over the 100 ms before it.
//
// Usage: velqa_bench_world_look [WIDTHxHEIGHT] [SECONDS] [WORLD...]
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/composition.h"
#include "engine/visual/canvas_modes.h"
#include "engine/visual/engine.h"
#include "engine/visual/exposure.h"
#include "engine/visual/world_registry.h"
#include "platform/gpu/headless_gl.h"
#include "platform/task_queue.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"

namespace {

using namespace velqa;

struct Look {
  double mean = 0, clipped = 0, rise = 0;
  int flashes = 0;
};

Look look(const std::string& id, platform::gpu::HeadlessGl& gl, int w, int h, double seconds,
          bool guard) {
  constexpr int FPS = 30;
  visual::setVisualSeed(7);
  runtime::FrameLoopOptions lo;
  lo.maxStepSec = 1.0 / FPS;
  lo.arrangedGroove = true;  // as `velqa render` plays it
  runtime::FrameLoop loop(id, lo);
  runtime::StageOptions so;
  so.governor = false;
  so.flashGuard = guard;
  so.maxStepSec = 1.0 / FPS;
  runtime::Stage stage(gl.framebuffer(), so);
  visual::FlashCounter flashes(FPS);
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  std::vector<double> means;
  std::vector<bool> beat;
  std::optional<long long> lastBeat;
  Look out;
  const int frames = static_cast<int>(seconds * FPS);
  for (int i = 0; i < frames; ++i) {
    const runtime::LoopStep step = loop.step(static_cast<double>(i) / FPS);
    stage.present(step, 1.0 / FPS, w, h);
    platform::TaskQueue::main().runPending();
    beat.push_back(i > 0 && step.beatIndex != lastBeat);
    lastBeat = step.beatIndex;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, gl.framebuffer());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    flashes.add(px);
    double sum = 0;
    size_t white = 0;
    for (size_t k = 0; k < px.size(); k += 4) {
      sum += (0.2126 * px[k] + 0.7152 * px[k + 1] + 0.0722 * px[k + 2]) / 255;
      white += std::min({px[k], px[k + 1], px[k + 2]}) > 250;
    }
    means.push_back(sum / (w * h));
    out.clipped = std::max(out.clipped, static_cast<double>(white) / (w * h));
  }
  std::vector<double> rises;
  for (int i = 3; i + 3 < frames; ++i) {
    if (!beat[i]) continue;
    const double before = (means[i - 3] + means[i - 2] + means[i - 1]) / 3;
    const double after = std::max({means[i], means[i + 1], means[i + 2]});
    rises.push_back((after - before) / std::max(before, 1e-3));
  }
  if (!rises.empty()) {
    std::nth_element(rises.begin(), rises.begin() + rises.size() / 2, rises.end());
    out.rise = rises[rises.size() / 2];
  }
  double sum = 0;
  for (int i = FPS / 2; i < frames; ++i) sum += means[i];
  out.mean = sum / std::max(1, frames - FPS / 2);
  out.flashes = flashes.worstPerSecond();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int w = 320, h = 180;
  double seconds = 12;
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &w, &h);
  if (argc > 2) seconds = std::max(2.0, std::atof(argv[2]));
  std::vector<std::string> worlds;
  for (int i = 3; i < argc; ++i) worlds.emplace_back(argv[i]);
  app::registerWorldFamilies();
  if (worlds.empty()) {
    for (const visual::World& world : visual::builtWorlds(WORLDS())) worlds.push_back(world.id);
  }
  platform::gpu::HeadlessGl gl(w, h);
  std::printf(
      "%dx%d, %.0f s at 30 fps on the synthetic groove; bar: mean >= 0.08, clipped <= "
      "0.05, flashes <= 3 a second, beat rise >= +0.15\n",
      w, h, seconds);
  std::printf("%-16s %7s %8s %10s %14s %13s\n", "world", "mean", "clipped", "beat rise",
              "flashes/s off", "flashes/s on");
  for (const auto& id : worlds) {
    const Look off = look(id, gl, w, h, seconds, false);
    const Look on = look(id, gl, w, h, seconds, true);
    const bool ok = on.mean >= 0.08 && on.clipped <= 0.05 && on.flashes <= 3 && on.rise >= 0.15;
    std::printf("%-16s %7.3f %8.3f %+10.2f %14d %13d  %s\n", id.c_str(), on.mean, on.clipped,
                on.rise, off.flashes, on.flashes, ok ? "ok" : "BELOW THE BAR");
    std::fflush(stdout);
  }
  return 0;
}

// Shared by the frame-rate benchmarks: seconds spent on `frames` frames of one pinned world
// drawn through the stage (synthetic groove, visual host, post stage) into `fbo`, after ten
// warm-up frames that absorb shader compiles and first allocations. `cpuSec`, when given, gets
// the CPU seconds of the whole process over the same frames (the rasteriser's threads included).
#pragma once

#include <epoxy/gl.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "platform/task_queue.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"

namespace velqa::bench {

inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double stageSeconds(const std::string& worldId, unsigned fbo, int w, int h, int frames,
                           double* cpuSec = nullptr) {
  runtime::FrameLoop loop(worldId);
  runtime::Stage stage(fbo, runtime::StageOptions{false, 0.55});
  const auto present = [&](int i) {
    stage.present(loop.step(i / 60.0), 1.0 / 60, w, h);
    platform::TaskQueue::main().runPending();
  };
  for (int i = 0; i < 10; ++i) present(i);
  glFinish();
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = processCpuSeconds();
  for (int i = 10; i < 10 + frames; ++i) present(i);
  glFinish();
  if (cpuSec) *cpuSec = processCpuSeconds() - c0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velqa::bench

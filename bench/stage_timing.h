// Shared by the frame-rate benchmarks: seconds spent on `frames` frames of one pinned world
// drawn through the stage (synthetic groove, visual host, post stage) into `fbo`, after ten
// warm-up frames that absorb shader compiles and first allocations.
#pragma once

#include <epoxy/gl.h>

#include <chrono>
#include <string>

#include "platform/task_queue.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"

namespace velqa::bench {

inline double stageSeconds(const std::string& worldId, unsigned fbo, int w, int h, int frames) {
  runtime::FrameLoop loop(worldId);
  runtime::Stage stage(fbo, runtime::StageOptions{false, 0.55});
  const auto present = [&](int i) {
    stage.present(loop.step(i / 60.0), 1.0 / 60, w, h);
    platform::TaskQueue::main().runPending();
  };
  for (int i = 0; i < 10; ++i) present(i);
  glFinish();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 10; i < 10 + frames; ++i) present(i);
  glFinish();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velqa::bench

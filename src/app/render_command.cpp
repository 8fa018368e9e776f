#include "app/render_command.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <system_error>

#include "app/composition.h"
#include "app/render_song.h"
#include "app/video_writer.h"
#include "engine/visual/canvas_modes.h"
#include "engine/visual/engine.h"
#include "ota/client.h"
#include "platform/gpu/headless_gl.h"
#include "platform/gpu/png.h"
#include "platform/task_queue.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"
#include "runtime/trace.h"

namespace velqa::app {

int runRender(const RenderOptions& o, std::ostream& err) {
  // A render draws what the window would, so it has the same world families.
  registerWorldFamilies();
  // Worlds that arrived over the air render too: what the offline store holds, never the
  // network (a render repeats exactly).
  if (ota::OtaConfig ota = ota::buildOtaConfig(); !ota.pubKeyHex.empty()) {
    ota.cacheOnly = true;
    ota::initOta(std::move(ota));
  }
  std::string sceneId = o.world;
  if (sceneId.empty()) {
    if (WORLDS().empty()) {
      err << "velqa render: the world table is empty\n";
      return 1;
    }
    sceneId = WORLDS().front().id;
  } else if (!findWorld(sceneId)) {
    err << "velqa render: unknown world '" << sceneId << "'\n";
    return 2;
  }
  // --out NAME.mp4 writes a video; any other --out is a folder of PNG frames.
  const bool video = o.outDir.size() > 4 && o.outDir.substr(o.outDir.size() - 4) == ".mp4";
  const std::string framesDir = video ? std::string() : o.outDir;
  std::unique_ptr<RenderSong> song;
  if (!o.audio.empty()) {
    song = std::make_unique<RenderSong>();
    if (!song->load(o.audio, err)) return 1;
  }
  if (!framesDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.outDir, ec);
    if (ec || !std::filesystem::is_directory(o.outDir)) {
      err << "velqa render: cannot create " << o.outDir << ": " << ec.message() << "\n";
      return 1;
    }
  }
  runtime::TraceWriter trace;
  if (!o.trace.empty()) {
    std::string why;
    if (!trace.open(o.trace, &why)) {
      err << "velqa render: cannot write the trace: " << why << "\n";
      return 1;
    }
  }

  std::unique_ptr<platform::gpu::HeadlessGl> gl;
  try {
    gl = std::make_unique<platform::gpu::HeadlessGl>(o.width, o.height);
  } catch (const std::exception& e) {
    err << "velqa render: no headless GL: " << e.what() << "\n";
    return 1;
  }

  // With a song: its length, or less when --seconds asks for less.
  const double seconds =
      song ? (o.secondsGiven ? std::min(o.seconds, song->durationSec()) : song->durationSec())
           : o.seconds;
  const long long frames = std::max(1LL, std::llround(seconds * o.fps));
  visual::setVisualSeed(o.seed);
  // The journey's choices follow the seed, so a render repeats exactly.
  // The clock is fixed, so no step is a stall: the journey and the worlds take the frame time
  // itself, and a render at 10 fps shows the same musical time per second as one at 60.
  runtime::FrameLoopOptions lo;
  lo.directed = o.director;
  lo.seed = o.seed;
  lo.maxStepSec = 1.0 / o.fps;
  // Without a song the groove plays with builds and drops, so even a short render shows them.
  lo.arrangedGroove = true;
  runtime::FrameLoop loop(sceneId, lo);
  if (song) song->attach(loop);
  VideoWriter writer;
  if (video) {
    std::string why;
    // The sound track is cut to the rendered segment.
    const size_t samples =
        std::min(song->interleaved().size(),
                 2 * static_cast<size_t>(
                         std::llround(static_cast<double>(frames) / o.fps * song->sampleRate())));
    if (!writer.open(o.outDir, o.width, o.height, o.fps,
                     std::span<const float>(song->interleaved()).first(samples), song->sampleRate(),
                     &why)) {
      err << "velqa render: " << why << "\n";
      return 1;
    }
  }
  int shownPercent = -1;
  // Renders are reproducible: full resolution always, the fixed clock as the real clock.
  runtime::StageOptions so;
  so.governor = false;
  so.flashGuard = !o.noFlashGuard;
  so.maxStepSec = std::min(0.1, 1.0 / o.fps);
  auto stage = std::make_unique<runtime::Stage>(gl->framebuffer(), so);
  long long written = 0;
  long long cuts = 0;
  for (long long i = 0; i < frames; ++i) {
    // The frame clock is the frame index, never wall time, so renders repeat exactly.
    const double t = static_cast<double>(i) / o.fps;
    if (song) song->advanceTo(t);
    const runtime::LoopStep step = loop.step(t);
    cuts += step.director.cut.has_value();
    stage->present(step, 1.0 / o.fps, o.width, o.height);
    if (const std::string glErr = platform::gpu::glErrorText(); !glErr.empty()) {
      err << "velqa render: " << glErr << " at frame " << i << "\n";
      return 1;
    }
    if (video && i % o.every == 0) {
      std::string why;
      if (!writer.addFrame(gl->readPixels().rgba, &why)) {
        err << "velqa render: " << why << "\n";
        return 1;
      }
      ++written;
    } else if (!framesDir.empty() && i % o.every == 0) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%05lld.png", written);
      const std::string path = (std::filesystem::path(framesDir) / name).string();
      std::string why;
      if (!platform::gpu::writePng(path, gl->readPixels(), &why)) {
        err << "velqa render: cannot write " << path << ": " << why << "\n";
        return 1;
      }
      ++written;
    }
    if (trace.isOpen() && !trace.write(runtime::traceLine(i, step))) {
      err << "velqa render: cannot write the trace\n";
      return 1;
    }
    platform::TaskQueue::main().runPending();
    if (song || video) {
      // A progress bar for music videos, redrawn on one line.
      const int percent = static_cast<int>((i + 1) * 100 / frames);
      if (percent != shownPercent) {
        shownPercent = percent;
        const int filled = percent / 5;
        err << "\rvelqa render: [" << std::string(static_cast<size_t>(filled), '#')
            << std::string(static_cast<size_t>(20 - filled), '.') << "] " << percent << "% ("
            << (i + 1) << "/" << frames << " frames)" << (i + 1 == frames ? "\n" : "")
            << std::flush;
      }
    } else if (frames >= 600 && (i + 1) % 300 == 0) {
      err << "velqa render: " << (i + 1) << "/" << frames << " frames\n";
    }
  }
  stage.reset();
  platform::TaskQueue::main().runPending();
  std::string why;
  if (video && !writer.finish(&why)) {
    err << "velqa render: " << why << "\n";
    return 1;
  }
  if (!trace.close(&why)) {
    err << "velqa render: cannot write the trace: " << why << "\n";
    return 1;
  }
  err << "velqa render: " << frames << " frames of ";
  if (o.director) {
    err << "the journey, " << cuts << (cuts == 1 ? " cut" : " cuts");
  } else {
    err << "'" << sceneId << "'";
  }
  if (!o.outDir.empty()) err << ", " << written << " written to " << o.outDir;
  err << "\n";
  return 0;
}

}  // namespace velqa::app

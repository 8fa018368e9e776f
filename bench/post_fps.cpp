// The post stage alone: milliseconds per finished frame of PostFX at a size, on a scene of
// noise and highlights, with the automatic exposure and the flash guard on and off.
//
// Usage: velqa_bench_post_fps [WIDTHxHEIGHT] [FRAMES]
#include <epoxy/gl.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/visual/postfx.h"
#include "platform/gpu/headless_gl.h"

namespace {

// CPU seconds of the whole process (the rasteriser's threads included): steadier than wall
// time on a machine that is doing other work.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velqa;
  int w = 1280, h = 720, frames = 120;
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &w, &h);
  if (argc > 2) frames = std::atoi(argv[2]);
  platform::gpu::HeadlessGl gl(w, h);
  platform::gpu::RenderTarget scene(w, h);
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(rng() % 200);
  glBindTexture(GL_TEXTURE_2D, scene.texture());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  std::printf("renderer: %s, %dx%d, %d frames\n", gl.renderer().c_str(), w, h, frames);
  const struct {
    const char* name;
    visual::ExposureOptions exposure;
  } cases[] = {{"post, exposure and guard", {}},
               {"post alone", {.autoExposure = false, .flashGuard = false}}};
  for (const auto& c : cases) {
    visual::PostFX fx;
    fx.setExposureOptions(c.exposure);
    visual::PostParams p;
    for (int i = 0; i < 5; ++i) fx.render(scene, gl.framebuffer(), w, h, p);
    glFinish();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    for (int i = 0; i < frames; ++i) {
      p.time = i / 60.0;
      p.pulse = (i % 30) / 30.0;
      fx.render(scene, gl.framebuffer(), w, h, p);
    }
    glFinish();
    const double ms = 1000 *
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      frames;
    const double cpuMs = 1000 * (cpuSeconds() - c0) / frames;
    std::printf("%-28s %8.2f ms/frame %8.2f ms CPU/frame\n", c.name, ms, cpuMs);
  }
  return 0;
}

// The reference: frames per second of a peer visualiser library rendering its stock presets
// headless at the same size, fed the same synthetic PCM (a 124 BPM kick, snare and hats
// pattern over a bass line). Built only when the library is installed.
//
// Usage: velqa_bench_reference_fps [WIDTHxHEIGHT] [FRAMES] [PRESETS_DIR]
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <libprojectM/PCM.hpp>
#include <libprojectM/projectM.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 48 kHz stereo groove, the same for both sides of the comparison.
std::vector<float> groovePcm(double t0, int frames) {
  // The samples are interleaved, left then right, so 800 frames need 1600 floats.
  std::vector<float> out(2 * static_cast<size_t>(frames));
  const double beat = 60.0 / 124;
  for (int i = 0; i < frames; ++i) {
    const double t = t0 + i / 48000.0;
    // Phases come from the absolute time, not from the start of the buffer, so calls whose t0
    // advances by exactly the last buffer's length join without a jump.
    const double inBeat = std::fmod(t, beat);
    const int beatIndex = static_cast<int>(t / beat);
    // The sine's argument is zero at each beat, so the kick starts from silence. Its envelope has
    // fallen to about 0.0002 when the next beat comes 0.484 s later, which hides the restart.
    double s = 0.6 * std::exp(-inBeat * 18) *
               std::sin(2 * M_PI * (50 + 80 * std::exp(-inBeat * 30)) * inBeat);
    // Only odd beats, counted from zero, get this layer: a decaying tone of about 4.1 kHz.
    if (beatIndex % 2 == 1) s += 0.3 * std::exp(-inBeat * 25) * std::sin(t * 12345.678 * 2.1);
    const double inEighth = std::fmod(t, beat / 2);
    s += 0.1 * std::exp(-inEighth * 80) * std::sin(t * 2 * M_PI * 9000);
    s += 0.2 * std::sin(2 * M_PI * 55 * t);
    out[2 * i] = static_cast<float>(s);
    out[2 * i + 1] = static_cast<float>(s * 0.9);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int w = 1280, h = 720, frames = 240;
  std::string presets = "/usr/share/projectM/presets/presets_stock";
  // A malformed size keeps the defaults, and a lone "1920" changes the width only.
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &w, &h);
  if (argc > 2) frames = std::atoi(argv[2]);
  if (argc > 3) presets = argv[3];

  // The library draws with desktop OpenGL into the default framebuffer: a pbuffer surface.
  EGLDisplay dpy =
      eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
    std::fprintf(stderr, "no EGL display\n");
    return 1;
  }
  // This must come before eglCreateContext, because EGL's default API is OpenGL ES.
  eglBindAPI(EGL_OPENGL_API);
  const EGLint cfgAttrs[] = {EGL_SURFACE_TYPE,
                             EGL_PBUFFER_BIT,
                             EGL_RENDERABLE_TYPE,
                             EGL_OPENGL_BIT,
                             EGL_RED_SIZE,
                             8,
                             EGL_GREEN_SIZE,
                             8,
                             EGL_BLUE_SIZE,
                             8,
                             EGL_DEPTH_SIZE,
                             24,
                             EGL_NONE};
  EGLConfig cfg;
  EGLint n = 0;
  // eglChooseConfig also succeeds when nothing matches, so the count is tested too.
  if (!eglChooseConfig(dpy, cfgAttrs, &cfg, 1, &n) || n < 1) {
    std::fprintf(stderr, "no pbuffer config\n");
    return 1;
  }
  const EGLint pb[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
  EGLSurface surf = eglCreatePbufferSurface(dpy, cfg, pb);
  const EGLint ctxAttrs[] = {EGL_CONTEXT_MAJOR_VERSION,
                             3,
                             EGL_CONTEXT_MINOR_VERSION,
                             3,
                             EGL_CONTEXT_OPENGL_PROFILE_MASK,
                             EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                             EGL_NONE};
  EGLContext ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, ctxAttrs);
  if (surf == EGL_NO_SURFACE || ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surf, surf, ctx)) {
    std::fprintf(stderr, "no desktop GL context (0x%x)\n", eglGetError());
    return 1;
  }

  projectM::Settings s;
  s.windowWidth = w;
  s.windowHeight = h;
  s.fps = 60;
  s.meshX = 32;
  s.meshY = 24;
  s.textureSize = 1024;
  s.presetURL = presets;
  s.shuffleEnabled = false;
  // With shuffle off, no blend time and the preset lock below, this keeps the library from
  // switching presets in the middle of a sample.
  s.presetDuration = 1000000;
  s.smoothPresetDuration = 0;
  // The constructor makes GL calls, so the context must already be current.
  projectM pm(s);
  pm.setPresetLock(true);
  const unsigned count = pm.getPlaylistSize();
  std::printf("reference: %u presets in %s, %dx%d, %d frames per preset sample\n", count,
              presets.c_str(), w, h, frames);
  if (count == 0) return 1;
  // Sample ten presets spread over the list, like our ten worlds.
  double total = 0;
  int samples = 0;
  double t = 0;
  for (unsigned k = 0; k < 10; ++k) {
    // The product is widened to 64 bits before the division. 95 presets give 0, 9, 19 and so on up
    // to 85; fewer than ten give repeats, so 4 presets give 0, 0, 0, 1, 1, 2, 2, 2, 3, 3.
    const unsigned index = static_cast<unsigned>((static_cast<unsigned long long>(k) * count) / 10);
    pm.selectPreset(index, true);
    for (int i = 0; i < 10; ++i) {
      // 800 samples at 48 kHz last 1/60 s, one frame's worth at the configured 60 fps.
      const auto pcm = groovePcm(t, 800);
      t += 800 / 48000.0;
      pm.pcm()->addPCMfloat_2ch(pcm.data(), 800);
      pm.renderFrame();
    }
    // Drains the warm-up frames' GPU work, which would otherwise be charged to the timed run.
    glFinish();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      // Synthesis is inside the timed loop, so its cost counts in the figure.
      const auto pcm = groovePcm(t, 800);
      t += 800 / 48000.0;
      pm.pcm()->addPCMfloat_2ch(pcm.data(), 800);
      pm.renderFrame();
    }
    glFinish();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-40.40s %10.1f %10.2f\n", pm.getPresetName(index).c_str(), frames / sec,
                1000 * sec / frames);
    std::fflush(stdout);
    total += frames / sec;
    ++samples;
  }
  // This averages the rates, not the times: 100 and 50 fps give 75, though the same frames over
  // their total time would give 66.7.
  std::printf("reference mean fps: %.1f\n", total / samples);
  return 0;
}

// Helpers for the scene renderer's GPU tests: render a scene through the post chain into a
// small target and read pixels back.
#pragma once

#include <string>

#include "gfx/post.h"
#include "gfx/renderer.h"
#include "platform/gpu/png.h"
#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::testing {

// Renders `scene` seen by `camera` into `out` through a chain configured by `setup`.
template <typename Setup>
void renderThroughChain(gfx::Scene& scene, gfx::PerspectiveCamera& camera,
                        platform::gpu::RenderTarget& out, Setup setup) {
  headlessGl();
  gfx::Renderer renderer;
  gfx::PostChain chain(out.width(), out.height());
  setup(chain);
  camera.aspect = static_cast<float>(out.width()) / out.height();
  camera.updateProjectionMatrix();
  chain.render(renderer, scene, camera, out.framebuffer());
  chain.dispose();
  renderer.dispose();
}

// Saves a target as PNG under /tmp for a failing test to show.
inline std::string savePicture(const platform::gpu::RenderTarget& t, const std::string& name) {
  platform::gpu::Image img;
  img.width = t.width();
  img.height = t.height();
  img.rgba.resize(static_cast<size_t>(t.width()) * t.height() * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.framebuffer());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<uint8_t> raw(img.rgba.size());
  glReadPixels(0, 0, t.width(), t.height(), GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  const size_t row = static_cast<size_t>(t.width()) * 4;
  for (int y = 0; y < t.height(); ++y) {
    std::copy(raw.begin() + static_cast<long>((t.height() - 1 - y) * row),
              raw.begin() + static_cast<long>((t.height() - y) * row),
              img.rgba.begin() + static_cast<long>(y * row));
  }
  const std::string path = "/tmp/velqa-gfx-" + name + ".png";
  platform::gpu::writePng(path, img);
  return path;
}

}  // namespace velqa::testing

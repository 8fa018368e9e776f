// Shared by the GPU tests: one headless context per test binary and pixel helpers.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "platform/gpu/headless_gl.h"
#include "platform/gpu/program.h"

namespace velqa::testing {

// The process's GL context, made on first use and kept for the whole test binary.
inline platform::gpu::HeadlessGl& headlessGl() {
  static auto gl = std::make_unique<platform::gpu::HeadlessGl>(64, 64);
  return *gl;
}

// Reads one pixel of a render target; (x, y) with y counted from the top of the picture.
inline std::array<int, 4> pixelAt(const platform::gpu::RenderTarget& t, int x, int y) {
  unsigned char px[4] = {0, 0, 0, 0};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.framebuffer());
  glReadPixels(x, t.height() - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  return {px[0], px[1], px[2], px[3]};
}

// Mean of the RGB channels over a target, 0..255.
inline double meanLevel(const platform::gpu::RenderTarget& t) {
  std::vector<unsigned char> px(static_cast<size_t>(t.width()) * t.height() * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.framebuffer());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, t.width(), t.height(), GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  double sum = 0;
  for (size_t i = 0; i < px.size(); i += 4) sum += px[i] + px[i + 1] + px[i + 2];
  return sum / (3.0 * t.width() * t.height());
}

}  // namespace velqa::testing

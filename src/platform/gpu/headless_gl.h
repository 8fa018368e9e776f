// A GLES 3 context without any window, for `velqa render` and the GPU tests: EGL on Mesa's
// surfaceless platform, rendering into an offscreen framebuffer that is read back as RGBA.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velqa::platform::gpu {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // top row first
};

class HeadlessGl {
 public:
  // Creates the context and an offscreen colour + depth target of the given size and makes it
  // current on the calling thread. Throws std::runtime_error with a readable reason.
  HeadlessGl(int width, int height);
  ~HeadlessGl();
  HeadlessGl(const HeadlessGl&) = delete;
  HeadlessGl& operator=(const HeadlessGl&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Binds the offscreen target (the "default framebuffer" of a headless frame).
  void bindTarget() const;
  unsigned framebuffer() const { return fbo_; }
  // Reads the target back, flipped so the first row is the top of the picture.
  Image readPixels() const;
  std::string renderer() const;

 private:
  struct EglState;
  std::unique_ptr<EglState> egl_;
  int width_ = 0, height_ = 0;
  unsigned fbo_ = 0, colour_ = 0, depth_ = 0;
};

// Reads a framebuffer's colour back as RGBA, first row = top of the picture.
Image readFramebuffer(unsigned framebuffer, int width, int height);

// The first GL error since the last call, as text ("GL_INVALID_ENUM"), or empty.
std::string glErrorText();

}  // namespace velqa::platform::gpu

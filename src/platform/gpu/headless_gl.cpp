/*
 * Creates a GLES context with no window surface, gives it an offscreen framebuffer to draw into,
 * and reads framebuffers back into CPU images. The constructor runs the EGL steps in the order
 * they depend on each other and throws at the first required one that fails; on success the
 * context is current and its target bound, ready for drawing. Drawing, reading and destruction all
 * need this context current on the calling thread.
 */
#include "platform/gpu/headless_gl.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstring>
#include <stdexcept>

#include "platform/gpu/renderer_memory.h"

namespace velqa::platform::gpu {

struct HeadlessGl::EglState {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
};

namespace {

// eglGetError returns the thread's latest EGL status and resets it, so this must run before any
// further EGL call.
std::string eglErrorText(const char* what) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s failed (EGL error 0x%04x)", what, eglGetError());
  return buf;
}

}  // namespace

HeadlessGl::HeadlessGl(int width, int height)
    : egl_(std::make_unique<EglState>()), width_(width), height_(height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    throw std::runtime_error("headless GL: bad target size");
  }
  keepRendererMemory();
  // Without a display server eglGetDisplay fails; Mesa's surfaceless platform needs none.
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    throw std::runtime_error("headless GL: EGL_MESA_platform_surfaceless is not available");
  }
  egl_->display =
      eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (egl_->display == EGL_NO_DISPLAY)
    throw std::runtime_error(eglErrorText("eglGetPlatformDisplay"));
  EGLint major = 0, minor = 0;
  if (!eglInitialize(egl_->display, &major, &minor)) {
    throw std::runtime_error(eglErrorText("eglInitialize"));
  }
  // The bound API decides what kind of context eglCreateContext makes, so ES is chosen before it.
  if (!eglBindAPI(EGL_OPENGL_ES_API)) throw std::runtime_error(eglErrorText("eglBindAPI"));
  const EGLint cfgAttrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE,
                             EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(egl_->display, cfgAttrs, &config, 1, &count) || count < 1) {
    // Surfaceless contexts may also be made without a config.
    config = EGL_NO_CONFIG_KHR;
  }
  const EGLint ctxAttrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
  egl_->context = eglCreateContext(egl_->display, config, EGL_NO_CONTEXT, ctxAttrs);
  if (egl_->context == EGL_NO_CONTEXT) throw std::runtime_error(eglErrorText("eglCreateContext"));
  // Without surfaces there is no default framebuffer to draw to, hence the framebuffer object
  // built below.
  if (!eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_->context)) {
    throw std::runtime_error(eglErrorText("eglMakeCurrent"));
  }

  glGenFramebuffers(1, &fbo_);
  glGenRenderbuffers(1, &colour_);
  glGenRenderbuffers(1, &depth_);
  glBindRenderbuffer(GL_RENDERBUFFER, colour_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glBindRenderbuffer(GL_RENDERBUFFER, depth_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    throw std::runtime_error("headless GL: offscreen target is incomplete");
  }
  glViewport(0, 0, width, height);
}

HeadlessGl::~HeadlessGl() {
  // The GL deletes need the context still current, so they come before it is released and
  // destroyed. The display is terminated last.
  if (egl_->context != EGL_NO_CONTEXT) {
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &colour_);
    glDeleteRenderbuffers(1, &depth_);
    eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(egl_->display, egl_->context);
  }
  if (egl_->display != EGL_NO_DISPLAY) eglTerminate(egl_->display);
}

void HeadlessGl::bindTarget() const {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, width_, height_);
}

Image HeadlessGl::readPixels() const {
  return readFramebuffer(fbo_, width_, height_);
}

// Leaves the framebuffer bound for reading and the pack alignment at 1; callers that depend on
// either must set them again.
Image readFramebuffer(unsigned framebuffer, int width, int height) {
  Image img;
  img.width = width;
  img.height = height;
  const size_t row = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> raw(row * height);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  // Packs rows without padding, as the size of raw assumes: an alignment of 8 set elsewhere would
  // pad a 3-pixel row from 12 to 16 bytes and write past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  img.rgba.resize(raw.size());
  // GL's first row is the bottom of the picture.
  for (int y = 0; y < height; ++y) {
    // With a height of 3, rows 0, 1 and 2 are taken from raw rows 2, 1 and 0.
    std::memcpy(&img.rgba[static_cast<size_t>(y) * row],
                &raw[static_cast<size_t>(height - 1 - y) * row], row);
  }
  return img;
}

std::string HeadlessGl::renderer() const {
  const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // glGetString gives null when it fails, and a std::string must not be built from null.
  return r ? r : "";
}

// Each call takes one recorded error and clears it, so a caller can repeat it until the text is
// empty. Codes not listed give a general text.
std::string glErrorText() {
  switch (glGetError()) {
    case GL_NO_ERROR:
      return "";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default:
      return "GL error";
  }
}

}  // namespace velqa::platform::gpu

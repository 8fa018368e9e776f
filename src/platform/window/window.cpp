/*
 * Sets up SDL and a GLES 3.0 context for one window and turns SDL's event queue into plain
 * WindowEvent values. The constructor does the setup in an order SDL depends on, and the
 * destructor undoes it in reverse. Raw events pass through pollEvents, which shows each to the
 * overlay's observer before translating or dropping it. The static post functions only push events
 * onto the same queue, so what they ask for takes effect at the next poll. The native handles, the
 * overlay's callbacks and the half-collected drop live in the shared Impl.
 */
#include "platform/window/window.h"

#include <SDL2/SDL.h>

#include <functional>
#include <stdexcept>

#include "platform/assets.h"
#include "platform/gpu/renderer_memory.h"
#include "platform/window/window_impl.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace velqa::platform {

namespace {

// The static local registers the type once, on first use, so the posting and polling sides compare
// the same number.
Uint32 activateEventType() {
  static const Uint32 type = SDL_RegisterEvents(1);
  return type;
}

Key keyFromSdl(SDL_Scancode code) {
  switch (code) {
    case SDL_SCANCODE_SPACE:
      return Key::Space;
    case SDL_SCANCODE_D:
      return Key::D;
    case SDL_SCANCODE_F:
      return Key::F;
    case SDL_SCANCODE_T:
      return Key::T;
    case SDL_SCANCODE_F11:
      return Key::F11;
    case SDL_SCANCODE_ESCAPE:
      return Key::Escape;
    case SDL_SCANCODE_LEFT:
      return Key::Left;
    case SDL_SCANCODE_RIGHT:
      return Key::Right;
    case SDL_SCANCODE_UP:
      return Key::Up;
    case SDL_SCANCODE_DOWN:
      return Key::Down;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
      return Key::Enter;
    default:
      return Key::Unknown;
  }
}

std::string sdlError(const char* what) {
  return std::string(what) + ": " + SDL_GetError();
}

// Best effort: a missing or undecodable asset leaves the window without this icon and is not
// reported.
void setIcon(SDL_Window* w, const std::string& assetPath) {
  const auto icon = readAsset(assetPath);
  if (!icon) return;
  int iw = 0, ih = 0, n = 0;
  // The final 4 forces RGBA whatever the PNG holds, which the row pitch below relies on: a
  // 64-pixel-wide icon has rows of 64 * 4 = 256 bytes.
  unsigned char* px = stbi_load_from_memory(icon->bytes.data(),
                                            static_cast<int>(icon->bytes.size()), &iw, &ih, &n, 4);
  if (!px) return;
  // The surface borrows the pixels without copying them, so they must outlive it and are freed
  // last.
  SDL_Surface* s =
      SDL_CreateRGBSurfaceWithFormatFrom(px, iw, ih, 32, iw * 4, SDL_PIXELFORMAT_RGBA32);
  if (s) {
    SDL_SetWindowIcon(w, s);
    SDL_FreeSurface(s);
  }
  stbi_image_free(px);
}

}  // namespace

// A throwing constructor never reaches the destructor, so each failure path below releases by hand
// what was already created.
Window::Window(const WindowConfig& config) : impl_(std::make_unique<Impl>()), label_(config.label) {
  SDL_SetHint(SDL_HINT_VIDEO_HIGHDPI_DISABLED, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    throw std::runtime_error(sdlError("no display found"));
  }
  // SDL falls back to drivers that show nothing; a window there would be invisible, so they
  // count as "no display" unless the user asked for one by name.
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  const std::string d = driver ? driver : "";
  // With "dummy" chosen by SDL itself this throws; with SDL_VIDEODRIVER=dummy the names match and
  // the window opens.
  if ((d == "offscreen" || d == "dummy" || d == "evdev") && !(asked && d == asked)) {
    SDL_Quit();
    throw std::runtime_error("no display found (set DISPLAY or WAYLAND_DISPLAY)");
  }
  activateEventType();
  // SDL reads these attributes when it creates the window and the context, so they must be set
  // before both.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN;
  if (config.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (config.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  impl_->window = SDL_CreateWindow(config.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                   SDL_WINDOWPOS_CENTERED, config.width, config.height, flags);
  if (!impl_->window) {
    // The message is copied before the clean-up, which could otherwise change SDL's error text.
    const std::string err = sdlError("cannot create the window");
    SDL_Quit();
    throw std::runtime_error(err);
  }
  SDL_SetWindowMinimumSize(impl_->window, config.minWidth, config.minHeight);
  setIcon(impl_->window, config.iconAsset);
  gpu::keepRendererMemory();
  impl_->context = SDL_GL_CreateContext(impl_->window);
  if (!impl_->context) {
    const std::string err = sdlError("cannot create an OpenGL ES 3.0 context");
    SDL_DestroyWindow(impl_->window);
    SDL_Quit();
    throw std::runtime_error(err);
  }
  SDL_GL_MakeCurrent(impl_->window, impl_->context);
  // The swap interval applies to the current context, hence after SDL_GL_MakeCurrent; zero means
  // SDL accepted it.
  vsync_ = SDL_GL_SetSwapInterval(1) == 0;
  SDL_RaiseWindow(impl_->window);
}

// The context goes before its window, and SDL itself last. A UiOverlay must be destroyed earlier
// still, because its destructor writes to impl_.
Window::~Window() {
  if (impl_->context) SDL_GL_DeleteContext(impl_->context);
  if (impl_->window) SDL_DestroyWindow(impl_->window);
  SDL_Quit();
}

std::vector<WindowEvent> Window::pollEvents() {
  std::vector<WindowEvent> out;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (impl_->observer) impl_->observer(e);
    WindowEvent ev;
    if (e.type == SDL_DROPBEGIN) {
      impl_->dropping.clear();
      continue;
    } else if (e.type == SDL_DROPFILE) {
      // SDL hands over ownership of the string, so it is copied and then released with SDL_free.
      if (e.drop.file) impl_->dropping.emplace_back(e.drop.file);
      SDL_free(e.drop.file);
      continue;
    } else if (e.type == SDL_DROPTEXT) {
      SDL_free(e.drop.file);
      continue;
    } else if (e.type == SDL_DROPCOMPLETE) {
      // A drop that carried only text collected no files and produces no event.
      if (impl_->dropping.empty()) continue;
      ev.kind = WindowEventKind::Drop;
      ev.paths = std::move(impl_->dropping);
      impl_->dropping.clear();
    } else if (e.type == SDL_QUIT) {
      ev.kind = WindowEventKind::Quit;
    } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
      ev.kind = WindowEventKind::Quit;
    } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
      // SIZE_CHANGED also fires for sizes set by the program, such as through setSize, where SDL's
      // RESIZED does not. The sizes are in logical pixels.
      ev.kind = WindowEventKind::Resized;
      ev.width = e.window.data1;
      ev.height = e.window.data2;
    } else if (e.type == SDL_WINDOWEVENT && (e.window.event == SDL_WINDOWEVENT_HIDDEN ||
                                             e.window.event == SDL_WINDOWEVENT_MINIMIZED)) {
      ev.kind = WindowEventKind::Hidden;
    } else if (e.type == SDL_WINDOWEVENT && (e.window.event == SDL_WINDOWEVENT_SHOWN ||
                                             e.window.event == SDL_WINDOWEVENT_RESTORED ||
                                             e.window.event == SDL_WINDOWEVENT_MAXIMIZED)) {
      ev.kind = WindowEventKind::Shown;
    } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
      ev.kind = WindowEventKind::FocusLost;
    } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
      ev.kind = WindowEventKind::FocusGained;
    } else if (e.type == SDL_KEYDOWN) {
      ev.kind = WindowEventKind::Key;
      ev.key = keyFromSdl(e.key.keysym.scancode);
      // ImGui refreshes its keyboard capture flag in NewFrame, so this part of the answer dates
      // from the overlay's last frame. Without an overlay it is false.
      ev.widgetFocused = impl_->overlayHasKeyboard && impl_->overlayHasKeyboard();
      ev.ctrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
      ev.alt = (e.key.keysym.mod & KMOD_ALT) != 0;
      ev.shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
    } else if (e.type == activateEventType()) {
      ev.kind = WindowEventKind::Activate;
    } else {
      // Everything else, such as mouse motion and key releases, reaches only the observer.
      continue;
    }
    out.push_back(ev);
  }
  return out;
}

void Window::swap() {
  SDL_GL_SwapWindow(impl_->window);
}

void Window::raise() {
  const Uint32 flags = SDL_GetWindowFlags(impl_->window);
  if (flags & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(impl_->window);
  SDL_ShowWindow(impl_->window);
  SDL_RaiseWindow(impl_->window);
  SDL_SetWindowInputFocus(impl_->window);
}

void Window::setFullscreen(bool on) {
  SDL_SetWindowFullscreen(impl_->window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

bool Window::isFullscreen() const {
  // SDL's desktop flag includes the plain full-screen bit, so this non-zero test accepts either
  // kind.
  return (SDL_GetWindowFlags(impl_->window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
}

void Window::logicalSize(int* w, int* h) const {
  SDL_GetWindowSize(impl_->window, w, h);
}
void Window::drawableSize(int* w, int* h) const {
  SDL_GL_GetDrawableSize(impl_->window, w, h);
}
void Window::minimumSize(int* w, int* h) const {
  SDL_GetWindowMinimumSize(impl_->window, w, h);
}
void Window::setSize(int w, int h) {
  SDL_SetWindowSize(impl_->window, w, h);
}

// Taken from the widths alone: 2560 drawable over 1280 logical pixels gives 2.0. A zero logical
// width gives 1.0 instead of a division by zero.
double Window::pixelRatio() const {
  int lw = 0, lh = 0, dw = 0, dh = 0;
  logicalSize(&lw, &lh);
  drawableSize(&dw, &dh);
  return lw > 0 ? static_cast<double>(dw) / lw : 1.0;
}

double Window::refreshRate() const {
  SDL_DisplayMode mode;
  const int display = SDL_GetWindowDisplayIndex(impl_->window);
  // SDL reports a rate of 0 when the display does not state one, so that case falls back like a
  // failed query.
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
    return mode.refresh_rate;
  }
  return 60;
}

void Window::postActivate() {
  SDL_Event e{};
  e.type = activateEventType();
  SDL_PushEvent(&e);  // thread-safe in SDL2
}

void Window::postQuit() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

// Two paths queue begin, file, file, complete, which pollEvents gathers into one Drop event with
// both paths in order. An empty list produces no Drop event.
void Window::postDrop(const std::vector<std::string>& paths) {
  SDL_Event begin{};
  begin.type = SDL_DROPBEGIN;
  SDL_PushEvent(&begin);
  for (const std::string& p : paths) {
    SDL_Event e{};
    e.type = SDL_DROPFILE;
    e.drop.file = SDL_strdup(p.c_str());  // freed by pollEvents, as SDL's own drops are
    SDL_PushEvent(&e);
  }
  SDL_Event done{};
  done.type = SDL_DROPCOMPLETE;
  SDL_PushEvent(&done);
}

}  // namespace velqa::platform

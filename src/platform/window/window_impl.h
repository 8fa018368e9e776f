// The window's native parts, shared by the window and its widget overlay only.
#pragma once

#include <SDL2/SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/window/window.h"

namespace velqa::platform {

struct Window::Impl {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  // The overlay's view of every event, and whether it holds the keyboard or the pointer.
  std::function<void(const SDL_Event&)> observer;
  std::function<bool()> overlayHasKeyboard;
  std::vector<std::string> dropping;  // files of a drop that has not completed yet
};

}  // namespace velqa::platform

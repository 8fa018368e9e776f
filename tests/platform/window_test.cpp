#include "platform/window/window.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace velqa::platform {
namespace {

TEST(Window, OpensAtItsSizeAndStopsShrinkingAtTheMinimum) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  Window window(WindowConfig{});
  int w = 0, h = 0;
  window.logicalSize(&w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
  window.minimumSize(&w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 400);
  window.setSize(300, 200);
  window.pollEvents();
  window.logicalSize(&w, &h);
  EXPECT_GE(w, 640);
  EXPECT_GE(h, 400);
  EXPECT_GT(window.refreshRate(), 0);
  EXPECT_GE(window.pixelRatio(), 1.0);
  EXPECT_EQ(window.label(), "main");
}

// Key presses reach the program as our own Key values, whatever SDL calls them.
TEST(Window, KeyEventsCarryTheKeysTheProgramActsOn) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  Window window(WindowConfig{});
  window.pollEvents();
  const struct {
    const char* name;
    SDL_Keycode sym;
    Uint16 mod;
    Key key;
  } cases[] = {
      {"space", SDLK_SPACE, KMOD_NONE, Key::Space},    {"f", SDLK_f, KMOD_NONE, Key::F},
      {"shift+f", SDLK_f, KMOD_LSHIFT, Key::F},        {"F11", SDLK_F11, KMOD_NONE, Key::F11},
      {"escape", SDLK_ESCAPE, KMOD_NONE, Key::Escape}, {"a", SDLK_a, KMOD_NONE, Key::Unknown},
      {"F10", SDLK_F10, KMOD_NONE, Key::Unknown}};
  for (const auto& c : cases) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = c.sym;
    e.key.keysym.mod = c.mod;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << c.name;
    int keys = 0;
    for (const WindowEvent& ev : window.pollEvents()) {
      if (ev.kind != WindowEventKind::Key) continue;
      ++keys;
      EXPECT_EQ(ev.key, c.key) << c.name;
      EXPECT_EQ(ev.shift, (c.mod & KMOD_SHIFT) != 0) << c.name;
    }
    EXPECT_EQ(keys, 1) << c.name;
  }
}

}  // namespace
}  // namespace velqa::platform

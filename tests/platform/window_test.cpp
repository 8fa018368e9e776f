/*
 * Opens real windows and checks their sizes and how SDL's events are translated into the program's
 * own. The event tests first drain what opening the window caused, then push one made-up SDL event
 * at a time and look at what pollEvents() returns for it. They need a display and are skipped
 * without one.
 */
#include "platform/window/window.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace velqa::platform {
namespace {

TEST(Window, OpensAtItsSizeAndStopsShrinkingAtTheMinimum) {
  // Either variable will do: DISPLAY names an X11 display, WAYLAND_DISPLAY a Wayland one.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  Window window(WindowConfig{});
  int w = 0, h = 0;
  window.logicalSize(&w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
  window.minimumSize(&w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 400);
  // Both sides are below the minimum of 640 by 400, so the window has to stop at the minimum.
  window.setSize(300, 200);
  // Resizing goes through the window system, so events are handled once before the size is read
  // again.
  window.pollEvents();
  window.logicalSize(&w, &h);
  // At least and not exactly the minimum, because a window manager may choose a larger size.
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
  // Keys are matched by their place on the keyboard (the scancode), whatever the layout.
  const struct {
    // Printed when a check fails, to tell which row it was.
    const char* name;
    SDL_Scancode code;
    // Left and right modifiers count alike: "ctrl+alt+d" uses the left Ctrl and the right Alt, and
    // both flags are expected.
    Uint16 mod;
    Key key;
  } cases[] = {{"space", SDL_SCANCODE_SPACE, KMOD_NONE, Key::Space},
               {"f", SDL_SCANCODE_F, KMOD_NONE, Key::F},
               {"shift+f", SDL_SCANCODE_F, KMOD_LSHIFT, Key::F},
               {"ctrl+alt+t", SDL_SCANCODE_T, KMOD_LCTRL | KMOD_LALT, Key::T},
               {"ctrl+alt+d", SDL_SCANCODE_D, KMOD_LCTRL | KMOD_RALT, Key::D},
               {"F11", SDL_SCANCODE_F11, KMOD_NONE, Key::F11},
               {"escape", SDL_SCANCODE_ESCAPE, KMOD_NONE, Key::Escape},
               {"a", SDL_SCANCODE_A, KMOD_NONE, Key::Unknown},
               {"F10", SDL_SCANCODE_F10, KMOD_NONE, Key::Unknown}};
  for (const auto& c : cases) {
    // Zeroed, so the fields not set below, such as the repeat flag, hold no chance values.
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.scancode = c.code;
    e.key.keysym.sym = SDL_GetKeyFromScancode(c.code);
    e.key.keysym.mod = c.mod;
    // SDL returns 1 when the event was queued, 0 when a filter dropped it and a negative number on
    // error.
    ASSERT_EQ(SDL_PushEvent(&e), 1) << c.name;
    int keys = 0;
    for (const WindowEvent& ev : window.pollEvents()) {
      // The live window may bring events of its own at any moment, so only keys are counted.
      if (ev.kind != WindowEventKind::Key) continue;
      ++keys;
      EXPECT_EQ(ev.key, c.key) << c.name;
      // KMOD_SHIFT, KMOD_CTRL and KMOD_ALT each cover the left and the right key, so a non-zero
      // overlap means held.
      EXPECT_EQ(ev.shift, (c.mod & KMOD_SHIFT) != 0) << c.name;
      EXPECT_EQ(ev.ctrl, (c.mod & KMOD_CTRL) != 0) << c.name;
      EXPECT_EQ(ev.alt, (c.mod & KMOD_ALT) != 0) << c.name;
    }
    // Holds for Key::Unknown as well: a key without a meaning still arrives, once, and is not
    // dropped.
    EXPECT_EQ(keys, 1) << c.name;
  }
}

// Hiding, minimising, restoring and the keyboard focus reach the program as their own kinds
// (the TV receiver goes silent behind a launcher on them).
TEST(Window, VisibilityAndFocusEvents) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  Window window(WindowConfig{});
  // Opening a window causes shown and focus events of its own. Left in the queue, they would break
  // the exact counts below.
  window.pollEvents();
  const struct {
    const char* name;
    Uint8 event;
    // Other marks a row that must produce no event at all, not one of kind Other.
    WindowEventKind kind;
  } cases[] = {{"hidden", SDL_WINDOWEVENT_HIDDEN, WindowEventKind::Hidden},
               {"minimised", SDL_WINDOWEVENT_MINIMIZED, WindowEventKind::Hidden},
               {"shown", SDL_WINDOWEVENT_SHOWN, WindowEventKind::Shown},
               {"restored", SDL_WINDOWEVENT_RESTORED, WindowEventKind::Shown},
               {"focus lost", SDL_WINDOWEVENT_FOCUS_LOST, WindowEventKind::FocusLost},
               {"focus gained", SDL_WINDOWEVENT_FOCUS_GAINED, WindowEventKind::FocusGained},
               {"moved", SDL_WINDOWEVENT_MOVED, WindowEventKind::Other}};
  for (const auto& c : cases) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = c.event;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << c.name;
    std::vector<WindowEventKind> kinds;
    for (const WindowEvent& ev : window.pollEvents()) kinds.push_back(ev.kind);
    if (c.kind == WindowEventKind::Other) {
      EXPECT_TRUE(kinds.empty()) << c.name;
    } else {
      // Nothing is filtered here, so one SDL event must give exactly one event of the program's.
      ASSERT_EQ(kinds.size(), 1u) << c.name;
      EXPECT_EQ(kinds[0], c.kind) << c.name;
    }
  }
}

}  // namespace
}  // namespace velqa::platform

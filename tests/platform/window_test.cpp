#include "platform/window/window.h"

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

}  // namespace
}  // namespace velqa::platform

/*
 * Draws into an offscreen GL target, reads the pixels back and writes them as PNG, using stb_image
 * as an independent decoder. A HeadlessGl must exist before GL is called, and bindTarget() comes
 * before the clears so that they land in the image readPixels() returns.
 */
#include "platform/gpu/headless_gl.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/gpu/png.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace velqa::platform::gpu {
namespace {

TEST(HeadlessGl, ClearsAndReadsBackTopRowFirst) {
  HeadlessGl gl(64, 36);
  EXPECT_FALSE(gl.renderer().empty());
  gl.bindTarget();
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Paint the upper half red: GL's y axis points up.
  glEnable(GL_SCISSOR_TEST);
  // Covers GL rows 18 to 35. With the top row first in the image, these become image rows 0 to 17.
  glScissor(0, 18, 64, 18);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  EXPECT_EQ(glErrorText(), "");

  const Image img = gl.readPixels();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 36);
  ASSERT_EQ(img.rgba.size(), 64u * 36 * 4);
  // Four bytes per pixel, rows without padding: px(10, 2) starts at byte (2 * 64 + 10) * 4 = 552.
  const auto px = [&](int x, int y) { return &img.rgba[(static_cast<size_t>(y) * 64 + x) * 4]; };
  EXPECT_EQ(px(10, 2)[0], 255);  // top row: red
  EXPECT_EQ(px(10, 2)[2], 0);
  EXPECT_EQ(px(10, 33)[0], 0);  // bottom row: blue
  EXPECT_EQ(px(10, 33)[2], 255);
}

TEST(HeadlessGl, PngRoundTrip) {
  HeadlessGl gl(32, 16);
  gl.bindTarget();
  glClearColor(0.2f, 0.4f, 0.6f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  const Image img = gl.readPixels();
  const auto path =
      std::filesystem::temp_directory_path() / ("velqa-png-" + std::to_string(getpid()) + ".png");
  std::string err;
  ASSERT_TRUE(writePng(path.string(), img, &err)) << err;
  int w = 0, h = 0, n = 0;
  // The final 4 forces RGBA output, so the buffer compares byte for byte with img.rgba.
  unsigned char* back = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 16);
  EXPECT_TRUE(std::equal(img.rgba.begin(), img.rgba.end(), back));
  // Green 0.4 * 255 = 102, give or take one for rounding.
  EXPECT_NEAR(back[1], 102, 1);
  stbi_image_free(back);
  std::filesystem::remove(path);
}

TEST(HeadlessGl, ReportsUnwritableFilesAndBadSizes) {
  Image img{2, 2, std::vector<uint8_t>(16, 0)};
  std::string err;
  EXPECT_FALSE(writePng("/nonexistent-dir/x.png", img, &err));
  EXPECT_FALSE(err.empty());
  // A 2x2 RGBA image needs 16 bytes, so 3 must be refused.
  Image bad{2, 2, std::vector<uint8_t>(3, 0)};
  EXPECT_FALSE(writePng("/tmp/never.png", bad, &err));
  EXPECT_THROW(HeadlessGl(0, 10), std::runtime_error);
}

}  // namespace
}  // namespace velqa::platform::gpu

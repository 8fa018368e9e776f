// Build-time tool: paints the application icon (a glowing ring with a beat pulse inside) and
// writes it as PNG files of the requested sizes into a folder.
//
// Usage: velqa_make_icon OUTDIR SIZE [SIZE...]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

// Computes each icon pixel directly from its distance and angle to the centre, with no shapes
// drawn. The angle picks a hue that hsl turns into RGB, the distance sets glow and opacity, and
// main repeats this at every requested size.
void hsl(double h, double s, double l, double rgb[3]) {
  const auto f = [&](double n) {
    const double k = std::fmod(n + h / 30.0, 12.0);
    const double a = s * std::fmin(l, 1 - l);
    return l - a * std::fmax(-1.0, std::fmin(std::fmin(k - 3, 9 - k), 1.0));
  };
  rgb[0] = f(0);
  rgb[1] = f(8);
  rgb[2] = f(4);
}

std::vector<unsigned char> paint(int n) {
  std::vector<unsigned char> px(static_cast<size_t>(n) * n * 4);
  // Half of n - 1 puts the outermost pixels at exactly -1 and 1, so the picture is symmetric at
  // even and odd sizes.
  const double c = (n - 1) / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double dx = (x - c) / c, dy = (y - c) / c;
      const double r = std::sqrt(dx * dx + dy * dy);
      const double ang = std::atan2(dy, dx);
      double col[3];
      // The hue swings between 225 and 345 degrees; y grows downward, so 225 is at the top.
      hsl(std::fmod(285 + 60 * std::sin(ang) + 360, 360), 0.88, 0.6, col);
      const double ring = std::exp(-std::pow((r - 0.72) / 0.09, 2));
      const double core = std::exp(-std::pow(r / 0.28, 2));
      // The disc inside 0.95 is at least 0.9 opaque. Beyond it only the ring's tail is left, about
      // 0.0015 at the edge, so the corners are transparent.
      const double a = std::fmin(1.0, ring + core * 0.9 + (r < 0.95 ? 0.9 : 0.0));
      const double glow = std::fmin(1.0, ring + core);
      unsigned char* p = &px[(static_cast<size_t>(y) * n + x) * 4];
      for (int k = 0; k < 3; ++k) {
        const double bg = (k == 2 ? 22 : k == 1 ? 8 : 10) / 255.0;
        p[k] = static_cast<unsigned char>(std::lround(255 * (bg + (col[k] - bg) * glow)));
      }
      p[3] = static_cast<unsigned char>(std::lround(255 * a));
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velqa_make_icon OUTDIR SIZE [SIZE...]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    // Text that is not a number becomes 0 and is refused here; sizes listed before it have already
    // been written.
    if (n < 8 || n > 1024) return 2;
    const auto px = paint(n);
    const std::string path = std::string(argv[1]) + "/velqa-" + std::to_string(n) + ".png";
    if (!stbi_write_png(path.c_str(), n, n, 4, px.data(), n * 4)) return 1;
  }
  return 0;
}

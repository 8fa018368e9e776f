// Build-time tool: paints the pictures the worlds load from the asset bundle, so that none is
// downloaded or stored as a binary in the repository.
//
// Usage: velqa_paint_scenes OUT_DIR
//
// Writes under OUT_DIR:
//  - scenes/mushroom-forest.webp and scenes/mushroom-forest-depth.png: a painted forest at
//    dusk with glowing mushrooms, 1024 x 1024, and its depth map (bright = near);
//  - env/farm_field_puresky_1k.hdr: a clear midday sky over open land as an equirectangular
//    Radiance picture (2:1, linear light, the sun far brighter than 1);
//  - env/wildflower_field.jpg: an equirectangular panorama of a flower meadow under a summer
//    sky.
// Every picture is drawn from a fixed seed, so builds repeat exactly.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rgb {
  float r = 0, g = 0, b = 0;
};
Rgb hex(uint32_t v) {
  return {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f};
}
Rgb mix(const Rgb& a, const Rgb& b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb scale(const Rgb& a, float s) {
  return {a.r * s, a.g * s, a.b * s};
}
float smooth(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// A small fixed generator (xorshift), so every build paints the same pictures.
class Random {
 public:
  explicit Random(uint32_t seed) : s_(seed ? seed : 1) {}
  float operator()() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return (s_ & 0xFFFFFF) / float(0x1000000);
  }

 private:
  uint32_t s_;
};

// Smoothed value noise on a lattice, for brush texture and clouds.
float hash2(int x, int y, int seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
               static_cast<uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return ((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}
float noise(float x, float y, int seed) {
  const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
  const float fx = x - xi, fy = y - yi;
  const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const float a = hash2(xi, yi, seed), b = hash2(xi + 1, yi, seed);
  const float c = hash2(xi, yi + 1, seed), d = hash2(xi + 1, yi + 1, seed);
  return a + (b - a) * sx + (c - a) * sy + (a - b - c + d) * sx * sy;
}
float fbm(float x, float y, int seed, int octaves = 5) {
  float sum = 0, amp = 0.5f;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * noise(x, y, seed + o * 17);
    x *= 2.03f;
    y *= 2.03f;
    amp *= 0.5f;
  }
  return sum;
}

// A picture with a depth per pixel; shapes are laid from far to near.
struct Canvas {
  int w, h;
  std::vector<Rgb> px;
  std::vector<float> depth;
  Canvas(int width, int height)
      : w(width), h(height), px(size_t(width) * height), depth(px.size()) {}
  Rgb& at(int x, int y) { return px[size_t(y) * w + x]; }
  // Lays `c` over a pixel with coverage a; the depth follows where the shape is mostly there.
  void lay(int x, int y, const Rgb& c, float a, float d) {
    if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
    Rgb& p = at(x, y);
    p = mix(p, c, std::min(1.0f, a));
    if (a > 0.5f) depth[size_t(y) * w + x] = d;
  }
  // Adds light (no depth).
  void light(int x, int y, const Rgb& c, float a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
    Rgb& p = at(x, y);
    p = {p.r + c.r * a, p.g + c.g * a, p.b + c.b * a};
  }
};

// An ellipse with a soft rim, shaded from `top` to `bottom` colour; `upperHalf` keeps only the
// part above the centre (mushroom caps).
void ellipse(Canvas& cv, float cx, float cy, float rx, float ry, const Rgb& top, const Rgb& bottom,
             float d, bool upperHalf = false, float soft = 2) {
  const int x0 = int(cx - rx - soft), x1 = int(cx + rx + soft);
  const int y0 = int(cy - ry - soft), y1 = upperHalf ? int(cy + soft) : int(cy + ry + soft);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const float dx = (x - cx) / rx, dy = (y - cy) / ry;
      const float q = std::sqrt(dx * dx + dy * dy);
      float a = std::clamp((1 - q) * std::min(rx, ry) / soft, 0.0f, 1.0f);
      if (upperHalf) a *= std::clamp((cy - y) / soft + 0.5f, 0.0f, 1.0f);
      const float t = std::clamp((y - (cy - ry)) / (2 * ry), 0.0f, 1.0f);
      cv.lay(x, y, mix(top, bottom, t), a, d);
    }
  }
}

// A radial glow of light.
void glow(Canvas& cv, float cx, float cy, float r, const Rgb& c, float strength) {
  for (int y = int(cy - r); y <= int(cy + r); ++y) {
    for (int x = int(cx - r); x <= int(cx + r); ++x) {
      const float q = std::hypot(x - cx, y - cy) / r;
      if (q < 1) cv.light(x, y, c, strength * (1 - q) * (1 - q));
    }
  }
}

// A trunk from the ground up, tapering, wobbling a little; its left side catches the light.
void trunk(Canvas& cv, Random& r, float x, float base, float top, float width, const Rgb& c,
           const Rgb& lit, float d) {
  const float phase = r() * 6.28f, bend = (r() - 0.5f) * 0.12f * width;
  for (int y = int(top); y <= int(base); ++y) {
    const float u = (base - y) / std::max(1.0f, base - top);  // 0 at the ground
    const float half = width * (0.5f - 0.18f * u) * (1 + 0.5f * smooth(0.12f, 0.0f, u));
    const float cx = x + bend * u * u * 40 / width + 3 * std::sin(u * 5 + phase);
    for (int xx = int(cx - half - 2); xx <= int(cx + half + 2); ++xx) {
      const float s = (xx - cx) / half;
      const float a = std::clamp((1 - std::abs(s)) * half / 1.5f, 0.0f, 1.0f);
      const float bark = 0.85f + 0.3f * noise(xx * 0.15f, y * 0.02f, 5);
      cv.lay(xx, y, scale(mix(lit, c, smooth(-0.9f, 0.2f, s)), bark), a, d);
    }
  }
}

// A mushroom: stem, cap with spots, and a glow around the cap.
void mushroom(Canvas& cv, Random& r, float x, float ground, float size, const Rgb& cap,
              const Rgb& glowColour, float d, float glowStrength) {
  const float stemH = size * (1.1f + 0.4f * r()), stemW = size * 0.28f;
  const Rgb stemTop = hex(0xE8DCC0), stemBottom = hex(0x9A8A70);
  for (int y = int(ground - stemH); y <= int(ground); ++y) {
    const float u = (ground - y) / stemH;
    const float half = stemW * (0.5f + 0.15f * (1 - u));
    const float cx = x + std::sin(u * 2.2f) * size * 0.08f;
    for (int xx = int(cx - half - 1); xx <= int(cx + half + 1); ++xx) {
      const float s = (xx - cx) / half;
      const float a = std::clamp((1 - std::abs(s)) * half / 1.2f, 0.0f, 1.0f);
      cv.lay(xx, y, scale(mix(stemBottom, stemTop, u), 0.75f + 0.25f * (1 - s)), a, d);
    }
  }
  const float capY = ground - stemH, capR = size * (0.9f + 0.3f * r());
  // Gills: a warm glowing band under the cap.
  ellipse(cv, x, capY + capR * 0.05f, capR * 0.95f, capR * 0.18f, mix(glowColour, cap, 0.3f),
          scale(glowColour, 0.8f), d, false, 1.5f);
  ellipse(cv, x, capY, capR, capR * 0.62f, mix(cap, hex(0xFFFFFF), 0.25f), scale(cap, 0.7f), d,
          true);
  const int spots = 3 + int(r() * 5);
  for (int k = 0; k < spots; ++k) {
    const float a = 3.3f + r() * 2.8f, q = 0.25f + 0.55f * r();
    const float sx = x + std::cos(a) * capR * q, sy = capY + std::sin(a) * capR * 0.55f * q;
    ellipse(cv, sx, sy, capR * 0.09f, capR * 0.06f, hex(0xFFF4E0), hex(0xEADCC8), d + 0.01f);
  }
  glow(cv, x, capY, capR * 3.2f, glowColour, glowStrength);
  glow(cv, x, ground, capR * 2.2f, glowColour, glowStrength * 0.5f);
}

void paintForest(const fs::path& out) {
  constexpr int N = 1024;
  Canvas cv(N, N);
  Random r(20260715);
  // Composed for the middle band: a wide screen shows rows 225..800 of the square.
  const float horizon = 500;
  // Sky: deep violet above, a teal glow low behind the trees.
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const float t = std::clamp(y / horizon, 0.0f, 1.0f);
      Rgb c = mix(hex(0x1A1440), hex(0x3C7C88), t * t);
      const float haze = fbm(x * 0.004f, y * 0.008f, 3);
      c = mix(c, hex(0x6A5A9A), 0.25f * haze * (1 - t));
      cv.at(x, y) = c;
      cv.depth[size_t(y) * N + x] = 0;
    }
  }
  glow(cv, 560, 360, 420, hex(0x7FD8D0), 0.55f);
  glow(cv, 560, 380, 160, hex(0xE8F4D8), 0.45f);
  // Ground: from the far floor at the horizon to the mossy near floor.
  for (int y = int(horizon) - 40; y < N; ++y) {
    const float u = std::clamp((y - horizon + 40) / (N - horizon + 40), 0.0f, 1.0f);
    for (int x = 0; x < N; ++x) {
      const float moss = fbm(x * 0.01f, y * 0.03f, 9);
      Rgb c = mix(hex(0x2A4A50), hex(0x12261A), u);
      c = mix(c, hex(0x2F5A2A), 0.45f * moss * u);
      const float a = std::clamp((y - horizon + 40) / 30.0f, 0.0f, 1.0f);
      cv.lay(x, y, c, a, 0.22f + 0.76f * u);
    }
  }
  // Far trees, hazy and blue.
  for (int k = 0; k < 26; ++k) {
    const float x = r() * N, w = 10 + r() * 14;
    trunk(cv, r, x, horizon + 10, -20, w, hex(0x2C4856), hex(0x4A7480), 0.16f);
  }
  for (int k = 0; k < 18; ++k)
    ellipse(cv, r() * N, 60 + r() * 180, 90 + r() * 80, 50 + r() * 40, hex(0x1E3440), hex(0x22404A),
            0.14f, false, 30);
  // Mid trees with a little light on them.
  for (int k = 0; k < 9; ++k) {
    const float x = 120 + k * 100 + (r() - 0.5f) * 60, w = 26 + r() * 22;
    trunk(cv, r, x, horizon + 60 + r() * 40, -20, w, hex(0x16202A), hex(0x3A5A60), 0.38f);
  }
  // Mid mushrooms in clusters on the floor.
  const Rgb caps[] = {hex(0x38E0D0), hex(0xFF9A3C), hex(0xE05AC8), hex(0x7CF07C)};
  for (int k = 0; k < 14; ++k) {
    const float ground = horizon + 50 + r() * 110, x = r() * N;
    const Rgb cap = caps[k % 4];
    const float d = 0.3f + 0.76f * (ground - horizon + 40) / (N - horizon + 40);
    for (int j = 0; j < 3; ++j)
      mushroom(cv, r, x + (r() - 0.5f) * 50, ground + r() * 10, 9 + r() * 10, cap, cap, d, 0.18f);
  }
  // Near trunks framing the view.
  trunk(cv, r, 70, N + 20, -30, 150, hex(0x0C1210), hex(0x2A3A34), 0.86f);
  trunk(cv, r, 975, N + 20, -30, 120, hex(0x0C1210), hex(0x2A3A34), 0.84f);
  // Hero mushrooms in the foreground.
  mushroom(cv, r, 330, 775, 78, hex(0xE8502C), hex(0xFFB060), 0.9f, 0.32f);
  mushroom(cv, r, 465, 735, 46, hex(0xF07A30), hex(0xFFC070), 0.82f, 0.25f);
  mushroom(cv, r, 705, 790, 64, hex(0x2CC8C0), hex(0x80FFF0), 0.92f, 0.2f);
  mushroom(cv, r, 810, 745, 34, hex(0x30D0C8), hex(0x80FFF0), 0.8f, 0.16f);
  // Ferns and grass blades at the bottom edge.
  for (int k = 0; k < 260; ++k) {
    const float x = r() * N, base = (k % 2 ? N : 820) - r() * 80, len = 30 + r() * 70,
                lean = (r() - 0.5f) * 0.9f;
    for (float s = 0; s < 1; s += 0.02f) {
      const float px = x + lean * len * s * s, py = base - len * s;
      ellipse(cv, px, py, 2.2f * (1 - s) + 0.6f, 2.2f * (1 - s) + 0.6f, hex(0x1E4A22),
              hex(0x163A1A), 0.95f, false, 1);
    }
  }
  // Floating motes.
  for (int k = 0; k < 90; ++k) glow(cv, r() * N, 250 + r() * 700, 3 + r() * 5, hex(0xC8FFE8), 0.8f);

  // Brush texture: the paint varies along short strokes.
  std::vector<uint8_t> rgb(size_t(N) * N * 3), dep(size_t(N) * N);
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const float stroke = 0.94f + 0.12f * noise((x + y) * 0.05f, (x - y) * 0.012f, 41);
      const Rgb c = scale(cv.at(x, y), stroke);
      uint8_t* o = &rgb[(size_t(y) * N + x) * 3];
      o[0] = uint8_t(std::clamp(c.r, 0.0f, 1.0f) * 255 + 0.5f);
      o[1] = uint8_t(std::clamp(c.g, 0.0f, 1.0f) * 255 + 0.5f);
      o[2] = uint8_t(std::clamp(c.b, 0.0f, 1.0f) * 255 + 0.5f);
    }
  }
  // The depth map is softened so the relief has no steps at the edges of shapes.
  std::vector<float> tmp(cv.depth.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = 0; y < N; ++y) {
      for (int x = 0; x < N; ++x) {
        float s = 0;
        int n = 0;
        for (int k = -4; k <= 4; ++k) {
          const int xx = pass == 0 ? std::clamp(x + k, 0, N - 1) : x;
          const int yy = pass == 1 ? std::clamp(y + k, 0, N - 1) : y;
          s += cv.depth[size_t(yy) * N + xx];
          ++n;
        }
        tmp[size_t(y) * N + x] = s / n;
      }
    }
    cv.depth.swap(tmp);
  }
  for (size_t i = 0; i < dep.size(); ++i)
    dep[i] = uint8_t(std::clamp(cv.depth[i], 0.0f, 1.0f) * 255 + 0.5f);
  uint8_t* webp = nullptr;
  const size_t size = WebPEncodeRGB(rgb.data(), N, N, N * 3, 88, &webp);
  std::ofstream(out / "mushroom-forest.webp", std::ios::binary)
      .write(reinterpret_cast<const char*>(webp), static_cast<std::streamsize>(size));
  WebPFree(webp);
  stbi_write_png((out / "mushroom-forest-depth.png").string().c_str(), N, N, 1, dep.data(), N);
}

// Direction of pixel (x, y) of a W x H equirectangular picture: elevation and azimuth.
void direction(int x, int y, int w, int h, float& elevation, float& azimuth) {
  elevation = float(M_PI) * (0.5f - (y + 0.5f) / h);
  azimuth = 2 * float(M_PI) * ((x + 0.5f) / w);
}

void writeHdr(const fs::path& path, int w, int h, const std::vector<Rgb>& px) {
  std::ofstream o(path, std::ios::binary);
  o << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << h << " +X " << w << "\n";
  for (const Rgb& c : px) {
    const float m = std::max({c.r, c.g, c.b});
    uint8_t e[4] = {0, 0, 0, 0};
    if (m > 1e-32f) {
      int ex = 0;
      const float f = std::frexp(m, &ex) * 256.0f / m;
      e[0] = uint8_t(c.r * f);
      e[1] = uint8_t(c.g * f);
      e[2] = uint8_t(c.b * f);
      e[3] = uint8_t(ex + 128);
    }
    o.write(reinterpret_cast<const char*>(e), 4);
  }
}

// A clear sky with a high sun over green land, in linear light.
void paintSkyHdr(const fs::path& out) {
  constexpr int W = 1024, H = 512;
  std::vector<Rgb> px(size_t(W) * H);
  const float sunEl = 0.62f, sunAz = 1.1f;
  const float sx = std::cos(sunEl) * std::cos(sunAz), sy = std::sin(sunEl),
              sz = std::cos(sunEl) * std::sin(sunAz);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      float el, az;
      direction(x, y, W, H, el, az);
      const float dx = std::cos(el) * std::cos(az), dy = std::sin(el),
                  dz = std::cos(el) * std::sin(az);
      const float sd = std::max(0.0f, dx * sx + dy * sy + dz * sz);
      Rgb c;
      if (el >= 0) {
        const float t = std::pow(el / float(M_PI / 2), 0.45f);
        c = mix({0.95f, 1.05f, 1.2f}, {0.22f, 0.42f, 0.95f}, t);
        const float cloud =
            smooth(0.55f, 0.85f, fbm(dx / (dy + 0.2f) * 1.6f, dz / (dy + 0.2f) * 1.6f, 77)) *
            smooth(0.0f, 0.25f, el);
        c = mix(c, {1.3f, 1.3f, 1.32f}, 0.7f * cloud);
        c = {c.r + 0.6f * std::pow(sd, 12.0f), c.g + 0.55f * std::pow(sd, 12.0f),
             c.b + 0.45f * std::pow(sd, 12.0f)};
        // Exposed like a photograph of a bright day: the open sky sits below 1, so only the
        // sun and its halo bloom.
        c = scale(c, 0.5f);
        // A small bright disc: bright enough to light the valley, not so bright that the
        // bloom of a renderer without clamping veils the whole frame.
        if (sd > 0.9995f) c = {6, 5.6f, 5};
      } else {
        const float t = std::min(1.0f, -el / 0.5f);
        const float field = fbm(az * 8, el * 30, 91);
        c = mix({0.45f, 0.5f, 0.42f}, mix({0.12f, 0.2f, 0.06f}, {0.2f, 0.26f, 0.08f}, field), t);
      }
      px[size_t(y) * W + x] = c;
    }
  }
  writeHdr(out / "farm_field_puresky_1k.hdr", W, H, px);
}

// A meadow of wildflowers under a summer sky with clouds, as an sRGB panorama.
void paintMeadow(const fs::path& out) {
  constexpr int W = 2048, H = 1024;
  std::vector<Rgb> px(size_t(W) * H);
  Random r(4242);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      float el, az;
      direction(x, y, W, H, el, az);
      Rgb c;
      if (el >= 0) {
        const float t = std::pow(el / float(M_PI / 2), 0.5f);
        c = mix(hex(0xDCEBF5), hex(0x3C78C8), t);
        const float cloud = smooth(0.5f, 0.8f, fbm(az * 3, el * 9, 13)) * smooth(0.02f, 0.3f, el);
        c = mix(c, hex(0xFBFBF8), 0.85f * cloud);
        // Distant tree line and hills on the horizon.
        const float hill = 0.03f + 0.025f * fbm(az * 5, 0, 21);
        if (el < hill) c = mix(hex(0x4A6A48), hex(0x6C8A68), el / hill);
      } else {
        const float t = std::min(1.0f, -el / 0.6f);
        const float grass = fbm(az * 60, el * 120, 33);
        c = mix(hex(0x7A9A58), mix(hex(0x3E6A24), hex(0x5A8A30), grass), std::sqrt(t));
      }
      px[size_t(y) * W + x] = c;
    }
  }
  // Flowers: dots, denser and larger toward the viewer's feet.
  const Rgb petals[] = {hex(0xE8402A), hex(0xF4C531), hex(0xF2EFE6), hex(0x8A4FD0), hex(0xF26D9C)};
  for (int k = 0; k < 90000; ++k) {
    const float v = r();
    const int y = H / 2 + 2 + int(v * v * 0.6f * H * 0.5f + r() * 0.4f * H * 0.5f * v);
    const int x = int(r() * W);
    const float size = 0.6f + 3.5f * float(y - H / 2) / (H / 2);
    const Rgb c = petals[int(r() * 5) % 5];
    for (int dy = -int(size); dy <= int(size); ++dy) {
      for (int dx = -int(size); dx <= int(size); ++dx) {
        if (dx * dx + dy * dy > size * size) continue;
        const int xx = (x + dx + W) % W, yy = std::clamp(y + dy, 0, H - 1);
        px[size_t(yy) * W + xx] = c;
      }
    }
  }
  std::vector<uint8_t> rgb(px.size() * 3);
  for (size_t i = 0; i < px.size(); ++i) {
    rgb[i * 3] = uint8_t(std::clamp(px[i].r, 0.0f, 1.0f) * 255 + 0.5f);
    rgb[i * 3 + 1] = uint8_t(std::clamp(px[i].g, 0.0f, 1.0f) * 255 + 0.5f);
    rgb[i * 3 + 2] = uint8_t(std::clamp(px[i].b, 0.0f, 1.0f) * 255 + 0.5f);
  }
  stbi_write_jpg((out / "wildflower_field.jpg").string().c_str(), W, H, 3, rgb.data(), 88);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velqa_paint_scenes OUT_DIR\n");
    return 2;
  }
  const fs::path root(argv[1]);
  fs::create_directories(root / "scenes");
  fs::create_directories(root / "env");
  paintForest(root / "scenes");
  paintSkyHdr(root / "env");
  paintMeadow(root / "env");
  return 0;
}

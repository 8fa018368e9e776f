/*
 * Paints the common textures from seeded noise and keeps them in a process-wide map. A request
 * builds a text key from its parameters and goes through shared(), which paints on the first call
 * and returns the same object afterwards. Bump and caustic pixels are computed as plain byte
 * arrays and flipped into texture order, while glow and nebula are painted on a canvas. Anyone who
 * changes a returned texture changes it for all its users, hence ownTexture().
 */
#include "worlds/textures.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/gpu/canvas2d.h"
#include "worlds/three_world.h"

namespace velqa::worlds {

using platform::gpu::Canvas2D;
using platform::gpu::GradientStop;

// The product can pass 2^53, where doubles drop low bits, so exact integer arithmetic would give
// another sequence and change the pictures. From state 7 the sum is 7724619060, its low 31 bits
// are 1282168116, and the output is about 0.597. An output of exactly 1 is possible.
double SeededRandom::operator()() {
  const double sum = s_ * 1103515245.0 + 12345.0;  // both steps rounded to double
  const auto low = static_cast<uint64_t>(std::fmod(sum, 4294967296.0));
  s_ = static_cast<double>(low & 0x7fffffffu);
  return s_ / 2147483647.0;
}

namespace {

std::map<std::string, gfx::TexturePtr>& cache() {
  static std::map<std::string, gfx::TexturePtr> c;
  return c;
}

// The key must name whatever make's picture depends on, or two different pictures would share one
// entry. The entry is stored only after make returns, so a throw leaves the key free for another
// try.
template <typename Make>
gfx::TexturePtr shared(const std::string& key, Make make) {
  auto& c = cache();
  auto it = c.find(key);
  if (it != c.end()) return it->second;
  gfx::TexturePtr t = make();
  t->shared = true;
  c[key] = t;
  return t;
}

// Pixel rows come top first; textures start at the bottom.
gfx::TexturePtr fromTopDown(int w, int h, const std::vector<uint8_t>& px) {
  // Row y lands at h - 1 - y. The input must hold w x h x 4 bytes.
  std::vector<uint8_t> flipped(px.size());
  const size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    std::copy(px.begin() + static_cast<long>(y * row),
              px.begin() + static_cast<long>((y + 1) * row),
              flipped.begin() + static_cast<long>((h - 1 - y) * row));
  }
  return gfx::Texture::fromPixels(w, h, std::move(flipped));
}

// Six significant digits are kept, so scales that agree that far share one texture.
std::string numberKey(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void paintGlow(Canvas2D& c, int width, int height) {
  // The shorter side sets the radius, so the glow stays round on an oblong canvas.
  const float r = std::min(width, height) / 2.0f;
  const GradientStop stops[3] = {{0, {1, 1, 1, 1}}, {0.35f, {1, 1, 1, 0.45f}}, {1, {1, 1, 1, 0}}};
  c.fillRadialGradient(width / 2.0f, height / 2.0f, r, stops, 3);
}

gfx::TexturePtr glowTexture() {
  return shared("glow", [] { return gfx::Texture::painted(128, 128, paintGlow); });
}

std::vector<uint8_t> bumpPixels(double scale) {
  constexpr int N = 256;
  SeededRandom rnd(7);
  std::vector<double> noise(N * N);
  // The noise is drawn in full before smoothing, because each pixel also reads neighbours in later
  // rows.
  for (double& v : noise) v = rnd();
  std::vector<uint8_t> px(N * N * 4);
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      double m = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        // Neighbours wrap round the edges, which lets the texture repeat without a seam. Adding N
        // first keeps the index from going negative: row 0 reads row 255.
        for (int dx = -1; dx <= 1; ++dx) m += noise[((y + dy + N) % N) * N + (x + dx + N) % N];
      }
      m /= 9;
      const auto g =
          static_cast<uint8_t>(std::clamp(std::round(128 + (m - 0.5) * 220 * scale), 0.0, 255.0));
      uint8_t* p = &px[(y * N + x) * 4];
      p[0] = p[1] = p[2] = g;
      p[3] = 255;
    }
  }
  return px;
}

gfx::TexturePtr bumpTexture(double scale) {
  return shared("bump:" + numberKey(scale), [scale] {
    auto t = fromTopDown(256, 256, bumpPixels(scale));
    t->wrapS = t->wrapT = gfx::Wrap::Repeat;
    return t;
  });
}

// Scatters cells x cells points and brightens pixels nearly as close to their second nearest point
// as to the nearest, which draws veins along the cell borders. With one cell there is no second
// point, so the picture is black.
std::vector<uint8_t> causticPixels(int size, int cells) {
  size = std::max(1, size);
  cells = std::max(1, cells);
  SeededRandom rnd(1337);
  std::vector<double> fx, fy;
  for (int i = 0; i < cells * cells; ++i) {
    fx.push_back(rnd() * size);
    fy.push_back(rnd() * size);
  }
  const double half = size / 2.0, cell = static_cast<double>(size) / cells;
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double d1 = 1e30, d2 = 1e30;
      for (size_t i = 0; i < fx.size(); ++i) {
        double dx = std::abs(x - fx[i]), dy = std::abs(y - fy[i]);
        // Distance is measured the short way round the tile, so veins meet across the edges: at
        // size 256, 200 becomes 56.
        if (dx > half) dx = size - dx;
        if (dy > half) dy = size - dy;
        const double d = dx * dx + dy * dy;
        if (d < d1) {
          d2 = d1;
          d1 = d;
        } else if (d < d2) {
          d2 = d;
        }
      }
      // With size 256 and 9 cells, distances of 10 and 15 give an edge of about 0.72 and a grey of
      // 123. A gap of 17.8 pixels or more is black.
      const double edge = 1 - std::min(1.0, (std::sqrt(d2) - std::sqrt(d1)) / cell * 1.6);
      const auto v =
          static_cast<uint8_t>(std::clamp(std::pow(std::max(0.0, edge), 2.2) * 255, 0.0, 255.0));
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return px;
}

gfx::TexturePtr causticTexture(int size, int cells) {
  return shared("caustic:" + std::to_string(size) + ":" + std::to_string(cells), [size, cells] {
    auto t = fromTopDown(size, size, causticPixels(size, cells));
    t->wrapS = t->wrapT = gfx::Wrap::Repeat;
    return t;
  });
}

gfx::TexturePtr nebulaTexture(int seed) {
  return shared("nebula:" + std::to_string(seed), [seed] {
    // The size is not part of the key, so the baked switch has to be set before a seed is first
    // requested.
    const int S = useBakedTextures() ? 96 : 256;
    return gfx::Texture::painted(S, S, [seed](Canvas2D& c, int w, int) {
      // Positions and radii scale with the canvas, so the 96-pixel version shows the same cloud as
      // the 256 one.
      const double k = w / 256.0;
      SeededRandom rnd(seed);
      for (int i = 0; i < 46; ++i) {
        const double x = (40 + rnd() * 176) * k, y = (40 + rnd() * 176) * k;
        const double r = (14 + rnd() * 58) * k, a = 0.04 + rnd() * 0.1;
        const GradientStop stops[2] = {{0, {1, 1, 1, static_cast<float>(a)}}, {1, {1, 1, 1, 0}}};
        c.fillRadialGradient(static_cast<float>(x), static_cast<float>(y), static_cast<float>(r),
                             stops, 2);
      }
    });
  });
}

gfx::TexturePtr ownTexture(const gfx::TexturePtr& texture) {
  // Null passes through, so callers can hand over a missing texture and test the result.
  return texture ? texture->ownCopy() : nullptr;
}

size_t sharedTextureCount() {
  return cache().size();
}

}  // namespace velqa::worlds

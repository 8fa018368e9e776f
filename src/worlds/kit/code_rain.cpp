/*
 * Paints glyphs from the code atlas into a vertical strip and a square skin, and runs columns of
 * the strip as falling rain. The pixel painters depend only on the atlas, their settings and a
 * seed; the texture functions call them once and keep the result in statics. Each rain column has
 * its own material and its own texture made from the strip, because update() gives every column a
 * separate offset and brightness. When the atlas is unusable the painters return no pixels, the
 * textures are null and the columns stay untextured.
 */
#include "worlds/kit/code_rain.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "gfx/geometry.h"
#include "worlds/kit/scenery.h"
#include "worlds/pools.h"
#include "worlds/textures.h"

namespace velqa::worlds::kit {

namespace {

// Small deterministic generator for the painters.
struct Lcg {
  uint32_t s;
  uint32_t next() {
    // Unsigned overflow wraps, which is the generator's modulus. The lowest 8 bits are dropped
    // because they repeat with a short period in this kind of generator.
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  // The result stays below 1, so a density of 1 fills every cell.
  double unit() { return (next() & 0xFFFF) / 65536.0; }
};

// Copies glyph `cell` of the atlas into a `size` square at (x0, y0) of `out` (`width` wide,
// first row at the bottom), coloured (r, g, b) at coverage x brightness.
void stamp(const GlyphAtlas& atlas, int cell, std::vector<uint8_t>& out, int width, int x0, int y0,
           int size, const uint8_t rgb[3], double brightness) {
  // The atlas must have passed usable(), since its pixels are dereferenced here, and the target
  // square must lie inside `out`, which is not checked.
  const gfx::Texture& tex = *atlas.texture();
  const std::vector<uint8_t>& src = *tex.pixels();
  const auto [u0, v0, u1, v1] = atlas.uv(cell);
  for (int y = 0; y < size; ++y) {
    // Sampling takes the nearest atlas pixel to the centre of each target pixel; the clamp covers
    // rounding at the atlas edge.
    const double v = v0 + (y + 0.5) / size * (v1 - v0);
    const int sy = std::clamp(static_cast<int>(v * tex.height()), 0, tex.height() - 1);
    for (int x = 0; x < size; ++x) {
      const double u = u0 + (x + 0.5) / size * (u1 - u0);
      const int sx = std::clamp(static_cast<int>(u * tex.width()), 0, tex.width() - 1);
      const double a =
          src[(static_cast<size_t>(sy) * tex.width() + sx) * 4 + 3] / 255.0 * brightness;
      uint8_t* p = &out[(static_cast<size_t>(y0 + y) * width + x0 + x) * 4];
      // Light is added to what is already there and stops at 255. Over a ground green of 18, full
      // green at a = 0.5 gives 145.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::min(255.0, p[k] + rgb[k] * a));
      p[3] = static_cast<uint8_t>(std::min(255.0, p[3] + 255 * a));
    }
  }
}

// The cell list must not be empty because the painters take a random number modulo its size.
bool usable(const GlyphAtlas& atlas) {
  return atlas.ok() && atlas.texture()->pixels() && !codeCells(atlas).empty();
}

gfx::TexturePtr shared(std::vector<uint8_t> px, int w, int h) {
  if (px.empty()) return nullptr;
  auto t = gfx::Texture::fromPixels(w, h, std::move(px));
  t->wrapS = t->wrapT = gfx::Wrap::Repeat;
  t->colorSpace = gfx::ColorSpace::Srgb;
  t->shared = true;
  return t;
}

}  // namespace

// Groups or characters the atlas lacks are skipped, so the list may be empty. The painters pick by
// position, so reordering it changes the pictures for the same seed.
std::vector<int> codeCells(const GlyphAtlas& atlas) {
  std::vector<int> cells;
  for (const char* name : {"katakana", "digits"}) {
    if (const GlyphGroup* g = atlas.group(name)) {
      for (size_t k = 0; k < g->codes.size(); ++k) cells.push_back(g->first + static_cast<int>(k));
    }
  }
  for (char c : std::string("<>{}[]=+*#")) {
    const int cell = atlas.cellOf(static_cast<uint8_t>(c));
    if (cell >= 0) cells.push_back(cell);
  }
  return cells;
}

std::vector<uint8_t> glyphStripPixels(const GlyphAtlas& atlas, uint32_t seed) {
  if (!usable(atlas)) return {};
  const std::vector<int> cells = codeCells(atlas);
  std::vector<uint8_t> px(static_cast<size_t>(STRIP_W) * STRIP_H * 4, 0);
  Lcg rnd{seed};
  const int rows = STRIP_H / STRIP_W;
  const uint8_t green[3] = {0x40, 0xFF, 0x70}, white[3] = {255, 255, 255};
  for (int row = 0; row < rows; ++row) {
    // Row 0 is the bottom of the picture: the head, white; above it the trail fades.
    const double bright = row == 0 ? 1 : 0.15 + 0.85 * (1 - static_cast<double>(row) / rows);
    // Each glyph fills a square as wide as the strip. If there were 16 rows, the trail would fade
    // from 0.95 in row 1 to 0.20 in row 15.
    stamp(atlas, cells[rnd.next() % cells.size()], px, STRIP_W, 0, row * STRIP_W, STRIP_W,
          row == 0 ? white : green, bright);
  }
  return px;
}

std::vector<uint8_t> glyphSkinPixels(const GlyphAtlas& atlas, double density, uint32_t seed) {
  if (!usable(atlas)) return {};
  const std::vector<int> cells = codeCells(atlas);
  constexpr int CELL = 16;
  std::vector<uint8_t> px(static_cast<size_t>(SKIN_PX) * SKIN_PX * 4, 0);
  // A dark green ground so the skin reads as a surface, glyphs on it.
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i + 1] = 18;
    px[i + 2] = 8;
    px[i + 3] = 255;
  }
  Lcg rnd{seed};
  const uint8_t green[3] = {0x40, 0xFF, 0x70};
  for (int y = 0; y < SKIN_PX / CELL; ++y) {
    for (int x = 0; x < SKIN_PX / CELL; ++x) {
      if (rnd.unit() >= density) continue;
      stamp(atlas, cells[rnd.next() % cells.size()], px, SKIN_PX, x * CELL, y * CELL, CELL, green,
            0.35 + 0.65 * rnd.unit());
    }
  }
  return px;
}

gfx::TexturePtr glyphStrip() {
  static const gfx::TexturePtr strip = shared(glyphStripPixels(codeGlyphs(), 7), STRIP_W, STRIP_H);
  return strip;
}

gfx::TexturePtr glyphSkin(double density) {
  static std::map<int, gfx::TexturePtr> skins;
  // Densities are cached by whole percent: 0.25 and 0.254 share key 25 and seed 125, and the first
  // one asked for decides the picture. A null result is cached too.
  const int key = static_cast<int>(std::lround(density * 100));
  auto it = skins.find(key);
  if (it == skins.end()) {
    it = skins
             .emplace(key,
                      shared(glyphSkinPixels(codeGlyphs(), density, 100 + key), SKIN_PX, SKIN_PX))
             .first;
  }
  return it->second;
}

// Above a wake of 0.55 the rain nearly stops, whatever the tension. Between 0.05 and 0.55 it
// starts close to 3 and slows to 1, plus the tension part: wake 0.3 with tension 0.5 gives 1 + 1 +
// 0.4 = 2.4. At 0.05 or below it is 1 plus that part.
double rainRate(double wake, double tension) {
  if (wake > 0.55) return 0.04;
  const double build = 0.8 * tension;
  if (wake > 0.05) return 1 + 4 * (0.55 - wake) + build;
  return 1 + build;
}

CodeRain::CodeRain(gfx::Object3D& parent, const CodeRainConfig& config, WorldRandom& random)
    : cfg_(config), rnd_(random) {
  const gfx::TexturePtr strip = glyphStrip();
  auto plane =
      gfx::geometry::plane(static_cast<float>(cfg_.width), static_cast<float>(cfg_.height));
  for (int c = 0; c < cfg_.columns; ++c) {
    auto m = additive(gfx::Color{1, 1, 1}, 0.9);
    if (strip) {
      m->map = ownTexture(strip);
      // The repeat keeps glyphs square. A column 1 wide and 24 tall, with a strip 8 times as tall
      // as wide, shows the strip 3 times.
      m->map->repeat = {1, static_cast<float>(cfg_.height / (cfg_.width * STRIP_H / STRIP_W))};
    }
    Column col;
    // Columns stand on either side, between nearX and farX from the middle, with depth and phase
    // spread at random so they do not start in step.
    col.x = (rnd_() < 0.5 ? -1 : 1) * (cfg_.nearX + rnd_() * (cfg_.farX - cfg_.nearX));
    col.z = cfg_.limit - rnd_() * cfg_.span;
    col.phase = rnd_();
    col.speed = cfg_.speed * (0.6 + 0.8 * rnd_());
    col.mesh = std::make_shared<gfx::Mesh>(plane, m);
    // This height puts the foot of the column at y = -1.
    col.mesh->position = {static_cast<float>(col.x), static_cast<float>(cfg_.height / 2 - 1),
                          static_cast<float>(col.z)};
    parent.add(col.mesh);
    cols_.push_back(std::move(col));
  }
}

void CodeRain::update(double dt, double rate, double move,
                      const std::function<double(int, double, double)>& glow) {
  for (int c = 0; c < columns(); ++c) {
    Column& col = cols_[c];
    if (scrollZ(col.z, move, cfg_.limit, cfg_.span)) {
      // A true result from scrollZ draws a new side and distance, so the column does not come back
      // in the same place.
      col.x = (rnd_() < 0.5 ? -1 : 1) * (cfg_.nearX + rnd_() * (cfg_.farX - cfg_.nearX));
    }
    // The texture repeats at whole offsets, so wrapping the phase at 1 leaves no visible jump. A
    // growing offset moves the picture down the column.
    col.phase = std::fmod(col.phase + dt * rate * col.speed, 1.0);
    gfx::Material& m = *col.mesh->material;
    if (m.map) m.map->offset = {0, static_cast<float>(col.phase)};
    // Without a glow function every column has full brightness; the colour is rewritten on each
    // update.
    const double g = glow ? glow(c, col.x, col.z) : 1;
    m.color = tint_ * static_cast<float>(g);
    col.mesh->position.x = static_cast<float>(col.x);
    col.mesh->position.z = static_cast<float>(col.z);
  }
}

}  // namespace velqa::worlds::kit

#include "worlds/kit/glyphs.h"

#include <cstdio>
#include <sstream>

#include "gfx/loaders.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

bool GlyphAtlas::parse(const std::vector<uint8_t>& png, const std::string& cellList,
                       std::string* error) {
  *this = GlyphAtlas{};
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    *this = GlyphAtlas{};
    return false;
  };
  std::istringstream in(cellList);
  std::string line;
  int cell = 0, columns = 0, rows = 0;
  std::vector<GlyphGroup> groups;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    if (key == "cell") {
      words >> cell;
    } else if (key == "columns") {
      words >> columns;
    } else if (key == "rows") {
      words >> rows;
    } else if (key == "group") {
      GlyphGroup g;
      if (!(words >> g.name >> g.first)) return fail("glyph group without a name or first cell");
      uint32_t code = 0;
      while (words >> code) g.codes.push_back(code);
      groups.push_back(std::move(g));
    }
  }
  if (cell <= 0 || columns <= 0 || rows <= 0) return fail("glyph atlas without its cell grid");
  for (const GlyphGroup& g : groups) {
    if (g.first < 0 || g.first + static_cast<int>(g.codes.size()) > columns * rows) {
      return fail("glyph group '" + g.name + "' runs outside the atlas");
    }
  }
  std::string why;
  gfx::TexturePtr tex = gfx::loadImageTexture(png, &why);
  if (!tex) return fail("glyph atlas picture: " + why);
  if (tex->width() != columns * cell || tex->height() != rows * cell) {
    return fail("glyph atlas picture does not match its cell grid");
  }
  // The picture is grey: its value is the coverage. White glyphs whose alpha is that value.
  std::vector<uint8_t> rgba = *tex->pixels();
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    rgba[i + 3] = rgba[i];
    rgba[i] = rgba[i + 1] = rgba[i + 2] = 255;
  }
  texture_ = gfx::Texture::fromPixels(tex->width(), tex->height(), std::move(rgba));
  texture_->shared = true;
  texture_->mipmaps = true;
  cell_ = cell;
  columns_ = columns;
  rows_ = rows;
  groups_ = std::move(groups);
  return true;
}

int GlyphAtlas::cellCount() const {
  int n = 0;
  for (const GlyphGroup& g : groups_) n += static_cast<int>(g.codes.size());
  return n;
}

const GlyphGroup* GlyphAtlas::group(const std::string& name) const {
  for (const GlyphGroup& g : groups_) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

int GlyphAtlas::cellOf(uint32_t code) const {
  for (const GlyphGroup& g : groups_) {
    for (size_t i = 0; i < g.codes.size(); ++i) {
      if (g.codes[i] == code) return g.first + static_cast<int>(i);
    }
  }
  return -1;
}

std::array<float, 4> GlyphAtlas::uv(int cell) const {
  if (!ok() || cell < 0) return {0, 0, 0, 0};
  const float cw = 1.0f / static_cast<float>(columns_), ch = 1.0f / static_cast<float>(rows_);
  const int col = cell % columns_, row = cell / columns_;
  // Rows are counted from the top of the picture; v runs up from its bottom.
  const float top = 1.0f - static_cast<float>(row) * ch;
  return {static_cast<float>(col) * cw, top - ch, static_cast<float>(col + 1) * cw, top};
}

const GlyphAtlas& codeGlyphs() {
  static const GlyphAtlas atlas = [] {
    GlyphAtlas a;
    std::string why;
    auto png = fetchAsset("/glyphs/code.png", &why);
    auto list = png ? fetchAsset("/glyphs/code.txt", &why) : std::nullopt;
    if (!png || !list || !a.parse(*png, std::string(list->begin(), list->end()), &why)) {
      std::fprintf(stderr, "[worlds] code glyphs unavailable: %s\n", why.c_str());
    }
    return a;
  }();
  return atlas;
}

std::optional<GlyphMask> decodeGlyphMask(const std::vector<uint8_t>& png) {
  std::string why;
  gfx::TexturePtr tex = gfx::loadImageTexture(png, &why);
  if (!tex || !tex->pixels()) return std::nullopt;
  GlyphMask m;
  m.width = tex->width();
  m.height = tex->height();
  m.alpha.resize(static_cast<size_t>(m.width) * m.height);
  const std::vector<uint8_t>& px = *tex->pixels();
  // Textures hold their first row at the bottom; masks are read top row first.
  for (int y = 0; y < m.height; ++y) {
    const size_t src = static_cast<size_t>(m.height - 1 - y) * m.width;
    for (int x = 0; x < m.width; ++x) {
      m.alpha[static_cast<size_t>(y) * m.width + x] = px[(src + x) * 4];
    }
  }
  return m;
}

std::optional<GlyphMask> glyphMask(const std::string& name) {
  auto bytes = fetchAsset("/glyphs/mask/" + name + ".png", nullptr);
  if (!bytes) return std::nullopt;
  return decodeGlyphMask(*bytes);
}

std::vector<std::pair<int, int>> maskPoints(const GlyphMask& mask, int step, int threshold) {
  std::vector<std::pair<int, int>> pts;
  if (step < 1) step = 1;
  for (int y = 0; y < mask.height; y += step) {
    for (int x = 0; x < mask.width; x += step) {
      if (mask.alpha[static_cast<size_t>(y) * mask.width + x] > threshold) pts.emplace_back(x, y);
    }
  }
  return pts;
}

}  // namespace velqa::worlds::kit

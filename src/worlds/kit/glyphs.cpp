/*
 * Turns baked glyph pictures and their text descriptions into atlases, laid-out lines and point
 * sets. The two bundled atlases are loaded through parse on first use and then kept for the
 * process. layoutText decodes UTF-8, looks each character up with cellOf and moves a pen by
 * advance, while uv gives the texture rectangle for the cells it places. Masks take a separate
 * path: glyphMask fetches a picture, decodeGlyphMask flips it to top row first, and maskPoints
 * samples it.
 */
#include "worlds/kit/glyphs.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "gfx/loaders.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

// Reads the whole cell list into locals, checks it, then decodes the picture, and fills the
// members last. A failure at any check therefore leaves the atlas empty, even if it held a good
// one before the call.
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
  std::map<std::string, std::vector<double>> advances;
  double originX = -1, baseline = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    // Blank lines are skipped, and a line with an unknown key matches no branch below and is
    // ignored.
    if (!(words >> key)) continue;
    if (key == "cell") {
      words >> cell;
    } else if (key == "columns") {
      words >> columns;
    } else if (key == "rows") {
      words >> rows;
    } else if (key == "group") {
      GlyphGroup g;
      // Codes occupy consecutive cells: a group with first = 10 and codes 48 49 50 has code 50 in
      // cell 12.
      if (!(words >> g.name >> g.first)) return fail("glyph group without a name or first cell");
      uint32_t code = 0;
      while (words >> code) g.codes.push_back(code);
      groups.push_back(std::move(g));
    } else if (key == "advance") {
      // Repeated advance lines for one name add to the same list, so a long group may be split
      // over several lines.
      std::string name;
      words >> name;
      double a = 0;
      while (words >> a) advances[name].push_back(a);
    } else if (key == "origin") {
      words >> originX >> baseline;
    }
  }
  // Cell size and columns are divisors later on, so zero or missing values have to stop here.
  if (cell <= 0 || columns <= 0 || rows <= 0) return fail("glyph atlas without its cell grid");
  std::vector<double> advance;
  // Matched only after the whole list is read, so an advance line may come before its group. The
  // values pair with the codes by position, hence the demand for equal counts.
  for (const auto& [name, list] : advances) {
    const auto g = std::find_if(groups.begin(), groups.end(),
                                [&](const GlyphGroup& x) { return x.name == name; });
    if (g == groups.end() || list.size() != g->codes.size()) {
      return fail("glyph advances of '" + name + "' do not match a group");
    }
    // Cells of groups without advance lines keep a full cell width. Listed values are in pixels:
    // 40 in a 64-pixel cell becomes 0.625.
    advance.resize(static_cast<size_t>(columns) * rows, 1.0);
    for (size_t i = 0; i < list.size(); ++i) advance[g->first + i] = list[i] / cell;
  }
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
  // Alpha has to be copied from red before red is overwritten with white.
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
  advance_ = std::move(advance);
  // Both values must be given, otherwise the centred 0.5 defaults stay. In a 64-pixel cell, an
  // origin of 8 and 48 becomes 0.125 and 0.75.
  if (originX >= 0 && baseline >= 0) {
    originX_ = originX / cell;
    baseline_ = baseline / cell;
  }
  return true;
}

double GlyphAtlas::advance(int cell) const {
  if (cell < 0 || static_cast<size_t>(cell) >= advance_.size()) return 1.0;
  return advance_[cell];
}

// Counts the cells that groups assign, which can be fewer than columns x rows.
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

// A linear search in list order; if two groups hold the same code, the earlier group wins.
int GlyphAtlas::cellOf(uint32_t code) const {
  for (const GlyphGroup& g : groups_) {
    for (size_t i = 0; i < g.codes.size(); ++i) {
      if (g.codes[i] == code) return g.first + static_cast<int>(i);
    }
  }
  return -1;
}

// With 8 columns and 4 rows, cell 10 is column 2, row 1, giving {0.25, 0.5, 0.375, 0.75}. A miss
// from cellOf (-1) yields an empty rectangle.
std::array<float, 4> GlyphAtlas::uv(int cell) const {
  if (!ok() || cell < 0) return {0, 0, 0, 0};
  const float cw = 1.0f / static_cast<float>(columns_), ch = 1.0f / static_cast<float>(rows_);
  const int col = cell % columns_, row = cell / columns_;
  // Rows are counted from the top of the picture; v runs up from its bottom.
  const float top = 1.0f - static_cast<float>(row) * ch;
  return {static_cast<float>(col) * cw, top - ch, static_cast<float>(col + 1) * cw, top};
}

namespace {

// The atlas `name` from the bundle (its picture and its cell list under /glyphs/), or an
// empty one with a log line when the bundle lacks it.
GlyphAtlas bundledAtlas(const std::string& name) {
  GlyphAtlas a;
  std::string why;
  auto png = fetchAsset("/glyphs/" + name + ".png", &why);
  // The list is fetched only once the picture has arrived, so `why` still names the first failure
  // when it is logged.
  auto list = png ? fetchAsset("/glyphs/" + name + ".txt", &why) : std::nullopt;
  if (!png || !list || !a.parse(*png, std::string(list->begin(), list->end()), &why)) {
    std::fprintf(stderr, "[worlds] %s glyphs unavailable: %s\n", name.c_str(), why.c_str());
  }
  return a;
}

}  // namespace

// The static is set up once, on the first call; a failed load is kept too and not tried again.
const GlyphAtlas& codeGlyphs() {
  static const GlyphAtlas atlas = bundledAtlas("code");
  return atlas;
}

const GlyphAtlas& labelGlyphs() {
  static const GlyphAtlas atlas = bundledAtlas("label");
  return atlas;
}

namespace {

// The next code point of UTF-8 `s` at `i` (advancing i); U+FFFD for a malformed sequence.
uint32_t nextCodePoint(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i++);
  if (c < 0x80) return c;
  // The lead byte tells how many continuation bytes follow; a stray continuation byte (0x80 to
  // 0xBF) gives -1.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  // The mask keeps the lead byte's payload bits. For the em dash, E2 80 94: E2 leaves 2, then
  // 0x80, then 0x2014.
  uint32_t code = c & (0x3F >> extra);
  for (; extra > 0; --extra) {
    // The offending byte is not consumed, so decoding resumes with it as the start of the next
    // character.
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
    code = (code << 6) | (byte(i++) & 0x3F);
  }
  return code;
}

}  // namespace

TextLine layoutText(const GlyphAtlas& atlas, const std::string& text) {
  TextLine line;
  double pen = 0;
  for (size_t i = 0; i < text.size();) {
    const uint32_t code = nextCodePoint(text, i);
    const int cell = atlas.cellOf(code);
    if (cell < 0) {
      // A character the face lacks: a space keeps its room, anything else is left out.
      if (code == ' ') pen += 0.3;
      continue;
    }
    // Shifts the cell left so that its pen origin, not its edge, lands on the pen; with a positive
    // origin the first glyph starts at a negative x.
    line.glyphs.push_back({cell, pen - atlas.originX()});
    pen += atlas.advance(cell);
  }
  line.width = pen;
  return line;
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
      // Reads the red channel as coverage, which expects a grey picture with four bytes per pixel.
      m.alpha[static_cast<size_t>(y) * m.width + x] = px[(src + x) * 4];
    }
  }
  return m;
}

// A missing mask is an ordinary result, so no reason is requested or logged.
std::optional<GlyphMask> glyphMask(const std::string& name) {
  auto bytes = fetchAsset("/glyphs/mask/" + name + ".png", nullptr);
  if (!bytes) return std::nullopt;
  return decodeGlyphMask(*bytes);
}

std::vector<std::pair<int, int>> maskPoints(const GlyphMask& mask, int step, int threshold) {
  std::vector<std::pair<int, int>> pts;
  // A step of zero would never advance the loops.
  if (step < 1) step = 1;
  for (int y = 0; y < mask.height; y += step) {
    for (int x = 0; x < mask.width; x += step) {
      if (mask.alpha[static_cast<size_t>(y) * mask.width + x] > threshold) pts.emplace_back(x, y);
    }
  }
  return pts;
}

}  // namespace velqa::worlds::kit

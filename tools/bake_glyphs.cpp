// Build-time tool: bakes the glyph pictures the worlds draw, so that no font is read while the
// program runs.
//
// Usage: velqa_bake_glyphs OUT_DIR CODE_FONT DISPLAY_FONT EMOJI_FONT
//
// Writes, under OUT_DIR/glyphs/:
//  - code.png and code.txt: one atlas of equal cells (white glyphs on transparent) with the
//    half-width katakana, digits, Latin capitals and symbols that code rain is made of. The
//    text file lists the cell size, the columns, and for every group its name, first cell and
//    the code points of its cells in order.
//  - label.png and label.txt: the bold face's printable ASCII (plus the em dash and the middle
//    dot) for labels set in proportional type. Every glyph stands on one baseline with its pen
//    origin at the same place in its cell, and the text file adds each glyph's advance, so
//    labels are laid out as the face sets them.
//  - mask/<name>.png: 320 x 200 grey alpha masks of single glyphs, drawn centred, for worlds
//    that turn a character into a formation of points: the emoji at 150 px and the product
//    word in the bold face at 76 px. A glyph the font lacks is simply not written; the world
//    then falls back to another formation.
#include <ft2build.h>
#include FT_FREETYPE_H

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int CELL = 64;
constexpr int COLUMNS = 16;
constexpr int CODE_PX = 50;
constexpr int MASK_W = 320, MASK_H = 200;
constexpr int EMOJI_PX = 150;
constexpr int WORD_PX = 76;
constexpr int LABEL_PX = 44;
constexpr int LABEL_ORIGIN_X = 8, LABEL_BASELINE = 48;

struct Group {
  const char* name;
  std::vector<uint32_t> codes;
};

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t c = first; c <= last; ++c) v.push_back(c);
  return v;
}

std::vector<uint32_t> ascii(const char* s) {
  std::vector<uint32_t> v;
  for (; *s; ++s) v.push_back(static_cast<unsigned char>(*s));
  return v;
}

// A grey picture, top row first.
struct Gray {
  int w = 0, h = 0;
  std::vector<uint8_t> a;
  void put(int x, int y, uint8_t v) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t& o = a[static_cast<size_t>(y * w + x)];
    o = std::max(o, v);
  }
};

// Draws an outline glyph's coverage with its pen origin at (penX, baseline).
void blitOutline(FT_Face face, uint32_t code, Gray& dst, int penX, int baseline,
                 int* advance = nullptr) {
  const FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0) return;
  const FT_GlyphSlot g = face->glyph;
  for (unsigned y = 0; y < g->bitmap.rows; ++y) {
    for (unsigned x = 0; x < g->bitmap.width; ++x) {
      dst.put(penX + g->bitmap_left + static_cast<int>(x),
              baseline - g->bitmap_top + static_cast<int>(y),
              g->bitmap.buffer[y * g->bitmap.pitch + x]);
    }
  }
  if (advance) *advance = static_cast<int>(g->advance.x >> 6);
}

// The bounding box of the lit pixels; false when nothing is lit.
bool litBox(const Gray& g, int& x0, int& y0, int& x1, int& y1) {
  x0 = g.w, y0 = g.h, x1 = -1, y1 = -1;
  for (int y = 0; y < g.h; ++y) {
    for (int x = 0; x < g.w; ++x) {
      if (g.a[static_cast<size_t>(y * g.w + x)] == 0) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  return x1 >= 0;
}

// Copies `src` into `dst` so that the lit box sits at the centre.
void pasteCentred(const Gray& src, Gray& dst, int dx0, int dy0, int dw, int dh) {
  int x0, y0, x1, y1;
  if (!litBox(src, x0, y0, x1, y1)) return;
  const int ox = dx0 + (dw - (x1 - x0 + 1)) / 2 - x0;
  const int oy = dy0 + (dh - (y1 - y0 + 1)) / 2 - y0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x)
      dst.put(x + ox, y + oy, src.a[static_cast<size_t>(y * src.w + x)]);
  }
}

bool writeGrayPng(const fs::path& path, const Gray& g) {
  return stbi_write_png(path.string().c_str(), g.w, g.h, 1, g.a.data(), g.w) != 0;
}

bool bakeCodeAtlas(FT_Library lib, const std::string& fontPath, const fs::path& dir) {
  FT_Face face = nullptr;
  if (FT_New_Face(lib, fontPath.c_str(), 0, &face) != 0) {
    std::fprintf(stderr, "velqa_bake_glyphs: cannot open %s\n", fontPath.c_str());
    return false;
  }
  FT_Set_Pixel_Sizes(face, 0, CODE_PX);
  const std::vector<Group> groups = {
      {"katakana", range(0xFF66, 0xFF9D)},
      {"digits", range('0', '9')},
      {"latin", range('A', 'Z')},
      {"symbols", ascii(":=*+-<>|\"{}[]();/\\_$#%&!?.")},
  };
  size_t cells = 0;
  for (const Group& g : groups) cells += g.codes.size();
  const int rows = static_cast<int>((cells + COLUMNS - 1) / COLUMNS);
  Gray atlas{COLUMNS * CELL, rows * CELL, {}};
  atlas.a.assign(static_cast<size_t>(atlas.w * atlas.h), 0);
  std::ofstream meta(dir / "code.txt");
  meta << "cell " << CELL << "\ncolumns " << COLUMNS << "\nrows " << rows << "\n";
  int cell = 0;
  for (const Group& g : groups) {
    meta << "group " << g.name << " " << cell;
    for (uint32_t code : g.codes) {
      Gray one{CELL * 2, CELL * 2, {}};
      one.a.assign(static_cast<size_t>(one.w * one.h), 0);
      blitOutline(face, code, one, CELL / 2, CELL + CELL / 3);
      pasteCentred(one, atlas, (cell % COLUMNS) * CELL, (cell / COLUMNS) * CELL, CELL, CELL);
      meta << " " << code;
      ++cell;
    }
    meta << "\n";
  }
  FT_Done_Face(face);
  return writeGrayPng(dir / "code.png", atlas);
}

bool bakeLabelAtlas(FT_Library lib, const std::string& fontPath, const fs::path& dir) {
  FT_Face face = nullptr;
  if (FT_New_Face(lib, fontPath.c_str(), 0, &face) != 0) {
    std::fprintf(stderr, "velqa_bake_glyphs: cannot open %s\n", fontPath.c_str());
    return false;
  }
  FT_Set_Pixel_Sizes(face, 0, LABEL_PX);
  std::vector<uint32_t> codes = range(' ', '~');
  codes.push_back(0x2014);  // em dash
  codes.push_back(0x00B7);  // middle dot
  const int rows = static_cast<int>((codes.size() + COLUMNS - 1) / COLUMNS);
  Gray atlas{COLUMNS * CELL, rows * CELL, {}};
  atlas.a.assign(static_cast<size_t>(atlas.w * atlas.h), 0);
  std::ofstream meta(dir / "label.txt");
  meta << "cell " << CELL << "\ncolumns " << COLUMNS << "\nrows " << rows << "\n";
  meta << "origin " << LABEL_ORIGIN_X << " " << LABEL_BASELINE << "\n";
  meta << "group label 0";
  for (uint32_t code : codes) meta << " " << code;
  meta << "\nadvance label";
  for (size_t cell = 0; cell < codes.size(); ++cell) {
    // The glyph is drawn into its own cell only: what would spill over is cut off.
    Gray one{CELL, CELL, std::vector<uint8_t>(CELL * CELL, 0)};
    int advance = 0;
    blitOutline(face, codes[cell], one, LABEL_ORIGIN_X, LABEL_BASELINE, &advance);
    const int cx = static_cast<int>(cell % COLUMNS) * CELL,
              cy = static_cast<int>(cell / COLUMNS) * CELL;
    for (int y = 0; y < CELL; ++y) {
      for (int x = 0; x < CELL; ++x)
        atlas.put(cx + x, cy + y, one.a[static_cast<size_t>(y * CELL + x)]);
    }
    meta << " " << advance;
  }
  meta << "\n";
  FT_Done_Face(face);
  return writeGrayPng(dir / "label.png", atlas);
}

// One colour emoji at EMOJI_PX (box-filtered down from the font's bitmap strike), its alpha
// only.
bool bakeEmojiMask(FT_Face face, uint32_t code, Gray& out) {
  const FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_COLOR) != 0) return false;
  if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return false;
  const FT_Bitmap& bm = face->glyph->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return false;
  const double scale = static_cast<double>(EMOJI_PX) / std::max(bm.width, bm.rows);
  Gray g{static_cast<int>(std::lround(bm.width * scale)),
         static_cast<int>(std::lround(bm.rows * scale)),
         {}};
  g.a.assign(static_cast<size_t>(g.w * g.h), 0);
  for (int y = 0; y < g.h; ++y) {
    for (int x = 0; x < g.w; ++x) {
      // Every source pixel whose centre falls in this output pixel.
      const int sx0 = static_cast<int>(x / scale), sy0 = static_cast<int>(y / scale);
      const int sx1 = std::max(sx0 + 1, static_cast<int>((x + 1) / scale));
      const int sy1 = std::max(sy0 + 1, static_cast<int>((y + 1) / scale));
      double sum = 0;
      int n = 0;
      for (int sy = sy0; sy < std::min<int>(sy1, bm.rows); ++sy) {
        for (int sx = sx0; sx < std::min<int>(sx1, bm.width); ++sx, ++n) {
          sum += bm.buffer[sy * bm.pitch + sx * 4 + 3];
        }
      }
      if (n > 0) g.a[static_cast<size_t>(y * g.w + x)] = static_cast<uint8_t>(sum / n);
    }
  }
  out = Gray{MASK_W, MASK_H, std::vector<uint8_t>(MASK_W * MASK_H, 0)};
  pasteCentred(g, out, 0, 0, MASK_W, MASK_H);
  return true;
}

bool bakeWordMask(FT_Library lib, const std::string& fontPath, const char* word, Gray& out) {
  FT_Face face = nullptr;
  if (FT_New_Face(lib, fontPath.c_str(), 0, &face) != 0) return false;
  FT_Set_Pixel_Sizes(face, 0, WORD_PX);
  Gray line{MASK_W * 2, MASK_H, std::vector<uint8_t>(MASK_W * 2 * MASK_H, 0)};
  int pen = 8;
  for (const char* c = word; *c; ++c) {
    int advance = 0;
    blitOutline(face, static_cast<unsigned char>(*c), line, pen, MASK_H / 2 + WORD_PX / 3,
                &advance);
    pen += advance;
  }
  FT_Done_Face(face);
  out = Gray{MASK_W, MASK_H, std::vector<uint8_t>(MASK_W * MASK_H, 0)};
  pasteCentred(line, out, 0, 0, MASK_W, MASK_H);
  int x0, y0, x1, y1;
  return litBox(out, x0, y0, x1, y1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: velqa_bake_glyphs OUT_DIR CODE_FONT DISPLAY_FONT EMOJI_FONT\n");
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "glyphs";
  fs::create_directories(dir / "mask");
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return 1;
  if (!bakeCodeAtlas(lib, argv[2], dir)) return 1;

  if (!bakeLabelAtlas(lib, argv[3], dir)) return 1;

  Gray mask;
  if (!bakeWordMask(lib, argv[3], "VELQA", mask) || !writeGrayPng(dir / "mask/velqa.png", mask)) {
    std::fprintf(stderr, "velqa_bake_glyphs: cannot draw the word with %s\n", argv[3]);
    return 1;
  }
  FT_Face emoji = nullptr;
  if (FT_New_Face(lib, argv[4], 0, &emoji) == 0) {
    if (emoji->num_fixed_sizes > 0) FT_Select_Size(emoji, 0);
    for (uint32_t code :
         {0x1F409u, 0x1F98Bu, 0x1F985u, 0x1F984u, 0x1F496u, 0x2B50u, 0x1F3B5u, 0x26A1u}) {
      char name[32];
      std::snprintf(name, sizeof name, "u%x.png", code);
      if (bakeEmojiMask(emoji, code, mask)) writeGrayPng(dir / "mask" / name, mask);
    }
    FT_Done_Face(emoji);
  } else {
    std::fprintf(stderr, "velqa_bake_glyphs: no emoji font at %s; emoji formations left out\n",
                 argv[4]);
  }
  FT_Done_FreeType(lib);
  return 0;
}

// Glyphs for the worlds, baked from fonts at build time into the asset bundle (no font is read
// while the program runs):
//  - the code atlas: equal square cells of white glyphs on transparent, in groups (half-width
//    katakana, digits, Latin capitals, symbols), for rain and code strips;
//  - the label face: the bold sans face's printable ASCII (with the em dash and the middle
//    dot) on one baseline, with each glyph's advance, for labels in proportional type;
//  - formation masks: 320 x 200 alpha pictures of single glyphs (emoji, the product word),
//    for worlds that arrange points into a character's shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gfx/texture.h"

namespace velqa::worlds::kit {

struct GlyphGroup {
  std::string name;
  int first = 0;  // first cell
  std::vector<uint32_t> codes;
};

class GlyphAtlas {
 public:
  // Reads an atlas from its picture and its cell list; false (and an empty atlas) when either
  // is malformed.
  bool parse(const std::vector<uint8_t>& png, const std::string& cellList, std::string* error);

  bool ok() const { return texture_ != nullptr; }
  // Shared for the process; null when the atlas could not be read.
  const gfx::TexturePtr& texture() const { return texture_; }
  int cellSize() const { return cell_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int cellCount() const;
  const std::vector<GlyphGroup>& groups() const { return groups_; }
  const GlyphGroup* group(const std::string& name) const;
  // The cell holding a code point, or -1.
  int cellOf(uint32_t code) const;
  // The cell's rectangle in texture coordinates: u0, v0 (bottom), u1, v1 (top).
  std::array<float, 4> uv(int cell) const;
  // How far the pen moves after the glyph in `cell`, in cell widths: the face's own advance
  // where the atlas lists advances, else one cell (equal cells, as code rain sets them).
  double advance(int cell) const;
  // Where the pen origin and the baseline sit in every cell, in cell widths from its left and
  // top edges (0.5 and 0.5 for an atlas of centred glyphs).
  double originX() const { return originX_; }
  double baseline() const { return baseline_; }

 private:
  gfx::TexturePtr texture_;
  int cell_ = 0, columns_ = 0, rows_ = 0;
  std::vector<GlyphGroup> groups_;
  std::vector<double> advance_;  // per cell, in cell widths; empty for equal cells
  double originX_ = 0.5, baseline_ = 0.5;
};

// The code atlas from the bundle, read once; !ok() when the bundle lacks it.
const GlyphAtlas& codeGlyphs();

// The label face from the bundle, read once; !ok() when the bundle lacks it.
const GlyphAtlas& labelGlyphs();

// One glyph of a laid-out line: its cell and the left edge of that cell, in cell widths from
// the line's left end.
struct PlacedGlyph {
  int cell = -1;
  double x = 0;
};
struct TextLine {
  std::vector<PlacedGlyph> glyphs;  // characters the atlas lacks are left out (spaces advance)
  double width = 0;                 // from the first pen origin to the last advance, in cells
};
// Lays out UTF-8 `text` on one line in `atlas`.
TextLine layoutText(const GlyphAtlas& atlas, const std::string& text);

// A formation mask: alpha 0..255, top row first.
struct GlyphMask {
  int width = 0, height = 0;
  std::vector<uint8_t> alpha;
};

// The mask named `name` ("velqa", or "u" and the code point in lower-case hex, "u1f409"), or
// nothing when the bundle has none (the font lacked the glyph).
std::optional<GlyphMask> glyphMask(const std::string& name);
// Decodes a mask picture; nothing when the bytes are no picture.
std::optional<GlyphMask> decodeGlyphMask(const std::vector<uint8_t>& png);

// The pixels whose alpha exceeds `threshold`, stepping `step` pixels in both directions, rows
// top to bottom and left to right within a row.
std::vector<std::pair<int, int>> maskPoints(const GlyphMask& mask, int step = 2,
                                            int threshold = 100);

}  // namespace velqa::worlds::kit

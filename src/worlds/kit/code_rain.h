// The glyph world's shared pieces: glyph strips and glyph skins composed from the baked code
// atlas (half-width katakana, digits, symbols), columns of falling code beside the path, and
// the rain-rate rule of the wake and glitch drops. When the atlas is missing the textures are
// null and the materials stay untextured.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gfx/scene.h"
#include "worlds/kit/glyphs.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

inline constexpr uint32_t CODE_GREEN = 0x40FF70;
inline constexpr int STRIP_W = 32, STRIP_H = 512, SKIN_PX = 256;

// The code glyphs a strip is drawn from: katakana, digits and "<>{}[]=+*#".
std::vector<int> codeCells(const GlyphAtlas& atlas);
// A strip of STRIP_H / STRIP_W glyphs (RGBA, first row at the bottom): green rows that
// brighten toward the bottom and a white head glyph there. Empty when the atlas is unusable.
std::vector<uint8_t> glyphStripPixels(const GlyphAtlas& atlas, uint32_t seed);
// A square skin of green glyphs, each cell filled with probability `density`.
std::vector<uint8_t> glyphSkinPixels(const GlyphAtlas& atlas, double density, uint32_t seed);
// The shared strip and skins (one per density), repeat-wrapped; null without the atlas.
gfx::TexturePtr glyphStrip();
gfx::TexturePtr glyphSkin(double density);

// How fast the rain runs for the wake envelope (bullet time) and the build's tension: nearly
// frozen while wake > 0.55, then rushing at 1 + 4 x (0.55 - wake) until it falls below 0.05;
// outside the freeze a build adds 0.8 x tension.
double rainRate(double wake, double tension);

struct CodeRainConfig {
  int columns = 34;
  double nearX = 5, farX = 40;  // distance from the path, either side
  double span = 200, limit = 12;
  double height = 34, width = 1.6;
  double speed = 1.2;  // strip lengths a second at rate 1
};

// Columns of falling code: planes carrying the glyph strip, each scrolling its own copy at
// the rain's rate, scrolling past and wrapping.
class CodeRain {
 public:
  CodeRain(gfx::Object3D& parent, const CodeRainConfig& config, WorldRandom& random);
  // `glow(col, x, z)` gives each column's brightness this frame.
  void update(double dt, double rate, double move,
              const std::function<double(int, double, double)>& glow);
  int columns() const { return static_cast<int>(cols_.size()); }
  double x(int c) const { return cols_[c].x; }
  double z(int c) const { return cols_[c].z; }
  void setTint(const gfx::Color& c) { tint_ = c; }

 private:
  struct Column {
    double x, z, phase, speed;
    std::shared_ptr<gfx::Mesh> mesh;
  };
  CodeRainConfig cfg_;
  WorldRandom& rnd_;
  std::vector<Column> cols_;
  gfx::Color tint_{1, 1, 1};
};

}  // namespace velqa::worlds::kit

// Many small flat things in one draw each, for worlds seen from straight ahead (boards,
// canvases, meters): a batch of glowing quads (drops, bars, bulbs, ticks) and a batch of text
// labels set in the label face. Both face the camera along +z, blend additively and write no
// depth; a quad's or label's opacity is folded into its colour, which additive blending makes
// the same thing. Plain CPU state: worlds set them every frame and tests read them back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gfx/scene.h"
#include "gfx/texture.h"
#include "worlds/kit/glyphs.h"

namespace velqa::worlds::kit {

// A stop of a white gradient: alpha `alpha` at `at` (0..1 of the radius or the height).
struct AlphaStop {
  double at, alpha;
};
// A size x size white disc whose alpha runs through `stops` from the centre to the rim
// (radius size / 2), linearly between stops and 0 beyond the last. Private to its world.
gfx::TexturePtr radialTexture(int size, const std::vector<AlphaStop>& stops);
// A width x height white strip whose alpha runs through `stops` from the bottom (0) to the
// top (1).
gfx::TexturePtr verticalTexture(int width, int height, const std::vector<AlphaStop>& stops);
// The alpha of `stops` at t (for tests and for painters of their own).
double alphaAt(const std::vector<AlphaStop>& stops, double t);

class QuadBatch {
 public:
  struct Quad {
    gfx::Vec3 centre;
    double width = 0, height = 0;
    gfx::Color colour;  // already multiplied by the opacity
    bool shown = false;
  };

  // `capacity` quads of `map`, all hidden, added to `parent`.
  QuadBatch(gfx::Object3D& parent, gfx::TexturePtr map, int capacity);
  // Quad i centred at `centre`, `width` x `height`, glowing `colour` x `opacity`.
  void set(int i, const gfx::Vec3& centre, double width, double height, const gfx::Color& colour,
           double opacity = 1);
  // Quad i standing on `base` (its bottom edge centre), for bars.
  void stand(int i, const gfx::Vec3& base, double width, double height, const gfx::Color& colour,
             double opacity = 1);
  void hide(int i);
  int capacity() const { return static_cast<int>(quads_.size()); }
  const Quad& quad(int i) const { return quads_[i]; }
  gfx::InstancedMesh& mesh() { return *mesh_; }

 private:
  std::vector<Quad> quads_;
  std::shared_ptr<gfx::InstancedMesh> mesh_;
};

// Labels drawn from the label face in one mesh. Each label is added once at build and keeps
// its place; a frame sets only its colour (black hides it).
class TextBatch {
 public:
  enum class Align { Left, Centre, Right };

  explicit TextBatch(const GlyphAtlas& atlas = labelGlyphs());
  // Adds a label whose glyph cells stand `height` units tall (capitals are about half of that),
  // its baseline through `at`; returns its index. Only before build().
  int add(const std::string& text, const gfx::Vec3& at, double height, Align align = Align::Centre);
  // The width of a label in scene units.
  double width(int label) const { return labels_[label].width; }
  // Makes the mesh, every label hidden, and adds it to `parent`. Nothing is drawn when the
  // atlas could not be read.
  void build(gfx::Object3D& parent);
  void setColour(int label, const gfx::Color& colour, double opacity = 1);
  gfx::Color colour(int label) const { return labels_[label].colour; }
  int count() const { return static_cast<int>(labels_.size()); }
  int glyphCount(int label) const { return labels_[label].glyphs; }
  const std::shared_ptr<gfx::Mesh>& mesh() const { return mesh_; }

 private:
  struct Label {
    int firstVertex = 0, glyphs = 0;
    double width = 0;
    gfx::Color colour{0, 0, 0};
  };
  const GlyphAtlas& atlas_;
  std::vector<Label> labels_;
  std::vector<float> pos_, uv_;
  std::shared_ptr<gfx::Mesh> mesh_;
};

}  // namespace velqa::worlds::kit

/*
 * Paints white gradients into alpha textures and draws many quads or labels through one additive
 * mesh each. The quad batch writes every change to both a mesh instance and a CPU record, which is
 * what readers get back. The text batch works in two phases: add() collects corner positions and
 * atlas coordinates, build() turns them into one mesh, and from then on setColour() rewrites only
 * vertex colours. Black adds no light under this blending, so both batches hide things by
 * colouring them black.
 */
#include "worlds/kit/batches.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "gfx/geometry.h"
#include "gfx/material.h"

namespace velqa::worlds::kit {

namespace {

// The base colour is white so that the instance or vertex colour comes through unchanged. With the
// depth test off, these quads and labels show even behind solid geometry.
std::shared_ptr<gfx::Material> glowMaterial(gfx::TexturePtr map) {
  auto m = gfx::Material::basic({1, 1, 1});
  m->map = std::move(map);
  m->blending = gfx::Blending::Additive;
  m->transparent = true;
  m->depthWrite = false;
  m->depthTest = false;
  m->side = gfx::Side::Double;
  m->fog = false;
  return m;
}

float f(double v) {
  return static_cast<float>(v);
}

}  // namespace

// Stops must be in ascending order of `at`. With stops (0, 1), (0.5, 0.4), (1, 0), t = 0.75 falls
// in the last span and gives 0.4 - 0.4 x 0.25 / 0.5 = 0.2. Before the first stop its alpha holds;
// with no stops the result is 0.
double alphaAt(const std::vector<AlphaStop>& stops, double t) {
  if (stops.empty() || t > stops.back().at) return 0;
  if (t <= stops.front().at) return stops.front().alpha;
  for (size_t k = 1; k < stops.size(); ++k) {
    if (t <= stops[k].at) {
      const AlphaStop &a = stops[k - 1], &b = stops[k];
      const double span = b.at - a.at;
      return span <= 0 ? b.alpha : a.alpha + (b.alpha - a.alpha) * (t - a.at) / span;
    }
  }
  return stops.back().alpha;
}

namespace {

gfx::TexturePtr whiteWithAlpha(int width, int height, const std::function<double(int, int)>& a) {
  // Every byte starts at 255 and only the alpha bytes are overwritten. Transparent pixels
  // therefore stay white, and filtering or mipmaps cannot pull a dark fringe into the edge.
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      px[(static_cast<size_t>(y) * width + x) * 4 + 3] =
          static_cast<uint8_t>(std::lround(std::clamp(a(x, y), 0.0, 1.0) * 255));
    }
  }
  auto t = gfx::Texture::fromPixels(width, height, std::move(px));
  t->mipmaps = true;
  return t;
}

}  // namespace

gfx::TexturePtr radialTexture(int size, const std::vector<AlphaStop>& stops) {
  const double r = size / 2.0;
  return whiteWithAlpha(size, size, [&](int x, int y) {
    // Distances are taken at pixel centres. For size 4, r is 2 and the corner pixel lies at
    // hypot(1.5, 1.5) / 2 = 1.06, past a last stop at 1, so it is fully transparent.
    return alphaAt(stops, std::hypot(x + 0.5 - r, y + 0.5 - r) / r);
  });
}

gfx::TexturePtr verticalTexture(int width, int height, const std::vector<AlphaStop>& stops) {
  // The first row is the bottom of the picture.
  return whiteWithAlpha(width, height,
                        [&](int, int y) { return alphaAt(stops, (y + 0.5) / height); });
}

QuadBatch::QuadBatch(gfx::Object3D& parent, gfx::TexturePtr map, int capacity)
    : quads_(static_cast<size_t>(std::max(1, capacity))) {
  // this->capacity() is the clamped size of quads_; the bare name would be the parameter, which
  // may be zero or negative.
  mesh_ = std::make_shared<gfx::InstancedMesh>(gfx::geometry::plane(1, 1),
                                               glowMaterial(std::move(map)), this->capacity());
  mesh_->frustumCulled = false;
  mesh_->userData.set("velqaDetailApplied", true);  // every quad is part of the picture
  for (int i = 0; i < this->capacity(); ++i) hide(i);
  parent.add(mesh_);
}

// The index is not checked. Negative opacity counts as 0, while opacity above 1 is kept and
// brightens the quad.
void QuadBatch::set(int i, const gfx::Vec3& centre, double width, double height,
                    const gfx::Color& colour, double opacity) {
  Quad& q = quads_[i];
  q.centre = centre;
  q.width = width;
  q.height = height;
  q.colour = colour * f(std::max(0.0, opacity));
  q.shown = width > 0 && height > 0;
  // A bar of zero height is drawn black at a scale of 1e-4, which keeps the transform invertible.
  // The record still holds the size and colour asked for, with `shown` false.
  mesh_->setTransformAt(i, centre, {}, {f(std::max(width, 1e-4)), f(std::max(height, 1e-4)), 1});
  mesh_->setColorAt(i, q.shown ? q.colour : gfx::Color{0, 0, 0});
}

void QuadBatch::stand(int i, const gfx::Vec3& base, double width, double height,
                      const gfx::Color& colour, double opacity) {
  set(i, {base.x, f(base.y + height / 2), base.z}, width, height, colour, opacity);
}

// The centre and size of the last set() stay in the record, so readers must look at `shown` first.
void QuadBatch::hide(int i) {
  Quad& q = quads_[i];
  q.shown = false;
  q.colour = {0, 0, 0};
  mesh_->setTransformAt(i, {0, 0, 0}, {}, {1e-4f, 1e-4f, 1});
  mesh_->setColorAt(i, {0, 0, 0});
}

TextBatch::TextBatch(const GlyphAtlas& atlas) : atlas_(atlas) {}

int TextBatch::add(const std::string& text, const gfx::Vec3& at, double height, Align align) {
  const TextLine line = layoutText(atlas_, text);
  Label label;
  label.firstVertex = static_cast<int>(pos_.size() / 3);
  label.glyphs = static_cast<int>(line.glyphs.size());
  label.width = line.width * height;
  const double left = align == Align::Left    ? at.x
                      : align == Align::Right ? at.x - label.width
                                              : at.x - label.width / 2;
  const double top = at.y + atlas_.baseline() * height, bottom = top - height;
  for (const PlacedGlyph& g : line.glyphs) {
    const double x0 = left + g.x * height, x1 = x0 + height;
    const auto uv = atlas_.uv(g.cell);
    const float corners[4][4] = {{f(x0), f(bottom), uv[0], uv[1]},
                                 {f(x1), f(bottom), uv[2], uv[1]},
                                 {f(x1), f(top), uv[2], uv[3]},
                                 {f(x0), f(top), uv[0], uv[3]}};
    for (const auto& c : corners) {
      pos_.insert(pos_.end(), {c[0], c[1], at.z});
      uv_.insert(uv_.end(), {c[2], c[3]});
    }
  }
  // Text without glyphs still gets an entry, so indices follow the order of the calls.
  labels_.push_back(label);
  return count() - 1;
}

void TextBatch::build(gfx::Object3D& parent) {
  if (!atlas_.ok() || pos_.empty()) return;
  auto g = std::make_shared<gfx::Geometry>();
  const int vertices = static_cast<int>(pos_.size() / 3);
  for (int v = 0; v < vertices; v += 4) {
    // Each glyph owns four consecutive vertices, in the corner order add() wrote them; two
    // triangles share the diagonal from b to b + 2.
    const auto b = static_cast<uint32_t>(v);
    g->index.insert(g->index.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  }
  g->setAttribute("position", 3, pos_);
  g->setAttribute("uv", 2, uv_);
  g->setAttribute("color", 3, std::vector<float>(pos_.size(), 0.0f));
  auto m = glowMaterial(atlas_.texture());
  m->vertexColors = true;
  mesh_ = gfx::makeMesh(g, m);
  mesh_->frustumCulled = false;
  parent.add(mesh_);
}

void TextBatch::setColour(int label, const gfx::Color& colour, double opacity) {
  Label& l = labels_[label];
  const gfx::Color c = colour * f(std::max(0.0, opacity));
  // The comparison is made after opacity is folded in, so a label whose visible colour is
  // unchanged costs no upload.
  if (c.r == l.colour.r && c.g == l.colour.g && c.b == l.colour.b) return;
  l.colour = c;
  // Without a mesh the colour is still recorded and can be read back.
  if (!mesh_) return;
  gfx::BufferAttribute& col = *mesh_->geometry->attribute("color");
  for (int v = l.firstVertex; v < l.firstVertex + 4 * l.glyphs; ++v)
    col.setVec3(v, {c.r, c.g, c.b});
  col.needsUpdate();
}

}  // namespace velqa::worlds::kit

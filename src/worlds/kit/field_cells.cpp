/*
 * Bakes scattered items into one mesh per occupied ground patch, then picks for each frame which
 * patches to draw and how much of each. addLayer bins the items by ground position, writes their
 * transformed copies into common buffers and records every patch's centre and item count. cull
 * works from those records alone, changing visibility and draw ranges but no vertices. The shader
 * text makes the last decision per item, comparing the root stored by addLayer with the eye
 * written by cull. A layer's meshes stay hidden until the first cull after it is added.
 */
#include "worlds/kit/field_cells.h"

#include <algorithm>
#include <cmath>

namespace velqa::worlds::kit {

// The grid starts at -halfExtent and rounds up to whole patches: half side 50 with cells of 30
// gives ceil(100 / 30) = 4 per side, reaching from -50 to 70. At least one patch remains however
// large the cell is.
FieldCells::FieldCells(double halfExtent, double cell)
    : half_(halfExtent),
      cell_(cell),
      side_(std::max(1, static_cast<int>(std::ceil(2 * halfExtent / cell)))) {}

int FieldCells::addLayer(gfx::Object3D& parent, const gfx::GeometryPtr& shape,
                         const std::shared_ptr<gfx::Material>& material,
                         const std::vector<FieldItem>& items, double nearD, double farD) {
  // The shape once, indexed, so every copy is a block of vertices and a block of indices.
  const gfx::BufferAttribute* pos = shape->attribute("position");
  const gfx::BufferAttribute* nor = shape->attribute("normal");
  const int verts = pos ? pos->count() : 0;
  std::vector<uint32_t> shapeIndex = shape->index;
  // A shape without an index is given the plain sequence 0, 1, 2..., so the merging below has a
  // single path.
  if (shapeIndex.empty()) {
    for (int i = 0; i < verts; ++i) shapeIndex.push_back(static_cast<uint32_t>(i));
  }
  // Items sorted into patches, keeping their order (the caller's order is random).
  std::vector<std::vector<int>> members(static_cast<size_t>(side_ * side_));
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const float* m = items[static_cast<size_t>(i)].matrix.m;
    // Elements 12 and 14 of the matrix are the item's x and z. With half side 50 and cells of 10,
    // x = -23 falls in column 2. The clamp puts items on or past the border into an edge patch,
    // keeping the index inside the grid.
    const int cx = std::clamp(static_cast<int>((m[12] + half_) / cell_), 0, side_ - 1);
    const int cz = std::clamp(static_cast<int>((m[14] + half_) / cell_), 0, side_ - 1);
    members[static_cast<size_t>(cz * side_ + cx)].push_back(i);
  }
  Layer layer;
  layer.material = material;
  layer.nearD = nearD;
  layer.farD = farD;
  layer.indicesPerItem = static_cast<int>(shapeIndex.size());
  layer.items = static_cast<int>(items.size());
  material->vertexColors = true;
  // The band and the eye live on the material, not on the mesh, so two layers with different bands
  // need separate materials; the later addLayer would otherwise overwrite the earlier band.
  material->uniforms["uFieldBand"] = gfx::UniformValue::vec3({float(nearD), float(farD), 0});
  material->uniforms["uFieldEye"] = gfx::UniformValue::vec3({0, 0, 0});
  for (int c = 0; c < side_ * side_; ++c) {
    const auto& list = members[static_cast<size_t>(c)];
    // Empty patches get no mesh, so positions in `meshes` and `patches` match each other but not
    // the grid number c.
    if (list.empty()) continue;
    const size_t n = list.size();
    std::vector<float> p, nrm, col, root, band;
    std::vector<uint32_t> index;
    p.reserve(n * verts * 3);
    nrm.reserve(n * verts * 3);
    col.reserve(n * verts * 3);
    root.reserve(n * verts * 4);
    band.reserve(n * verts);
    index.reserve(n * shapeIndex.size());
    for (const int i : list) {
      const FieldItem& it = items[static_cast<size_t>(i)];
      const gfx::Mat4& m = it.matrix;
      const gfx::Vec3 at{m.m[12], m.m[13], m.m[14]};
      // The length of the matrix's first column is the item's scale, which holds for all axes only
      // because the scale is uniform.
      const float scale = std::hypot(m.m[0], m.m[1], m.m[2]);
      // Taken before this item's vertices are appended, so its indices point into its own block:
      // with 5 vertices per shape, the third item has base 10 and shape index 3 becomes 13.
      const uint32_t base = static_cast<uint32_t>(p.size() / 3);
      for (int v = 0; v < verts; ++v) {
        const gfx::Vec3 w = m.transformPoint(pos->vec3(v));
        p.insert(p.end(), {w.x, w.y, w.z});
        if (nor) {
          // A turn and a uniform scale: the direction part of the matrix, renormalised.
          const gfx::Vec3 d = gfx::normalize(m.transformDirection(nor->vec3(v)));
          nrm.insert(nrm.end(), {d.x, d.y, d.z});
        }
        col.insert(col.end(), {it.colour.r, it.colour.g, it.colour.b});
        root.insert(root.end(), {at.x, at.y, at.z, scale});
        band.push_back(it.band);
      }
      for (const uint32_t k : shapeIndex) index.push_back(base + k);
    }
    auto g = std::make_shared<gfx::Geometry>();
    g->setAttribute("position", 3, std::move(p));
    if (nor) g->setAttribute("normal", 3, std::move(nrm));
    g->setAttribute("color", 3, std::move(col));
    g->setAttribute("aRoot", 4, std::move(root));
    g->setAttribute("aBand", 1, std::move(band));
    g->index = std::move(index);
    auto mesh = gfx::makeMesh(g, material);
    mesh->visible = false;
    parent.add(mesh);
    layer.meshes.push_back(mesh);
    // c was built as row x side + column, so the remainder gives the column and the whole-number
    // division the row; adding 0.5 moves from the patch's corner to its centre.
    layer.patches.push_back({-half_ + (c % side_ + 0.5) * cell_, -half_ + (c / side_ + 0.5) * cell_,
                             static_cast<int>(n)});
  }
  layers_.push_back(std::move(layer));
  return static_cast<int>(layers_.size()) - 1;
}

void FieldCells::cull(const gfx::Vec3& eye, double detail) {
  const double reach = cell_ * M_SQRT1_2;  // centre to corner
  detail = std::clamp(detail, 0.0, 1.0);
  for (Layer& layer : layers_) {
    layer.material->uniforms["uFieldEye"] = gfx::UniformValue::vec3(eye);
    for (size_t k = 0; k < layer.meshes.size(); ++k) {
      const Patch& pt = layer.patches[k];
      const double d = std::hypot(pt.cx - eye.x, pt.cz - eye.z);
      // Widening the test by the half diagonal keeps a patch if any part of it may touch the band:
      // with cells of 10 (reach about 7.07) and a far distance of 60, a patch centred 65 away is
      // still shown.
      const bool inBand = d - reach < layer.farD && d + reach >= layer.nearD;
      gfx::Mesh& mesh = *layer.meshes[k];
      mesh.visible = inBand;
      // Rounds to the nearest item but keeps at least one: 7 items at detail 0.5 draw 4, and
      // detail 0 still draws 1.
      const int drawn = std::max(1, static_cast<int>(std::floor(pt.items * detail + 0.5)));
      // Cutting the index list short drops whole items, because addLayer appended the indices item
      // by item with the same count for each.
      mesh.geometry->drawRange = {0, drawn * layer.indicesPerItem};
    }
  }
}

int FieldCells::itemCount(int layer) const {
  return layers_[static_cast<size_t>(layer)].items;
}

int FieldCells::shownPatches(int layer) const {
  int n = 0;
  for (const auto& m : layers_[static_cast<size_t>(layer)].meshes) n += m->visible ? 1 : 0;
  return n;
}

int FieldCells::drawnItems(int layer) const {
  const Layer& l = layers_[static_cast<size_t>(layer)];
  int n = 0;
  for (const auto& m : l.meshes) {
    // Turns the index count set by cull back into items; the lower limit of 1 avoids dividing by
    // zero for a shape without vertices.
    if (m->visible) n += m->geometry->drawRange.count / std::max(1, l.indicesPerItem);
  }
  return n;
}

std::string fieldBandHead() {
  return "in vec4 aRoot;\nuniform vec3 uFieldEye;\nuniform vec3 uFieldBand;\n";
}

// All vertices of an item share one aRoot, so they pass or fail together. The near limit is
// inclusive and the far one exclusive: where one layer ends at 30 and the next begins at 30, an
// item exactly 30 away is drawn by the second alone.
std::string fieldBandVertex() {
  // Outside the band every vertex of the item goes beyond the far plane, so its triangles are
  // clipped whole.
  return R"(
  {
    float fieldD = length(aRoot.xz - uFieldEye.xz);
    if (fieldD < uFieldBand.x || fieldD >= uFieldBand.y) gl_Position = vec4(0.0, 0.0, 2.0, 1.0);
  }
)";
}

}  // namespace velqa::worlds::kit

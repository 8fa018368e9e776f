// Thousands of small copies of one shape (flowers, grass blades, pebbles) merged into one mesh
// per square patch of ground. A software rasteriser runs its whole vertex stage once per
// instance, so a field of instanced copies costs far more than the same vertices in a few
// meshes: merged, a patch is one draw, patches outside the item's distance band are skipped,
// and the renderer's view culling skips the patches behind the camera.
//
// Every vertex carries its item's root ("aRoot": x, y, z and the item's scale) and its band
// ("aBand"), and "color" holds the item's colour (the material needs vertex colours). The
// vertex code of fieldBandVertex() drops the items that stand nearer or farther than the
// layer's band, so patches that straddle the band's edge hand over exactly per item.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gfx/geometry.h"
#include "gfx/material.h"
#include "gfx/scene.h"

namespace velqa::worlds::kit {

struct FieldItem {
  gfx::Mat4 matrix;  // the item's place, turn and (uniform) scale
  gfx::Color colour{1, 1, 1};
  float band = 0;
};

class FieldCells {
 public:
  // Patches of `cell` x `cell` over the square of half side `halfExtent` around the origin.
  FieldCells(double halfExtent, double cell);

  // Adds a layer: `shape` merged at every item into the patches, drawn with `material` between
  // `nearD` and `farD` of the eye (ground distance). Returns the layer's index.
  int addLayer(gfx::Object3D& parent, const gfx::GeometryPtr& shape,
               const std::shared_ptr<gfx::Material>& material, const std::vector<FieldItem>& items,
               double nearD, double farD);

  // Shows the patches of each layer that reach into its band around `eye`, writes the eye into
  // every layer material's "uFieldEye" uniform, and draws the first round(n x detail) items of
  // each patch (items are in random order, so a lower detail thins the field evenly).
  void cull(const gfx::Vec3& eye, double detail = 1);

  int layerCount() const { return static_cast<int>(layers_.size()); }
  int itemCount(int layer) const;
  // Patches of the layer shown after the last cull.
  int shownPatches(int layer) const;
  // Items of the layer drawn after the last cull (the band test in the shader aside).
  int drawnItems(int layer) const;
  const std::vector<std::shared_ptr<gfx::Mesh>>& patches(int layer) const {
    return layers_[static_cast<size_t>(layer)].meshes;
  }

 private:
  struct Patch {
    double cx, cz;
    int items;
  };
  struct Layer {
    std::vector<std::shared_ptr<gfx::Mesh>> meshes;
    std::vector<Patch> patches;
    std::shared_ptr<gfx::Material> material;
    double nearD, farD;
    int indicesPerItem;
    int items;
  };
  double half_, cell_;
  int side_;
  std::vector<Layer> layers_;
};

// Vertex shader declarations and the test for a field layer's material: put fieldBandHead()
// into the vertex head and fieldBandVertex() at the end of the vertex code (after gl_Position
// is written). "uFieldBand" holds near and far distance.
std::string fieldBandHead();
std::string fieldBandVertex();

}  // namespace velqa::worlds::kit

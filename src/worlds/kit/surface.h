// A grid surface in the ground plane re-heighted every frame by a height function: dunes that
// roll past, a lake's swell, a stream's ripples. Normals are recomputed after each update, so
// the light follows the shape. Plain CPU work; the world's logic tests run it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "gfx/material.h"
#include "gfx/scene.h"

namespace velqa::worlds::kit {

using HeightFn = std::function<double(double x, double z)>;

class HeightGrid {
 public:
  // `cols` x `rows` tiles over `width` x `depth`, centred on x 0 and on `centreZ`.
  HeightGrid(gfx::Object3D& parent, double width, double depth, int cols, int rows,
             std::shared_ptr<gfx::Material> material, double centreZ = 0);
  // Sets every vertex's height to height(x, z) and recomputes the normals.
  void update(const HeightFn& height);
  // A surface that rolls toward the camera by `scroll` units: heightAtRest(x, z) is its shape
  // before any travel. The grid slides with the surface by the part of a row it has travelled
  // and is re-heighted only when a whole row has passed, so a frame mostly costs nothing; the
  // vertices always sit on the surface. True when it was re-heighted.
  bool roll(const HeightFn& heightAtRest, double scroll);
  double rowDepth() const { return rowDepth_; }
  gfx::Mesh& mesh() { return *mesh_; }
  int vertexCount() const { return static_cast<int>(base_.size() / 2); }

 private:
  std::vector<float> base_;  // x, z per vertex
  double rowDepth_ = 1;
  long rolledRows_ = -1;  // whole rows travelled at the last re-height
  std::shared_ptr<gfx::Mesh> mesh_;
};

// Rings spreading on a water surface from a pool that never allocates: ring k of a ripple of
// life L at age a (k = a / L) has radius 0.6 + grow x k and opacity peak x (1 - k)^2. A
// request with every ring busy is dropped.
class Ripples {
 public:
  Ripples(gfx::Object3D& parent, int count, const gfx::Color& colour, double grow = 14,
          double peak = 0.55);
  // False when every ring is busy.
  bool start(double x, double y, double z, double life);
  void update(double dt, double moveZ = 0);
  int live() const;

 private:
  struct Ring {
    double age = -1, life = 1;
    std::shared_ptr<gfx::Mesh> mesh;
  };
  double grow_, peak_;
  std::vector<Ring> rings_;
};

}  // namespace velqa::worlds::kit

// City blocks for the worlds that drive through towns: painted pictures of lit windows, and an
// instanced set of boxes that wear them with windows of one size on every block (each
// instance scales the picture by its own width and height; roofs take the picture's unlit
// corner).
#pragma once

#include <cstdint>
#include <memory>

#include "gfx/material.h"
#include "gfx/scene.h"
#include "gfx/texture.h"

namespace velqa::worlds::kit {

// How a window picture is painted: a dark wall with a grid of windows, some of them lit warm
// or cool.
struct WindowStyle {
  int width = 256, height = 512;
  int stepX = 7, stepY = 9;   // window pitch, pixels
  int winW = 4, winH = 5;     // window size, pixels
  double litShare = 0.3;      // share of windows lit
  double warmShare = 0.72;    // share of the lit ones that are warm
  float wall[3] = {0, 0, 0};  // the unlit wall
};
gfx::TexturePtr paintWindows(const WindowStyle& style, unsigned long long seed);

class CityBlocks {
 public:
  // `windowsPerUnit`: how many picture pixels cover one world unit across and up.
  CityBlocks(gfx::Scene& scene, int count, uint32_t wallColour, gfx::TexturePtr windows,
             double unitsAcross, double unitsUp);
  // Block i standing on the ground at (x, z), w x h x d.
  void place(int i, double x, double z, double w, double h, double d);
  void hide(int i, double z);
  gfx::Material& material() { return *material_; }
  gfx::InstancedMesh& mesh() { return *mesh_; }

 private:
  std::shared_ptr<gfx::Material> material_;
  std::shared_ptr<gfx::InstancedMesh> mesh_;
  double unitsAcross_, unitsUp_;
};

}  // namespace velqa::worlds::kit

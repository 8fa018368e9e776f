/*
 * Paints a picture of lit windows from a seed and wears it as the emission of one instanced box
 * mesh. Each instance carries a texture scale that the vertex shader applies, so place() must set
 * the transform and that scale together. hide() changes only the transform.
 */
#include "worlds/kit/city.h"

#include <algorithm>

#include "gfx/geometry.h"
#include "platform/gpu/canvas2d.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

namespace {
float f(double v) {
  return static_cast<float>(v);
}
}  // namespace

gfx::TexturePtr paintWindows(const WindowStyle& style, unsigned long long seed) {
  auto t = gfx::Texture::painted(
      style.width, style.height, [style, seed](platform::gpu::Canvas2D& c, int w, int h) {
        // The generator is created inside the painter, so painting again restarts from the seed
        // and repeats the same draws.
        WorldRandom rnd(seed);
        c.fillRect(0, 0, static_cast<float>(w), static_cast<float>(h),
                   {style.wall[0], style.wall[1], style.wall[2], 1});
        // The margins keep the border of the picture in plain wall colour, which the roofs rely
        // on.
        for (int y = 4; y < h - style.winH - 1; y += style.stepY) {
          for (int x = 3; x < w - style.winW; x += style.stepX) {
            if (rnd() >= style.litShare) continue;
            const bool warm = rnd() < style.warmShare;
            // Lit windows vary in alpha from 0.25 to 0.8.
            const float a = static_cast<float>(0.25 + rnd() * 0.55);
            const platform::gpu::Rgba col =
                warm ? platform::gpu::Rgba{1.0f, 211 / 255.0f, 145 / 255.0f, a}
                     : platform::gpu::Rgba{165 / 255.0f, 205 / 255.0f, 1.0f, a};
            c.fillRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(style.winW),
                       static_cast<float>(style.winH), col);
          }
        }
      });
  t->colorSpace = gfx::ColorSpace::Srgb;
  t->wrapS = t->wrapT = gfx::Wrap::Repeat;
  return t;
}

CityBlocks::CityBlocks(gfx::Scene& scene, int count, uint32_t wallColour, gfx::TexturePtr windows,
                       double unitsAcross, double unitsUp)
    : unitsAcross_(unitsAcross), unitsUp_(unitsUp) {
  material_ = gfx::Material::standard(gfx::Color::hex(wallColour), 0.8f, 0.25f);
  material_->emissive = {1, 1, 1};
  material_->emissiveMap = std::move(windows);
  material_->emissiveIntensity = 0.55f;
  material_->injection.vertexHead = "in vec2 aWindowScale;\n";
  // Faces pointing up or down sample one point in the picture's corner: 0.001 of a 256-pixel width
  // is about a quarter of a pixel, well inside the unlit margin.
  material_->injection.vertexEnd =
      "  vUv *= aWindowScale;\n"
      "  if (abs(aNormal.y) > 0.5) vUv = vec2(0.001, 0.001);\n";
  mesh_ = std::make_shared<gfx::InstancedMesh>(gfx::geometry::box(1, 1, 1), material_, count);
  gfx::BufferAttribute& scale = mesh_->instanceAttributes["aWindowScale"];
  scale.itemSize = 2;
  scale.data.assign(static_cast<size_t>(count) * 2, 1.0f);
  scene.add(mesh_);
}

void CityBlocks::place(int i, double x, double z, double w, double h, double d) {
  // The box is sunk by 0.1: at h = 10 its centre is at 4.9 and its foot at -0.1.
  mesh_->setTransformAt(i, {f(x), f(h / 2 - 0.1), f(z)}, {}, {f(w), f(h), f(d)});
  gfx::BufferAttribute& scale = mesh_->instanceAttributes["aWindowScale"];
  // The wider of w and d sets the horizontal repeat for all four walls. With unitsAcross_ = 16, a
  // block of 8 x 24 repeats the picture 1.5 times.
  const float sx = f(std::max(w, d) / unitsAcross_), sy = f(h / unitsUp_);
  // The scales are uploaded only when they differ, so moving a block of constant size touches just
  // its transform.
  if (scale.data[i * 2] != sx || scale.data[i * 2 + 1] != sy) {
    scale.data[i * 2] = sx;
    scale.data[i * 2 + 1] = sy;
    scale.needsUpdate();
  }
}

void CityBlocks::hide(int i, double z) {
  // An instance cannot be removed singly, so it is shrunk and put far below the ground.
  mesh_->setTransformAt(i, {0, -50, f(z)}, {}, {0.001f, 0.001f, 0.001f});
}

}  // namespace velqa::worlds::kit

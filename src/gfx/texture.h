// Textures: pixels held on the CPU (8-bit or floating point), or painted through the GPU 2D
// canvas on first use. The GPU copy is made lazily by the renderer; a painter runs then, so
// building a scene that uses painted textures needs no GPU.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "gfx/math.h"
#include "gfx/user_data.h"

namespace velqa::platform::gpu {
class Canvas2D;
}

namespace velqa::gfx {

enum class Wrap { Clamp, Repeat, Mirror };
enum class ColorSpace { Linear, Srgb };

// Paints the picture of a texture onto a canvas of its size (origin top left, y down; the
// canvas starts fully transparent).
using Painter = std::function<void(platform::gpu::Canvas2D& canvas, int width, int height)>;

class Texture {
 public:
  // 8-bit RGBA, first row at the bottom of the picture (v = 0).
  static std::shared_ptr<Texture> fromPixels(int width, int height, std::vector<uint8_t> rgba);
  // Floating-point RGBA in linear light (HDR images), first row at v = 0.
  static std::shared_ptr<Texture> fromFloatPixels(int width, int height, std::vector<float> rgba);
  static std::shared_ptr<Texture> painted(int width, int height, Painter painter);

  Texture() = default;
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  bool isPainted() const { return static_cast<bool>(painter_); }
  bool isFloat() const { return float_ != nullptr; }
  const std::vector<uint8_t>* pixels() const { return bytes_.get(); }
  const std::vector<float>* floatPixels() const { return float_.get(); }

  Wrap wrapS = Wrap::Clamp, wrapT = Wrap::Clamp;
  bool linearFilter = true;
  bool mipmaps = true;
  ColorSpace colorSpace = ColorSpace::Linear;
  // Applied to uv in the shader: uv * repeat + offset.
  Vec2 repeat{1, 1}, offset{0, 0};
  // As a scene background: a panorama looked up by view direction (equirectangular), rather
  // than a picture stretched over the screen.
  bool equirectangular = false;
  // Shared textures live for the process: no world's teardown releases them.
  bool shared = false;
  UserData userData;

  void needsUpdate() { ++version_; }
  uint32_t version() const { return version_; }

  // A private copy: the same picture, its own sampling settings and GPU object, not shared.
  std::shared_ptr<Texture> ownCopy() const;

  // Gives back the GPU copy.
  void dispose();

  // GPU side, managed by the renderer. Painted and 8-bit textures hold premultiplied alpha
  // when `premultiplied` is set (canvas paintings are).
  unsigned glTexture = 0;
  uint32_t sentVersion = std::numeric_limits<uint32_t>::max();
  bool premultiplied = false;
  const Painter& painter() const { return painter_; }

 private:
  int width_ = 0, height_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::shared_ptr<const std::vector<float>> float_;
  Painter painter_;
  uint32_t version_ = 0;
};

using TexturePtr = std::shared_ptr<Texture>;

}  // namespace velqa::gfx

// A 2D drawing context on the GPU: what the 2D modes and the visual host's compositing draw
// with. Shapes are batched into one vertex stream and drawn with a single program whose
// fragment stage shades circles, rings and radial gradients analytically (anti-aliased),
// so a frame of a few thousand stars and bursts costs a handful of draw calls.
//
// Coordinates are pixels of the bound target, origin at the top left, y pointing down.
// Colours are given straight (not premultiplied) RGBA in 0..1; targets hold premultiplied
// colour, so a translucent canvas drawn onto another composes as it would on a web canvas.
#pragma once

#include <memory>
#include <vector>

#include "platform/gpu/program.h"

namespace velqa::platform::gpu {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
};

// Hue in degrees (any value, wrapped), saturation and lightness in percent, alpha 0..1.
Rgba hsla(double hueDeg, double satPct, double lightPct, double alpha);

enum class Composite {
  SourceOver,  // normal alpha blending
  Lighter,     // additive light
};

struct GradientStop {
  float offset;  // 0..1 along the radius
  Rgba colour;
};

class Canvas2D {
 public:
  // Needs a current GL context; throws std::runtime_error when the program cannot be built.
  Canvas2D();
  ~Canvas2D();
  Canvas2D(const Canvas2D&) = delete;
  Canvas2D& operator=(const Canvas2D&) = delete;

  // Starts drawing into `target` (bound, viewport set, normal compositing).
  void begin(const RenderTarget& target);
  // Starts drawing into the framebuffer `fbo` of the given size (0: the window).
  void beginFramebuffer(unsigned fbo, int width, int height);
  // Draws what is batched; call before anything else uses GL.
  void end();

  void setComposite(Composite c);
  Composite composite() const { return composite_; }
  void clear(Rgba colour);

  void fillRect(float x, float y, float w, float h, Rgba colour);
  void fillCircle(float x, float y, float r, Rgba colour);
  void strokeCircle(float x, float y, float r, float lineWidth, Rgba colour);
  // An ellipse with radii rx, ry, turned by `rotation` radians (clockwise on screen, as the
  // y axis points down).
  void fillEllipse(float x, float y, float rx, float ry, float rotation, Rgba colour);
  // Fills a circle of radius r with a radial gradient of 2 or 3 stops (first at 0, last at 1).
  void fillRadialGradient(float x, float y, float r, const GradientStop* stops, int count);
  void fillTriangle(float x0, float y0, float x1, float y1, float x2, float y2, Rgba colour);
  // A polygon that is star-shaped around its first point's centre (x, y), drawn as a fan.
  void fillFan(float cx, float cy, const float* xy, int count, Rgba colour);
  // An open polyline of `count` points (x, y pairs) with mitred joins.
  void strokePolyline(const float* xy, int count, float width, Rgba colour);
  // Draws a target's picture scaled into the rectangle, multiplied by alpha.
  void drawImage(const RenderTarget& source, float x, float y, float w, float h, float alpha);

  int width() const { return width_; }
  int height() const { return height_; }
  // Draw calls issued since begin(), for tests and benchmarks.
  int drawCalls() const { return drawCalls_; }

 private:
  enum Kind { Solid = 0, Disc = 1, Ring = 2, Gradient = 3, Image = 4 };
  void vertex(float x, float y, float u, float v, const Rgba& c0, const Rgba& c1, const Rgba& c2,
              float kind, float p1);
  void quad(float x, float y, float halfW, float halfH, const Rgba& c0, const Rgba& c1,
            const Rgba& c2, float kind, float p1, float extent);
  void solidTri(float x0, float y0, float x1, float y1, float x2, float y2, const Rgba& c);
  void flush();
  void applyBlend() const;

  std::shared_ptr<Program> program_;
  unsigned vao_ = 0, vbo_ = 0;
  int uSize_ = -1, uTex_ = -1;
  std::vector<float> verts_;
  Composite composite_ = Composite::SourceOver;
  unsigned boundTexture_ = 0;
  int width_ = 1, height_ = 1;
  int drawCalls_ = 0;
  bool active_ = false;
};

}  // namespace velqa::platform::gpu

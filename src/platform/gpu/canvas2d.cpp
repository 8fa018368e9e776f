/*
 * Turns 2D shapes into triangles queued in verts_ and sends the queue to GL in one draw call when
 * flush() runs. Each vertex carries its own colours, shape kind and parameter, so unlike shapes
 * share a batch; a change of composite mode or source texture forces an early flush. begin() or
 * beginFramebuffer() must come first, since they set the framebuffer, viewport and blending that
 * later flushes rely on, and end() must come last to draw what is still queued.
 */
#include "platform/gpu/canvas2d.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velqa::platform::gpu {

namespace {

// x, y, u, v, c0 (4), c1 (4), c2 (4), kind, p1
constexpr int FLOATS_PER_VERTEX = 18;

constexpr const char* VERT = "/shaders/canvas2d/canvas2d.vert";
constexpr const char* FRAG = "/shaders/canvas2d/canvas2d.frag";

}  // namespace

// With hue 120, saturation 100 and lightness 50, h / 30 is 4 and a is 0.5, so f(0) = 0, f(8) = 1
// and f(4) = 0: pure green.
Rgba hsla(double hueDeg, double satPct, double lightPct, double alpha) {
  // fmod keeps the sign of its input, so 360 is added and the result wrapped once more: -30
  // becomes 330.
  const double h = std::fmod(std::fmod(hueDeg, 360.0) + 360.0, 360.0);
  const double s = std::clamp(satPct / 100.0, 0.0, 1.0);
  const double l = std::clamp(lightPct / 100.0, 0.0, 1.0);
  const auto f = [&](double n) {
    const double k = std::fmod(n + h / 30.0, 12.0);
    const double a = s * std::min(l, 1 - l);
    return static_cast<float>(l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0})));
  };
  return {f(0), f(8), f(4), static_cast<float>(std::clamp(alpha, 0.0, 1.0))};
}

Canvas2D::Canvas2D() {
  std::string err;
  program_ = ProgramCache::instance().get(shaderSource(VERT), shaderSource(FRAG), &err);
  if (!program_) throw std::runtime_error("2D canvas: " + err);
  uSize_ = program_->uniform("uSize");
  uTex_ = program_->uniform("uTex");
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  const GLsizei stride = FLOATS_PER_VERTEX * sizeof(float);
  // The sizes add up to FLOATS_PER_VERTEX and must follow the order in which vertex() writes. The
  // offsets come out as 0, 2, 4, 8, 12 and 16 floats, and the index is the attribute location the
  // vertex shader has to use.
  const int sizes[] = {2, 2, 4, 4, 4, 2};
  size_t offset = 0;
  for (int i = 0; i < 6; ++i) {
    glEnableVertexAttribArray(i);
    glVertexAttribPointer(i, sizes[i], GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offset * sizeof(float)));
    offset += sizes[i];
  }
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  verts_.reserve(FLOATS_PER_VERTEX * 6 * 2048);
}

Canvas2D::~Canvas2D() {
  glDeleteVertexArrays(1, &vao_);
  glDeleteBuffers(1, &vbo_);
}

void Canvas2D::begin(const RenderTarget& target) {
  beginFramebuffer(target.framebuffer(), target.width(), target.height());
}

// Vertices still queued from an earlier frame are dropped here, not drawn, so end() has to run
// before the next begin.
void Canvas2D::beginFramebuffer(unsigned fbo, int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, width_, height_);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glEnable(GL_BLEND);
  // Set directly, since setComposite() returns early on an unchanged mode and would leave the
  // blend function as other code left it.
  composite_ = Composite::SourceOver;
  applyBlend();
  boundTexture_ = 0;
  drawCalls_ = 0;
  verts_.clear();
  active_ = true;
}

void Canvas2D::end() {
  flush();
  glDisable(GL_BLEND);
  glUseProgram(0);
  glBindVertexArray(0);
  active_ = false;
}

// The source factor is GL_ONE because the fragment colour is taken as already multiplied by its
// alpha. A half-transparent white, 0.5, over a channel of 0.4 gives 0.5 + 0.4 * 0.5 = 0.7 in the
// normal mode and 0.9 in the additive one.
void Canvas2D::applyBlend() const {
  if (composite_ == Composite::Lighter) {
    glBlendFunc(GL_ONE, GL_ONE);
  } else {
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  }
}

void Canvas2D::setComposite(Composite c) {
  if (c == composite_) return;
  // The blend function holds for a whole draw call, so the queue must be drawn under the old mode
  // first.
  flush();
  composite_ = c;
  applyBlend();
}

// The clear covers the whole framebuffer and would hide the queued shapes anyway, so they are
// discarded undrawn.
void Canvas2D::clear(Rgba colour) {
  verts_.clear();
  glClearColor(colour.r, colour.g, colour.b, colour.a);
  glClear(GL_COLOR_BUFFER_BIT);
}

// An empty queue issues no draw call. Program, uniforms, texture and buffers are set on each
// flush, but framebuffer, viewport and blending are not, so other GL code run between begin and
// end must leave those alone.
void Canvas2D::flush() {
  if (verts_.empty()) return;
  glUseProgram(program_->id());
  glUniform2f(uSize_, static_cast<float>(width_), static_cast<float>(height_));
  glUniform1i(uTex_, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, boundTexture_);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(verts_.size() * sizeof(float)),
               verts_.data(), GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(verts_.size() / FLOATS_PER_VERTEX));
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  ++drawCalls_;
  verts_.clear();
}

void Canvas2D::vertex(float x, float y, float u, float v, const Rgba& c0, const Rgba& c1,
                      const Rgba& c2, float kind, float p1) {
  const float vtx[FLOATS_PER_VERTEX] = {x,    y,    u,    v,    c0.r, c0.g, c0.b, c0.a, c1.r,
                                        c1.g, c1.b, c1.a, c2.r, c2.g, c2.b, c2.a, kind, p1};
  verts_.insert(verts_.end(), vtx, vtx + FLOATS_PER_VERTEX);
}

// A square around (x, y) whose local coordinates run to ±extent at its edges.
void Canvas2D::quad(float x, float y, float halfW, float halfH, const Rgba& c0, const Rgba& c1,
                    const Rgba& c2, float kind, float p1, float extent) {
  const float x0 = x - halfW, x1 = x + halfW, y0 = y - halfH, y1 = y + halfH;
  const float e = extent;
  vertex(x0, y0, -e, -e, c0, c1, c2, kind, p1);
  vertex(x1, y0, e, -e, c0, c1, c2, kind, p1);
  vertex(x1, y1, e, e, c0, c1, c2, kind, p1);
  vertex(x0, y0, -e, -e, c0, c1, c2, kind, p1);
  vertex(x1, y1, e, e, c0, c1, c2, kind, p1);
  vertex(x0, y1, -e, e, c0, c1, c2, kind, p1);
}

void Canvas2D::solidTri(float x0, float y0, float x1, float y1, float x2, float y2, const Rgba& c) {
  vertex(x0, y0, 0, 0, c, c, c, Solid, 0);
  vertex(x1, y1, 0, 0, c, c, c, Solid, 0);
  vertex(x2, y2, 0, 0, c, c, c, Solid, 0);
}

void Canvas2D::fillRect(float x, float y, float w, float h, Rgba colour) {
  solidTri(x, y, x + w, y, x + w, y + h, colour);
  solidTri(x, y, x + w, y + h, x, y + h, colour);
}

void Canvas2D::fillCircle(float x, float y, float r, Rgba colour) {
  if (!(r > 0) || colour.a <= 0) return;
  // One pixel of margin for the anti-aliased edge.
  const float half = r + 1.0f;
  // Local length 1 falls on the radius, not on the quad's edge: r = 10 gives half = 11 and an
  // extent of 1.1.
  quad(x, y, half, half, colour, colour, colour, Disc, 0, half / r);
}

void Canvas2D::fillEllipse(float x, float y, float rx, float ry, float rotation, Rgba colour) {
  if (!(rx > 0) || !(ry > 0) || colour.a <= 0) return;
  // A turned quad whose local coordinates reach the unit circle at the ellipse's edge, with
  // one pixel of margin on each axis for the anti-aliased rim.
  const float hx = rx + 1.0f, hy = ry + 1.0f;
  const float ex = hx / rx, ey = hy / ry;
  const float c = std::cos(rotation), s = std::sin(rotation);
  // Turns the corner about the centre but passes u and v unturned, so shading works in the
  // ellipse's own axes.
  const auto corner = [&](float lx, float ly, float u, float v) {
    vertex(x + lx * c - ly * s, y + lx * s + ly * c, u, v, colour, colour, colour, Disc, 0);
  };
  corner(-hx, -hy, -ex, -ey);
  corner(hx, -hy, ex, -ey);
  corner(hx, hy, ex, ey);
  corner(-hx, -hy, -ex, -ey);
  corner(hx, hy, ex, ey);
  corner(-hx, hy, -ex, ey);
}

void Canvas2D::strokeCircle(float x, float y, float r, float lineWidth, Rgba colour) {
  if (!(r > 0) || !(lineWidth > 0) || colour.a <= 0) return;
  const float half = r + lineWidth * 0.5f + 1.0f;
  // The parameter is half the line width as a fraction of the radius: r = 10 with a 4 pixel line
  // gives half = 13, 0.2 here and an extent of 1.3.
  quad(x, y, half, half, colour, colour, colour, Ring, lineWidth * 0.5f / r, half / r);
}

void Canvas2D::fillRadialGradient(float x, float y, float r, const GradientStop* stops, int count) {
  if (!(r > 0) || count < 2) return;
  Rgba c0 = stops[0].colour, c1, c2;
  float mid = 0.5f;
  // Two stops are widened to three with their average at 0.5, which lies on the straight ramp
  // between them: alphas 1 and 0 get a middle of 0.5.
  if (count == 2) {
    c2 = stops[1].colour;
    c1 = {(c0.r + c2.r) / 2, (c0.g + c2.g) / 2, (c0.b + c2.b) / 2, (c0.a + c2.a) / 2};
  } else {
    c1 = stops[1].colour;
    c2 = stops[2].colour;
    mid = stops[1].offset;
  }
  if (c0.a <= 0 && c1.a <= 0 && c2.a <= 0) return;
  quad(x, y, r, r, c0, c1, c2, Gradient, mid, 1.0f);
}

void Canvas2D::fillTriangle(float x0, float y0, float x1, float y1, float x2, float y2,
                            Rgba colour) {
  if (colour.a <= 0) return;
  solidTri(x0, y0, x1, y1, x2, y2, colour);
}

void Canvas2D::fillFan(float cx, float cy, const float* xy, int count, Rgba colour) {
  if (colour.a <= 0 || count < 2) return;
  for (int i = 0; i < count; ++i) {
    // The modulo joins the last point back to the first, so the outline need not repeat its start.
    const int j = (i + 1) % count;
    solidTri(cx, cy, xy[2 * i], xy[2 * i + 1], xy[2 * j], xy[2 * j + 1], colour);
  }
}

void Canvas2D::strokePolyline(const float* xy, int count, float width, Rgba colour) {
  if (count < 2 || !(width > 0) || colour.a <= 0) return;
  const float hw = width * 0.5f;
  // Offset points on both sides, with mitred joins limited to avoid spikes.
  std::vector<float> left(2 * count), right(2 * count);
  for (int i = 0; i < count; ++i) {
    const int a = std::max(0, i - 1), b = std::min(count - 1, i + 1);
    float dx0 = xy[2 * i] - xy[2 * a], dy0 = xy[2 * i + 1] - xy[2 * a + 1];
    float dx1 = xy[2 * b] - xy[2 * i], dy1 = xy[2 * b + 1] - xy[2 * i + 1];
    const auto norm = [](float& x, float& y) {
      const float l = std::sqrt(x * x + y * y);
      if (l > 1e-6f) {
        x /= l;
        y /= l;
      }
    };
    if (i == 0) {
      dx0 = dx1;
      dy0 = dy1;
    }
    if (i == count - 1) {
      dx1 = dx0;
      dy1 = dy0;
    }
    norm(dx0, dy0);
    norm(dx1, dy1);
    float tx = dx0 + dx1, ty = dy0 + dy1;
    norm(tx, ty);
    // Opposite directions cancel out when the line doubles back on itself; the outgoing direction
    // then serves as the tangent.
    if (tx == 0 && ty == 0) {
      tx = dx1;
      ty = dy1;
    }
    const float nx = -ty, ny = tx;
    // The cosine between the join's normal and the outgoing segment's normal; dividing the half
    // width by it keeps the line's width constant through a bend. A right angle with width 4 gives
    // 2 / 0.707 = 2.83, and the floor of 0.25 caps the offset at four half widths in sharp turns.
    const float cosHalf = std::max(0.25f, nx * -dy1 + ny * dx1);
    const float m = hw / cosHalf;
    left[2 * i] = xy[2 * i] + nx * m;
    left[2 * i + 1] = xy[2 * i + 1] + ny * m;
    right[2 * i] = xy[2 * i] - nx * m;
    right[2 * i + 1] = xy[2 * i + 1] - ny * m;
  }
  for (int i = 0; i + 1 < count; ++i) {
    solidTri(left[2 * i], left[2 * i + 1], right[2 * i], right[2 * i + 1], left[2 * i + 2],
             left[2 * i + 3], colour);
    solidTri(right[2 * i], right[2 * i + 1], right[2 * i + 2], right[2 * i + 3], left[2 * i + 2],
             left[2 * i + 3], colour);
  }
}

void Canvas2D::drawImage(const RenderTarget& source, float x, float y, float w, float h,
                         float alpha) {
  if (alpha <= 0 || !source.valid()) return;
  // A draw call samples a single texture, so a new source first flushes the queue. Only the
  // texture name is kept and the picture is read when the batch is drawn, so the source must stay
  // alive and unchanged until then.
  if (boundTexture_ != source.texture()) {
    flush();
    boundTexture_ = source.texture();
  }
  const Rgba c{1, 1, 1, alpha};
  // The top of the picture is the texture's last row.
  vertex(x, y, 0, 1, c, c, c, Image, 0);
  vertex(x + w, y, 1, 1, c, c, c, Image, 0);
  vertex(x + w, y + h, 1, 0, c, c, c, Image, 0);
  vertex(x, y, 0, 1, c, c, c, Image, 0);
  vertex(x + w, y + h, 1, 0, c, c, c, Image, 0);
  vertex(x, y + h, 0, 0, c, c, c, Image, 0);
}

}  // namespace velqa::platform::gpu

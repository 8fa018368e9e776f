// GL program helpers shared by every GPU-drawing part: reading shader files from the asset
// bundle, compiling with a default precision, a process-wide program cache, the full-screen
// triangle and offscreen render targets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velqa::platform::gpu {

// The GLSL text of a shader file in the embedded asset bundle ("/shaders/postfx/bright.frag"),
// exactly as stored. The program's own GLSL is all read through here. Throws
// std::runtime_error naming the path when the bundle has no such file or it cannot be read, so
// a missing shader fails where programs are built instead of drawing a black frame.
std::string shaderSource(std::string_view assetPath);

// GLSL text given either inline (a scene or test made at run time) or by the path of a shader
// file in the asset bundle, read when the text is needed. Constant-initialisable, so tables of
// scenes can hold it; converting to std::string reads the file and throws as shaderSource().
class ShaderText {
 public:
  // Implicit, so a scene made at run time can give its GLSL as a plain string.
  constexpr ShaderText(const char* inlineText) : text_(inlineText) {}
  static constexpr ShaderText asset(const char* path) {
    ShaderText t(nullptr);
    t.assetPath_ = path;
    return t;
  }
  bool isAsset() const { return assetPath_ != nullptr; }
  // The asset path, or null for inline text.
  const char* assetPath() const { return assetPath_; }
  std::string str() const;
  operator std::string() const { return str(); }

 private:
  const char* text_ = nullptr;
  const char* assetPath_ = nullptr;
};

// Puts "precision mediump float;" in front of a fragment source that declares no default
// float precision, after its #version line when it has one (a #version must stay first).
std::string withDefaultPrecision(const std::string& source);

// A linked program; deleted when the last owner lets go.
class Program {
 public:
  explicit Program(unsigned id) : id_(id) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  unsigned id() const { return id_; }
  int uniform(const char* name) const;
  // An array uniform is found by its name or by its name followed by "[0]".
  int uniformArray(const char* name) const;

 private:
  unsigned id_;
};

// Compiles and links. On failure returns null and sets `error` to the info log, or to
// "Shader compile failed" / "Shader link failed" when the driver gives none. `aPos` is bound
// to attribute 0.
std::shared_ptr<Program> buildProgram(const std::string& vertexSource,
                                      const std::string& fragmentSource, std::string* error,
                                      bool* compileFailed = nullptr);

// Programs by source, shared while anyone holds them. Modes that use the same scene share one
// compiled program; a program is deleted when its last user disposes it.
class ProgramCache {
 public:
  static ProgramCache& instance();
  std::shared_ptr<Program> get(const std::string& vertexSource, const std::string& fragmentSource,
                               std::string* error, bool* compileFailed = nullptr);
  size_t liveCount() const;

 private:
  std::map<std::pair<std::string, std::string>, std::weak_ptr<Program>> programs_;
};

// The full-screen triangle (-1,-1), (3,-1), (-1,3) on attribute 0 ("aPos", 2 floats), with a
// vertex-array object of its own.
class FullscreenTriangle {
 public:
  FullscreenTriangle();
  ~FullscreenTriangle();
  FullscreenTriangle(const FullscreenTriangle&) = delete;
  FullscreenTriangle& operator=(const FullscreenTriangle&) = delete;
  void draw() const;

 private:
  unsigned vao_ = 0, vbo_ = 0;
};

// A full-screen grid of cols x rows cells (two triangles each), position at attribute 0 like
// the triangle's. A pass whose per-pixel terms are smooth over the screen (a vignette, a
// radial offset) computes them per vertex and lets the rasteriser interpolate them, which on
// a software rasteriser is far cheaper than evaluating them for every pixel.
class ScreenGrid {
 public:
  ScreenGrid(int cols, int rows);
  ~ScreenGrid();
  ScreenGrid(const ScreenGrid&) = delete;
  ScreenGrid& operator=(const ScreenGrid&) = delete;
  void draw() const;

 private:
  unsigned vao_ = 0, vbo_ = 0, ibo_ = 0;
  int indices_ = 0;
};

// The vertex stage every full-screen pass shares: vUv = aPos * 0.5 + 0.5 (GLSL ES 1.00).
extern const ShaderText FULLSCREEN_VERT;
// The same for GLSL ES 3.00 passes.
extern const ShaderText FULLSCREEN_VERT_300;

enum class TargetFormat { Rgba8, Rgba16F };

// An offscreen colour target (texture + framebuffer). Linear filtering, clamped edges.
// Copies the colour of framebuffer `from` (fromW x fromH) into `to` (toW x toH), filtered, and
// leaves `to` bound.
void blitScaled(unsigned from, int fromW, int fromH, unsigned to, int toW, int toH);

class RenderTarget {
 public:
  RenderTarget(int width, int height, TargetFormat format = TargetFormat::Rgba8);
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  // Reallocates when the size differs (each side at least 1).
  void resize(int width, int height);
  // Binds the framebuffer and sets the viewport to the whole target.
  void bind() const;
  // Fills the whole target with one colour (channels 0..1).
  void clear(float r, float g, float b, float a = 1) const;
  int width() const { return width_; }
  int height() const { return height_; }
  unsigned texture() const { return texture_; }
  unsigned framebuffer() const { return fbo_; }
  bool valid() const { return fbo_ != 0 && texture_ != 0; }

 private:
  void allocate();
  void release();
  int width_, height_;
  TargetFormat format_;
  unsigned texture_ = 0, fbo_ = 0;
};

// Whether a GL context is current on this thread (EGL or GLX).
bool hasCurrentContext();

// The current context's renderer string (GL_RENDERER), empty when the driver gives none.
std::string rendererName();

// Binds the window's own framebuffer with a viewport of width x height, and fills it with one
// colour (channels 0..1) when `clearRgb` is given.
void bindDefaultFramebuffer(int width, int height, const float* clearRgb = nullptr);

// Puts the GL state every renderer may assume back to the defaults: no blending, depth,
// culling, scissor or stencil, colour writes on, no program or vertex array bound.
void resetGlState();

// Live GL objects made through these helpers (targets, programs, triangles), for leak checks.
struct GlObjectCounts {
  int targets = 0;
  int programs = 0;
  int triangles = 0;
};
GlObjectCounts liveGlObjects();

}  // namespace velqa::platform::gpu

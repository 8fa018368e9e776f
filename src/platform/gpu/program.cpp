/*
 * Builds GL programs from shader text, shares them through a cache, and wraps the geometry and
 * offscreen targets that passes draw with. ProgramCache looks a program up by its two source
 * texts: one still in use is handed out again, otherwise buildProgram() compiles and links it and
 * reports the driver's log on failure. The geometry and target classes create their GL objects
 * when constructed and free them when destroyed, so both ends need a current context. One shared
 * counter object tracks live programs, triangles and targets.
 */
#include "platform/gpu/program.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <vector>

#include "platform/assets.h"

namespace velqa::platform::gpu {

namespace {

GlObjectCounts& counts() {
  static GlObjectCounts c;
  return c;
}

// Searches the raw text, so a statement inside an #ifdef counts as a declaration as well.
bool declaresFloatPrecision(const std::string& src) {
  static const std::regex re(R"(precision\s+(lowp|mediump|highp)\s+float\s*;)");
  return std::regex_search(src, re);
}

std::string infoLog(unsigned object, bool isProgram) {
  GLint len = 0;
  if (isProgram) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &len);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
  }
  // The reported length includes the closing null, so 1 means an empty log.
  if (len <= 1) return "";
  std::vector<char> buf(static_cast<size_t>(len));
  if (isProgram) {
    glGetProgramInfoLog(object, len, nullptr, buf.data());
  } else {
    glGetShaderInfoLog(object, len, nullptr, buf.data());
  }
  std::string s(buf.data());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

unsigned compile(GLenum kind, const std::string& src, std::string* error) {
  const unsigned sh = glCreateShader(kind);
  const char* text = src.c_str();
  glShaderSource(sh, 1, &text, nullptr);
  glCompileShader(sh);
  GLint ok = 0;
  glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    const std::string log = infoLog(sh, false);
    if (error) *error = log.empty() ? "Shader compile failed" : log;
    glDeleteShader(sh);
    return 0;
  }
  return sh;
}

}  // namespace

// Not cached: a file mounted at run time may replace a bundled one, and a read is a
// decompression of a few kilobytes, done only when a program is built.
std::string shaderSource(std::string_view assetPath) {
  auto text = readAssetText(assetPath);
  if (!text) {
    throw std::runtime_error("shader asset missing or unreadable: " + std::string(assetPath));
  }
  return std::move(*text);
}

// An asset path wins over inline text and is read anew on each call, which throws if the asset is
// missing. With neither set the result is empty.
std::string ShaderText::str() const {
  if (assetPath_) return shaderSource(assetPath_);
  return text_ ? std::string(text_) : std::string();
}

// GLSL ES gives fragment shaders no default precision for float, so one is added when the source
// has none. A #version directive has to stay ahead of other code: with "#version 300 es" on the
// first line, the precision line becomes the second.
std::string withDefaultPrecision(const std::string& source) {
  if (declaresFloatPrecision(source)) return source;
  const std::string prefix = "precision mediump float;\n";
  // Skip leading blank lines and comments-free whitespace to find a #version directive.
  size_t i = source.find_first_not_of(" \t\r\n");
  if (i != std::string::npos && source.compare(i, 8, "#version") == 0) {
    const size_t eol = source.find('\n', i);
    if (eol == std::string::npos) return source + "\n" + prefix;
    return source.substr(0, eol + 1) + prefix + source.substr(eol + 1);
  }
  return prefix + source;
}

Program::~Program() {
  if (id_) {
    glDeleteProgram(id_);
    --counts().programs;
  }
}

// Gives -1 for a name the linked program does not use; the glUniform calls ignore that location.
int Program::uniform(const char* name) const {
  return glGetUniformLocation(id_, name);
}

int Program::uniformArray(const char* name) const {
  int loc = glGetUniformLocation(id_, name);
  // A driver may list an array under its first element's name, so "uBands" is retried as
  // "uBands[0]".
  if (loc < 0) loc = glGetUniformLocation(id_, (std::string(name) + "[0]").c_str());
  return loc;
}

std::shared_ptr<Program> buildProgram(const std::string& vertexSource,
                                      const std::string& fragmentSource, std::string* error,
                                      bool* compileFailed) {
  // Cleared first, so a failure that leaves it false means the link failed, not a compile.
  if (compileFailed) *compileFailed = false;
  const unsigned vs = compile(GL_VERTEX_SHADER, vertexSource, error);
  if (!vs) {
    if (compileFailed) *compileFailed = true;
    return nullptr;
  }
  const unsigned fs = compile(GL_FRAGMENT_SHADER, withDefaultPrecision(fragmentSource), error);
  if (!fs) {
    glDeleteShader(vs);
    if (compileFailed) *compileFailed = true;
    return nullptr;
  }
  const unsigned prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  // Attribute locations take effect at the next link, so this comes before it. Location 0 is where
  // FullscreenTriangle and ScreenGrid put their positions.
  glBindAttribLocation(prog, 0, "aPos");
  glLinkProgram(prog);
  // While attached, the shaders are only marked for deletion; they go when the program does.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    const std::string log = infoLog(prog, true);
    if (error) *error = log.empty() ? "Shader link failed" : log;
    glDeleteProgram(prog);
    return nullptr;
  }
  ++counts().programs;
  return std::make_shared<Program>(prog);
}

ProgramCache& ProgramCache::instance() {
  static ProgramCache cache;
  return cache;
}

// The cache holds weak references, so a program lives only as long as some caller keeps it. On a
// hit neither error nor compileFailed is written, so callers set them beforehand. Failed builds
// are not stored and are tried again on the next request.
std::shared_ptr<Program> ProgramCache::get(const std::string& vertexSource,
                                           const std::string& fragmentSource, std::string* error,
                                           bool* compileFailed) {
  const auto key = std::make_pair(vertexSource, fragmentSource);
  if (auto it = programs_.find(key); it != programs_.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto prog = buildProgram(vertexSource, fragmentSource, error, compileFailed);
  if (prog) programs_[key] = prog;
  // Forget entries whose programs are gone so the map does not grow without bound.
  for (auto it = programs_.begin(); it != programs_.end();) {
    it = it->second.expired() ? programs_.erase(it) : std::next(it);
  }
  return prog;
}

// Skips expired entries, which can stay in the map until the next build sweeps them out.
size_t ProgramCache::liveCount() const {
  return static_cast<size_t>(std::count_if(programs_.begin(), programs_.end(),
                                           [](const auto& kv) { return !kv.second.expired(); }));
}

// Holds just the path, fixed at compile time, so no asset is read before str() is called.
constinit const ShaderText FULLSCREEN_VERT =
    ShaderText::asset("/shaders/gpu/fullscreen_es100.vert");

constinit const ShaderText FULLSCREEN_VERT_300 = ShaderText::asset("/shaders/gpu/fullscreen.vert");

FullscreenTriangle::FullscreenTriangle() {
  // One triangle reaching past the view: its long side runs from (3, -1) to (-1, 3) through the
  // corner (1, 1), so the whole -1..1 square is covered without a diagonal seam.
  static const float kPoints[] = {-1, -1, 3, -1, -1, 3};
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferData(GL_ARRAY_BUFFER, sizeof kPoints, kPoints, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  ++counts().triangles;
}

FullscreenTriangle::~FullscreenTriangle() {
  glDeleteVertexArrays(1, &vao_);
  glDeleteBuffers(1, &vbo_);
  --counts().triangles;
}

void FullscreenTriangle::draw() const {
  glBindVertexArray(vao_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
}

// Indices are 16-bit, so (cols + 1) * (rows + 1) must not exceed 65536; 255 by 255 just fits.
ScreenGrid::ScreenGrid(int cols, int rows) {
  cols = std::max(1, cols);
  rows = std::max(1, rows);
  std::vector<float> points;
  points.reserve(static_cast<size_t>(cols + 1) * (rows + 1) * 2);
  for (int y = 0; y <= rows; ++y) {
    for (int x = 0; x <= cols; ++x) {
      points.push_back(-1.0f + 2.0f * static_cast<float>(x) / static_cast<float>(cols));
      points.push_back(-1.0f + 2.0f * static_cast<float>(y) / static_cast<float>(rows));
    }
  }
  std::vector<unsigned short> index;
  index.reserve(static_cast<size_t>(cols) * rows * 6);
  // Points run row by row with cols + 1 in each. For 2 columns and 1 row the first cell uses 0, 1,
  // 4 and 0, 4, 3, two triangles sharing a diagonal.
  const auto at = [cols](int x, int y) { return static_cast<unsigned short>(y * (cols + 1) + x); };
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      index.insert(index.end(), {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y),
                                 at(x + 1, y + 1), at(x, y + 1)});
    }
  }
  indices_ = static_cast<int>(index.size());
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glGenBuffers(1, &ibo_);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(float)),
               points.data(), GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo_);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(index.size() * sizeof(unsigned short)), index.data(),
               GL_STATIC_DRAW);
  // The index buffer binding belongs to the vertex array, so the array is unbound first; the other
  // way round it would lose the indices draw() needs.
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

ScreenGrid::~ScreenGrid() {
  glDeleteVertexArrays(1, &vao_);
  glDeleteBuffers(1, &vbo_);
  glDeleteBuffers(1, &ibo_);
}

void ScreenGrid::draw() const {
  glBindVertexArray(vao_);
  glDrawElements(GL_TRIANGLES, indices_, GL_UNSIGNED_SHORT, nullptr);
  glBindVertexArray(0);
}

RenderTarget::RenderTarget(int width, int height, TargetFormat format)
    : width_(std::max(1, width)), height_(std::max(1, height)), format_(format) {
  allocate();
  ++counts().targets;
}

RenderTarget::~RenderTarget() {
  release();
  --counts().targets;
}

// Creates both GL objects or, when the framebuffer is incomplete, frees both and leaves their
// names 0. Either way framebuffer 0 is bound afterwards, so callers must bind their own target
// again.
void RenderTarget::allocate() {
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  if (format_ == TargetFormat::Rgba16F) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width_, height_, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    release();
    return;
  }
  // Storage given without data has undefined contents, so it starts as opaque black.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RenderTarget::release() {
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (texture_) glDeleteTextures(1, &texture_);
  fbo_ = 0;
  texture_ = 0;
}

// An unchanged size keeps the contents while valid() holds; otherwise they are lost and the GL
// names may change, so a texture name fetched earlier must be fetched again.
void RenderTarget::resize(int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (width == width_ && height == height_ && valid()) return;
  release();
  width_ = width;
  height_ = height;
  allocate();
}

void RenderTarget::bind() const {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, width_, height_);
}

void RenderTarget::clear(float r, float g, float b, float a) const {
  bind();
  // A scissor box would limit the clear. The test stays off and the target stays bound afterwards.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
}

// A context may have been made through EGL or GLX, so both are asked.
bool hasCurrentContext() {
  if (eglGetCurrentContext() != EGL_NO_CONTEXT) return true;
  return glXGetCurrentContext() != nullptr;
}

std::string rendererName() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return name ? name : "";
}

void bindDefaultFramebuffer(int width, int height, const float* clearRgb) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, width, height);
  if (clearRgb) {
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clearRgb[0], clearRgb[1], clearRgb[2], 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

// Gives the next piece of drawing code a known state. The write masks matter for clears too, as
// glClear obeys them. Framebuffer, viewport and textures on units other than 0 are left as they
// are.
void resetGlState() {
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

GlObjectCounts liveGlObjects() {
  return counts();
}

void blitScaled(unsigned from, int fromW, int fromH, unsigned to, int toW, int toH) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  glBlitFramebuffer(0, 0, fromW, fromH, 0, 0, toW, toH, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  // Leaves the destination bound for both reading and drawing, so a read that follows sees the
  // result, not the source.
  glBindFramebuffer(GL_FRAMEBUFFER, to);
}

}  // namespace velqa::platform::gpu

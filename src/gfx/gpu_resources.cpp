#include "gfx/gpu_resources.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

#include "platform/gpu/canvas2d.h"
#include "platform/gpu/program.h"

namespace velqa::gfx {

namespace {

GpuObjectCounts& counts() {
  static GpuObjectCounts c;
  return c;
}

// Deleting GL names without a current context (at process exit, after the context is gone)
// would be undefined; then the names are simply forgotten.
bool canCallGl() {
  return platform::gpu::hasCurrentContext();
}

GLenum wrapMode(Wrap w) {
  switch (w) {
    case Wrap::Repeat:
      return GL_REPEAT;
    case Wrap::Mirror:
      return GL_MIRRORED_REPEAT;
    case Wrap::Clamp:
      break;
  }
  return GL_CLAMP_TO_EDGE;
}

void sendBuffer(GLenum target, unsigned& id, const void* data, size_t bytes, size_t& sentBytes) {
  if (!id) id = genBuffer();
  glBindBuffer(target, id);
  if (bytes != sentBytes) {
    glBufferData(target, static_cast<GLsizeiptr>(bytes), data, GL_DYNAMIC_DRAW);
    sentBytes = bytes;
  } else if (bytes > 0) {
    glBufferSubData(target, 0, static_cast<GLsizeiptr>(bytes), data);
  }
}

// Paints with the 2D canvas into a scratch target, then copies the picture into `tex`.
void paintInto(Texture& t, unsigned tex) {
  GLint prevFbo = 0, viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prevFbo);
  glGetIntegerv(GL_VIEWPORT, viewport);
  {
    platform::gpu::RenderTarget target(t.width(), t.height());
    platform::gpu::Canvas2D canvas;
    canvas.begin(target);
    canvas.clear({0, 0, 0, 0});
    t.painter()(canvas, t.width(), t.height());
    canvas.end();
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer());
    glBindTexture(GL_TEXTURE_2D, tex);
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, t.width(), t.height(), 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(prevFbo));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  platform::gpu::resetGlState();
}

}  // namespace

GpuObjectCounts liveGpuObjects() {
  return counts();
}

namespace {

using GenFn = void (*)(GLsizei, GLuint*);
using DeleteFn = void (*)(GLsizei, const GLuint*);

unsigned gen(GenFn fn, int& live) {
  unsigned id = 0;
  fn(1, &id);
  ++live;
  return id;
}

void release(DeleteFn fn, unsigned& id, int& live) {
  if (!id) return;
  if (canCallGl()) fn(1, &id);
  --live;
  id = 0;
}

}  // namespace

unsigned genBuffer() {
  return gen(glGenBuffers, counts().buffers);
}
void deleteBuffer(unsigned& id) {
  release(glDeleteBuffers, id, counts().buffers);
}
unsigned genTexture() {
  return gen(glGenTextures, counts().textures);
}
void deleteTexture(unsigned& id) {
  release(glDeleteTextures, id, counts().textures);
}
unsigned genFramebuffer() {
  return gen(glGenFramebuffers, counts().framebuffers);
}
void deleteFramebuffer(unsigned& id) {
  release(glDeleteFramebuffers, id, counts().framebuffers);
}
unsigned genRenderbuffer() {
  return gen(glGenRenderbuffers, counts().renderbuffers);
}
void deleteRenderbuffer(unsigned& id) {
  release(glDeleteRenderbuffers, id, counts().renderbuffers);
}
unsigned genVertexArray() {
  return gen(glGenVertexArrays, counts().vertexArrays);
}
void deleteVertexArray(unsigned& id) {
  release(glDeleteVertexArrays, id, counts().vertexArrays);
}

unsigned genStorageTexture(unsigned format, int width, int height, bool linear) {
  const unsigned id = genTexture();
  glBindTexture(GL_TEXTURE_2D, id);
  glTexStorage2D(GL_TEXTURE_2D, 1, format, width, height);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return id;
}

// ---- Geometry ----

void Geometry::dispose() {
  for (auto& va : vertexArrays) deleteVertexArray(va.vao);
  vertexArrays.clear();
  for (auto& [name, a] : attributes) {
    deleteBuffer(a.glBuffer);
    a.sentVersion = std::numeric_limits<uint32_t>::max();
    a.sentBytes = 0;
  }
  deleteBuffer(glIndexBuffer);
  sentIndexVersion = std::numeric_limits<uint32_t>::max();
  sentIndexBytes = 0;
}

void uploadGeometry(Geometry& g) {
  for (auto& [name, a] : g.attributes) {
    if (a.glBuffer && a.sentVersion == a.version) continue;
    sendBuffer(GL_ARRAY_BUFFER, a.glBuffer, a.data.data(), a.data.size() * sizeof(float),
               a.sentBytes);
    a.sentVersion = a.version;
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (g.indexed() && (!g.glIndexBuffer || g.sentIndexVersion != g.indexVersion)) {
    // The index buffer is bound through a vertex array; bind none so no array records it here.
    glBindVertexArray(0);
    sendBuffer(GL_ELEMENT_ARRAY_BUFFER, g.glIndexBuffer, g.index.data(),
               g.index.size() * sizeof(uint32_t), g.sentIndexBytes);
    g.sentIndexVersion = g.indexVersion;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  }
}

// ---- Instances ----

InstancedMesh::~InstancedMesh() {
  dispose();
}

void InstancedMesh::dispose() {
  deleteBuffer(glMatrixBuffer);
  deleteBuffer(glColorBuffer);
  for (auto& [attributeName, a] : instanceAttributes) {
    deleteBuffer(a.glBuffer);
    a.sentBytes = 0;
    a.sentVersion = std::numeric_limits<uint32_t>::max();
  }
  sentMatrixVersion = sentColorVersion = std::numeric_limits<uint32_t>::max();
  if (geometry) {
    // Vertex arrays that pointed at these buffers are stale now.
    auto& vas = geometry->vertexArrays;
    for (auto it = vas.begin(); it != vas.end();) {
      if (it->instanceOwner == serial()) {
        deleteVertexArray(it->vao);
        it = vas.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void uploadInstances(InstancedMesh& m) {
  size_t sent = m.glMatrixBuffer ? m.matrices().size() * sizeof(float) : 0;
  if (!m.glMatrixBuffer || m.sentMatrixVersion != m.matrixVersion()) {
    sendBuffer(GL_ARRAY_BUFFER, m.glMatrixBuffer, m.matrices().data(),
               m.matrices().size() * sizeof(float), sent);
    m.sentMatrixVersion = m.matrixVersion();
  }
  if (m.hasInstanceColor() && (!m.glColorBuffer || m.sentColorVersion != m.colorVersion())) {
    size_t sentC = m.glColorBuffer ? m.colors().size() * sizeof(float) : 0;
    sendBuffer(GL_ARRAY_BUFFER, m.glColorBuffer, m.colors().data(),
               m.colors().size() * sizeof(float), sentC);
    m.sentColorVersion = m.colorVersion();
  }
  for (auto& [name, a] : m.instanceAttributes) {
    if (a.glBuffer && a.sentVersion == a.version) continue;
    sendBuffer(GL_ARRAY_BUFFER, a.glBuffer, a.data.data(), a.data.size() * sizeof(float),
               a.sentBytes);
    a.sentVersion = a.version;
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

unsigned vertexArrayFor(Geometry& g, unsigned program, InstancedMesh* inst) {
  const uint64_t owner = inst ? inst->serial() : 0;
  const int layout = static_cast<int>(g.attributes.size()) +
                     (inst ? 1 + (inst->hasInstanceColor() ? 1 : 0) +
                                 static_cast<int>(inst->instanceAttributes.size())
                           : 0);
  // Standard attributes sit at fixed locations, so one array serves every generated program;
  // custom attributes are looked up by name and need an array per program.
  bool custom = false;
  for (const auto& [name, a] : g.attributes) {
    if (name != "position" && name != "normal" && name != "uv" && name != "color") custom = true;
  }
  if (inst && !inst->instanceAttributes.empty()) custom = true;
  const unsigned programKey = custom ? program : 0;
  for (auto& va : g.vertexArrays) {
    if (va.program == programKey && va.instanceOwner == owner) {
      if (va.layout == layout) return va.vao;
      deleteVertexArray(va.vao);
      va.vao = 0;
    }
  }
  Geometry::VertexArray* slot = nullptr;
  for (auto& va : g.vertexArrays) {
    if (va.program == programKey && va.instanceOwner == owner) slot = &va;
  }
  if (!slot) {
    g.vertexArrays.push_back({programKey, owner, layout, 0});
    slot = &g.vertexArrays.back();
  }
  slot->layout = layout;
  slot->vao = genVertexArray();
  glBindVertexArray(slot->vao);
  const auto bindAttr = [](unsigned loc, const BufferAttribute& a, int divisor) {
    glBindBuffer(GL_ARRAY_BUFFER, a.glBuffer);
    glEnableVertexAttribArray(loc);
    glVertexAttribPointer(loc, a.itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribDivisor(loc, static_cast<GLuint>(divisor));
  };
  for (const auto& [name, a] : g.attributes) {
    int loc = -1;
    if (name == "position")
      loc = ATTR_POSITION;
    else if (name == "normal")
      loc = ATTR_NORMAL;
    else if (name == "uv")
      loc = ATTR_UV;
    else if (name == "color")
      loc = ATTR_COLOR;
    else if (program)
      loc = glGetAttribLocation(program, name.c_str());
    if (loc >= 0) bindAttr(static_cast<unsigned>(loc), a, 0);
  }
  if (inst) {
    glBindBuffer(GL_ARRAY_BUFFER, inst->glMatrixBuffer);
    for (unsigned c = 0; c < 4; ++c) {
      glEnableVertexAttribArray(ATTR_INSTANCE_MATRIX + c);
      glVertexAttribPointer(ATTR_INSTANCE_MATRIX + c, 4, GL_FLOAT, GL_FALSE, 64,
                            reinterpret_cast<const void*>(static_cast<uintptr_t>(c * 16)));
      glVertexAttribDivisor(ATTR_INSTANCE_MATRIX + c, 1);
    }
    if (inst->hasInstanceColor()) {
      glBindBuffer(GL_ARRAY_BUFFER, inst->glColorBuffer);
      glEnableVertexAttribArray(ATTR_INSTANCE_COLOR);
      glVertexAttribPointer(ATTR_INSTANCE_COLOR, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
      glVertexAttribDivisor(ATTR_INSTANCE_COLOR, 1);
    }
    for (const auto& [name, a] : inst->instanceAttributes) {
      const int loc = program ? glGetAttribLocation(program, name.c_str()) : -1;
      if (loc >= 0) bindAttr(static_cast<unsigned>(loc), a, 1);
    }
  }
  if (g.indexed()) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, g.glIndexBuffer);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return slot->vao;
}

// ---- Textures ----

Texture::~Texture() {
  dispose();
}

void Texture::dispose() {
  deleteTexture(glTexture);
  sentVersion = std::numeric_limits<uint32_t>::max();
}

unsigned textureHandle(Texture& t) {
  if (t.glTexture && t.sentVersion == t.version()) return t.glTexture;
  if (t.width() <= 0 || t.height() <= 0) return 0;
  if (!t.pixels() && !t.floatPixels() && !t.isPainted()) return 0;
  if (!t.glTexture) t.glTexture = genTexture();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, t.glTexture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (t.isPainted()) {
    paintInto(t, t.glTexture);
    glBindTexture(GL_TEXTURE_2D, t.glTexture);
  } else if (t.floatPixels()) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, t.width(), t.height(), 0, GL_RGBA, GL_FLOAT,
                 t.floatPixels()->data());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t.width(), t.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 t.pixels()->data());
  }
  const bool mips = t.mipmaps && t.linearFilter;
  if (mips) glGenerateMipmap(GL_TEXTURE_2D);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                  mips ? GL_LINEAR_MIPMAP_LINEAR : (t.linearFilter ? GL_LINEAR : GL_NEAREST));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, t.linearFilter ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrapMode(t.wrapS));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrapMode(t.wrapT));
  glBindTexture(GL_TEXTURE_2D, 0);
  t.sentVersion = t.version();
  return t.glTexture;
}

}  // namespace velqa::gfx

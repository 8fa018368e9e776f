// The GPU copies of geometries, textures and instance data: made lazily when something is
// drawn, re-sent when the CPU data's version moves on, given back by dispose(). All GL
// objects made here are counted, so tests can check that a world gives back everything.
#pragma once

#include "gfx/geometry.h"
#include "gfx/scene.h"
#include "gfx/texture.h"

namespace velqa::gfx {

struct GpuObjectCounts {
  int buffers = 0;
  int textures = 0;
  int vertexArrays = 0;
  int framebuffers = 0;
  int renderbuffers = 0;
  bool operator==(const GpuObjectCounts&) const = default;
};
// GL objects made by the scene renderer and still alive (targets and programs made through
// the platform helpers are counted there).
GpuObjectCounts liveGpuObjects();

// Fixed attribute locations shared by every generated program.
enum AttributeLocation : unsigned {
  ATTR_POSITION = 0,
  ATTR_NORMAL = 1,
  ATTR_UV = 2,
  ATTR_COLOR = 3,
  ATTR_INSTANCE_MATRIX = 4,  // 4..7, one column each
  ATTR_INSTANCE_COLOR = 8,
  ATTR_CUSTOM_FIRST = 9,
};

// Sends what changed of the geometry's attributes and index.
void uploadGeometry(Geometry& g);
// Sends what changed of the instance matrices and colours.
void uploadInstances(InstancedMesh& m);
// The GL texture for `t`, painting or uploading it first when needed. 0 when it cannot be
// made (no pixels, no painter).
unsigned textureHandle(Texture& t);
// The vertex array for drawing `g` with `program` (and the instance data of `instances`, when
// given); built on first use and when the attribute layout changed.
unsigned vertexArrayFor(Geometry& g, unsigned program, InstancedMesh* instances);

// Counted creation and deletion, for the other GL users in this library.
unsigned genBuffer();
void deleteBuffer(unsigned& id);
unsigned genTexture();
void deleteTexture(unsigned& id);
unsigned genFramebuffer();
void deleteFramebuffer(unsigned& id);
unsigned genRenderbuffer();
void deleteRenderbuffer(unsigned& id);
unsigned genVertexArray();
void deleteVertexArray(unsigned& id);
// A counted texture of fixed size and format, clamped at the edges, left bound.
unsigned genStorageTexture(unsigned format, int width, int height, bool linear);

}  // namespace velqa::gfx

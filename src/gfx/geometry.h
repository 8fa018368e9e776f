// Geometry: vertex attributes (position, normal, uv, colour and custom ones), an optional
// index and a draw range, plus the procedural primitives the worlds are built from.
//
// Everything here is plain CPU data. The GPU copy is made lazily by the renderer the first
// time a geometry is drawn, and re-sent when an attribute's version changes; dispose() gives
// the GPU copy back (the CPU data stays, so a disposed geometry can be drawn again).
//
// Sections: attributes and geometry; primitives; shapes (outlines with holes) and
// triangulation; curves; merging.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gfx/math.h"
#include "gfx/user_data.h"

namespace velqa::gfx {

// ---- Attributes and geometry ----

struct BufferAttribute {
  int itemSize = 3;
  std::vector<float> data;
  // Advanced by needsUpdate(); the renderer re-sends the data when it differs from what it sent.
  uint32_t version = 0;

  int count() const { return itemSize > 0 ? static_cast<int>(data.size()) / itemSize : 0; }
  void needsUpdate() { ++version; }
  Vec3 vec3(int i) const {
    const size_t o = static_cast<size_t>(i) * itemSize;
    return {data[o], itemSize > 1 ? data[o + 1] : 0, itemSize > 2 ? data[o + 2] : 0};
  }
  void setVec3(int i, const Vec3& v) {
    const size_t o = static_cast<size_t>(i) * itemSize;
    data[o] = v.x;
    if (itemSize > 1) data[o + 1] = v.y;
    if (itemSize > 2) data[o + 2] = v.z;
  }

  // GPU side, owned through the geometry.
  unsigned glBuffer = 0;
  uint32_t sentVersion = std::numeric_limits<uint32_t>::max();
  size_t sentBytes = 0;
};

struct DrawRange {
  int start = 0;
  int count = std::numeric_limits<int>::max();
};

struct BoundingSphere {
  Vec3 centre;
  float radius = -1;  // negative: empty
};

class Geometry {
 public:
  Geometry() = default;
  ~Geometry();
  Geometry(const Geometry&) = delete;
  Geometry& operator=(const Geometry&) = delete;

  // Attributes by name. "position", "normal", "uv" and "color" are the standard ones.
  std::map<std::string, BufferAttribute> attributes;
  std::vector<uint32_t> index;
  uint32_t indexVersion = 0;
  DrawRange drawRange;
  UserData userData;

  BufferAttribute& setAttribute(const std::string& name, int itemSize, std::vector<float> data);
  BufferAttribute* attribute(const std::string& name);
  const BufferAttribute* attribute(const std::string& name) const;
  bool hasAttribute(const std::string& name) const { return attributes.count(name) > 0; }
  bool indexed() const { return !index.empty(); }
  int vertexCount() const;
  // Vertices (non-indexed) or indices (indexed) that a draw covers, before the draw range.
  int elementCount() const { return indexed() ? static_cast<int>(index.size()) : vertexCount(); }
  int triangleCount() const { return elementCount() / 3; }

  // Area-weighted normals per vertex from the triangles; shared vertices smooth, split ones
  // stay sharp.
  void computeVertexNormals();
  // A copy in which every triangle has its own three vertices.
  std::shared_ptr<Geometry> toNonIndexed() const;
  std::shared_ptr<Geometry> clone() const;
  void translate(float x, float y, float z);
  void scale(float x, float y, float z);
  void rotateX(float a);
  void rotateY(float a);
  void rotateZ(float a);
  void applyMatrix(const Mat4& m);

  const BoundingSphere& boundingSphere();
  void invalidateBounds() {
    bounds_.radius = -1;
    boundsValid_ = false;
  }

  // Gives back the GPU buffers and vertex arrays.
  void dispose();
  // A serial number that never repeats within the process, for the renderer's caches.
  uint64_t serial() const { return serial_; }

  // GPU side: index buffer and the vertex arrays built for it.
  unsigned glIndexBuffer = 0;
  uint32_t sentIndexVersion = std::numeric_limits<uint32_t>::max();
  size_t sentIndexBytes = 0;
  struct VertexArray {
    unsigned program = 0;
    uint64_t instanceOwner = 0;
    int layout = 0;  // attribute count + instance attribute count when built
    unsigned vao = 0;
  };
  std::vector<VertexArray> vertexArrays;

 private:
  static uint64_t nextSerial();
  BoundingSphere bounds_;
  bool boundsValid_ = false;
  uint64_t serial_ = nextSerial();
};

using GeometryPtr = std::shared_ptr<Geometry>;

// ---- Primitives ----
// Each returns an indexed geometry with position, normal and uv, centred on the origin,
// front faces wound counter-clockwise as seen from outside.

namespace geometry {

GeometryPtr box(float width, float height, float depth, int widthSegments = 1,
                int heightSegments = 1, int depthSegments = 1);
// In the x-y plane, facing +z.
GeometryPtr plane(float width, float height, int widthSegments = 1, int heightSegments = 1);
GeometryPtr sphere(float radius, int widthSegments = 32, int heightSegments = 16,
                   float phiStart = 0, float phiLength = 2 * PI, float thetaStart = 0,
                   float thetaLength = PI);
// Along y, centred. A top radius of 0 makes a cone.
GeometryPtr cylinder(float radiusTop, float radiusBottom, float height, int radialSegments = 32,
                     int heightSegments = 1, bool openEnded = false, float thetaStart = 0,
                     float thetaLength = 2 * PI);
GeometryPtr cone(float radius, float height, int radialSegments = 32, int heightSegments = 1,
                 bool openEnded = false);
// A cylinder of `length` with hemispherical caps, along y.
GeometryPtr capsule(float radius, float length, int capSegments = 4, int radialSegments = 8);
// In the x-y plane around the z axis.
GeometryPtr torus(float radius, float tube, int radialSegments = 12, int tubularSegments = 48,
                  float arc = 2 * PI);
// In the x-y plane, facing +z.
GeometryPtr circle(float radius, int segments = 32, float thetaStart = 0,
                   float thetaLength = 2 * PI);
GeometryPtr ring(float innerRadius, float outerRadius, int thetaSegments = 32, int phiSegments = 1,
                 float thetaStart = 0, float thetaLength = 2 * PI);
// Platonic solids on a sphere of `radius`, each face subdivided `detail` times. Faces are
// flat: every triangle has its own vertices.
GeometryPtr octahedron(float radius, int detail = 0);
GeometryPtr icosahedron(float radius, int detail = 0);
GeometryPtr dodecahedron(float radius, int detail = 0);
// Revolves the profile points (x = distance from the axis, y = height) about the y axis.
GeometryPtr lathe(const std::vector<Vec2>& points, int segments = 12, float phiStart = 0,
                  float phiLength = 2 * PI);
// A strip between two rails of equal length: row r joins left[r] and right[r]. Normals point
// along `up`; uv runs 0..1 across and along.
GeometryPtr ribbon(const std::vector<Vec3>& left, const std::vector<Vec3>& right,
                   Vec3 up = {0, 1, 0});

// ---- Shapes ----

// A closed outline, possibly with holes. Points go in either winding; the triangulator
// orients them itself.
struct Shape {
  std::vector<Vec2> outline;
  std::vector<std::vector<Vec2>> holes;

  // Building helpers in the manner of a pen: moveTo starts the outline, lineTo extends it.
  Shape& moveTo(float x, float y);
  Shape& lineTo(float x, float y);
  // An arc around (cx, cy) from angle a0 to a1 (radians), `segments` steps.
  Shape& arc(float cx, float cy, float radius, float a0, float a1, int segments = 12,
             bool clockwise = false);
  Shape& hole(std::vector<Vec2> points);
  static Shape rect(float x0, float y0, float x1, float y1);
  static Shape polygon(std::vector<Vec2> points);
};

// Signed area (positive for counter-clockwise).
float signedArea(const std::vector<Vec2>& points);
// Triangulates an outline with holes by ear clipping after joining the holes to the outline.
// Returns triangles as index triples into the concatenation outline + holes, wound
// counter-clockwise; an empty result when the outline has fewer than three points.
std::vector<uint32_t> triangulate(const std::vector<Vec2>& outline,
                                  const std::vector<std::vector<Vec2>>& holes);
// A flat shape in the x-y plane facing +z; uv are the x, y coordinates.
GeometryPtr shape(const Shape& s);
GeometryPtr shapes(const std::vector<Shape>& list);
// The shape extruded along +z by `depth`, with caps at z = 0 and z = depth.
GeometryPtr extrude(const Shape& s, float depth);

// ---- Curves ----

// A closed centripetal Catmull-Rom spline through the points.
class ClosedSpline {
 public:
  explicit ClosedSpline(std::vector<Vec3> points);
  // t in [0, 1) by parameter.
  Vec3 point(float t) const;
  // u in [0, 1) by arc length.
  Vec3 pointAt(float u) const;
  Vec3 tangentAt(float u) const;
  float length() const { return lengths_.empty() ? 0 : lengths_.back(); }
  const std::vector<Vec3>& points() const { return points_; }

 private:
  float uToT(float u) const;
  std::vector<Vec3> points_;
  std::vector<float> lengths_;  // cumulative, sampled
};

// A tube of `radius` along the closed spline.
GeometryPtr tube(const ClosedSpline& path, int tubularSegments = 64, float radius = 1,
                 int radialSegments = 8);

// ---- Merging ----

// One geometry holding all the given ones (non-indexed when any input is). Attributes missing
// from an input are filled with zeros. Null inputs are skipped.
GeometryPtr merge(const std::vector<GeometryPtr>& parts);

}  // namespace geometry
}  // namespace velqa::gfx

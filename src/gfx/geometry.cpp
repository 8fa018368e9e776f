/*
 * Holds meshes as named float arrays with an optional index list, and builds solids, flat shapes
 * with holes, extrusions, swept tubes and merged meshes. Many makers fill a Builder with
 * positions, normals and uvs and move its arrays into a new Geometry; polyhedra instead emit
 * separate triangles and let computeVertexNormals() shade them flat. Shapes go through cleanRing()
 * and triangulate(), whose indices fit only vertices emitted in the same ring order. Triangles run
 * counter-clockwise seen from their front, and several makers test this and swap corners. The
 * bounding sphere is cached until positions are replaced or transformed.
 */
#include "gfx/geometry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace velqa::gfx {

// ---- Geometry ----

uint64_t Geometry::nextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

Geometry::~Geometry() {
  dispose();
}

// Creates the attribute or overwrites the one of that name. New positions also drop the cached
// bounding sphere, which would otherwise still describe the old points.
BufferAttribute& Geometry::setAttribute(const std::string& name, int itemSize,
                                        std::vector<float> data) {
  BufferAttribute& a = attributes[name];
  a.itemSize = itemSize;
  a.data = std::move(data);
  a.needsUpdate();
  if (name == "position") invalidateBounds();
  return a;
}

BufferAttribute* Geometry::attribute(const std::string& name) {
  auto it = attributes.find(name);
  return it == attributes.end() ? nullptr : &it->second;
}

const BufferAttribute* Geometry::attribute(const std::string& name) const {
  auto it = attributes.find(name);
  return it == attributes.end() ? nullptr : &it->second;
}

int Geometry::vertexCount() const {
  const BufferAttribute* p = attribute("position");
  return p ? p->count() : 0;
}

// Adds each triangle's face normal to its three corners, then normalises. With an index, corners
// shared by several faces gather all their normals and shade smoothly; without one, each corner
// belongs to a single face and stays flat. An unfinished triple at the end is ignored, and without
// positions nothing happens.
void Geometry::computeVertexNormals() {
  BufferAttribute* pos = attribute("position");
  if (!pos) return;
  const int n = pos->count();
  std::vector<float> normals(static_cast<size_t>(n) * 3, 0.0f);
  const auto addFace = [&](uint32_t a, uint32_t b, uint32_t c, bool shareAcrossFace) {
    const Vec3 pa = pos->vec3(static_cast<int>(a)), pb = pos->vec3(static_cast<int>(b)),
               pc = pos->vec3(static_cast<int>(c));
    // The cross product's length is twice the area: larger faces weigh more.
    const Vec3 fn = cross(pb - pa, pc - pa);
    for (uint32_t v : {a, b, c}) {
      normals[v * 3] += fn.x;
      normals[v * 3 + 1] += fn.y;
      normals[v * 3 + 2] += fn.z;
    }
    (void)shareAcrossFace;
  };
  if (indexed()) {
    for (size_t i = 0; i + 2 < index.size(); i += 3)
      addFace(index[i], index[i + 1], index[i + 2], true);
  } else {
    for (int i = 0; i + 2 < n; i += 3) {
      addFace(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 2),
              false);
    }
  }
  for (int v = 0; v < n; ++v) {
    const Vec3 nn = normalize(Vec3{normals[v * 3], normals[v * 3 + 1], normals[v * 3 + 2]});
    normals[v * 3] = nn.x;
    normals[v * 3 + 1] = nn.y;
    normals[v * 3 + 2] = nn.z;
  }
  setAttribute("normal", 3, std::move(normals));
}

// Writes one vertex per index entry, so a quad of 4 vertices and 6 indices becomes 6 vertices and
// its triangles no longer share corners. Each index must lie within every attribute's data.
std::shared_ptr<Geometry> Geometry::toNonIndexed() const {
  auto g = std::make_shared<Geometry>();
  g->userData = userData;
  if (!indexed()) {
    for (const auto& [name, a] : attributes) g->setAttribute(name, a.itemSize, a.data);
    g->drawRange = drawRange;
    return g;
  }
  for (const auto& [name, a] : attributes) {
    std::vector<float> out;
    out.reserve(index.size() * a.itemSize);
    for (uint32_t i : index) {
      for (int k = 0; k < a.itemSize; ++k) out.push_back(a.data[i * a.itemSize + k]);
    }
    g->setAttribute(name, a.itemSize, std::move(out));
  }
  return g;
}

std::shared_ptr<Geometry> Geometry::clone() const {
  auto g = std::make_shared<Geometry>();
  for (const auto& [name, a] : attributes) g->setAttribute(name, a.itemSize, a.data);
  g->index = index;
  g->drawRange = drawRange;
  g->userData = userData;
  return g;
}

void Geometry::applyMatrix(const Mat4& m) {
  if (BufferAttribute* p = attribute("position")) {
    for (int i = 0; i < p->count(); ++i) p->setVec3(i, m.transformPoint(p->vec3(i)));
    p->needsUpdate();
  }
  if (BufferAttribute* n = attribute("normal")) {
    // Normals take the inverse transpose; for the rotations and scales used here the
    // renormalised linear part of the inverse transpose is exact.
    const Mat4 inv = m.inverse();
    // Reading inv by columns applies its transpose. For a scale of (2, 1, 1) the normal (0.707,
    // 0.707, 0) becomes (0.354, 0.707, 0) and, normalised, (0.447, 0.894, 0), still at right
    // angles to the stretched surface.
    for (int i = 0; i < n->count(); ++i) {
      const Vec3 v = n->vec3(i);
      const Vec3 t{inv.at(0, 0) * v.x + inv.at(1, 0) * v.y + inv.at(2, 0) * v.z,
                   inv.at(0, 1) * v.x + inv.at(1, 1) * v.y + inv.at(2, 1) * v.z,
                   inv.at(0, 2) * v.x + inv.at(1, 2) * v.y + inv.at(2, 2) * v.z};
      n->setVec3(i, normalize(t));
    }
    n->needsUpdate();
  }
  invalidateBounds();
}

void Geometry::translate(float x, float y, float z) {
  applyMatrix(Mat4::translationOf({x, y, z}));
}
// A factor of 0 leaves the matrix without an inverse, which applyMatrix() needs for the normals.
void Geometry::scale(float x, float y, float z) {
  applyMatrix(Mat4::compose({}, {}, {x, y, z}));
}
void Geometry::rotateX(float a) {
  applyMatrix(Mat4::compose({}, Quat::axisAngle({1, 0, 0}, a), {1, 1, 1}));
}
void Geometry::rotateY(float a) {
  applyMatrix(Mat4::compose({}, Quat::axisAngle({0, 1, 0}, a), {1, 1, 1}));
}
void Geometry::rotateZ(float a) {
  applyMatrix(Mat4::compose({}, Quat::axisAngle({0, 0, 1}, a), {1, 1, 1}));
}

// Takes the middle of the axis-aligned box as centre and the distance to the farthest vertex as
// radius. The second pass gives a tighter fit than half the box diagonal: a unit sphere's mesh
// gets about 1, not 1.73.
const BoundingSphere& Geometry::boundingSphere() {
  if (boundsValid_) return bounds_;
  // Set before the early return, so a geometry without vertices caches the default sphere as well.
  boundsValid_ = true;
  bounds_ = {};
  const BufferAttribute* p = attribute("position");
  if (!p || p->count() == 0) return bounds_;
  Vec3 lo = p->vec3(0), hi = lo;
  for (int i = 1; i < p->count(); ++i) {
    const Vec3 v = p->vec3(i);
    lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
    hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
  }
  bounds_.centre = (lo + hi) * 0.5f;
  float r2 = 0;
  for (int i = 0; i < p->count(); ++i) {
    const Vec3 d = p->vec3(i) - bounds_.centre;
    r2 = std::max(r2, dot(d, d));
  }
  bounds_.radius = std::sqrt(r2);
  return bounds_;
}

namespace geometry {

namespace {

// Collects vertices while a primitive is built.
struct Builder {
  std::vector<float> pos, nrm, uv;
  std::vector<uint32_t> idx;

  // Position, normal and uv grow together, which lets one index address all three. The result is
  // the index to hand to tri().
  uint32_t vertex(const Vec3& p, const Vec3& n, float u, float v) {
    pos.insert(pos.end(), {p.x, p.y, p.z});
    nrm.insert(nrm.end(), {n.x, n.y, n.z});
    uv.insert(uv.end(), {u, v});
    return static_cast<uint32_t>(pos.size() / 3 - 1);
  }
  void tri(uint32_t a, uint32_t b, uint32_t c) { idx.insert(idx.end(), {a, b, c}); }
  uint32_t count() const { return static_cast<uint32_t>(pos.size() / 3); }

  // Moves the arrays out, so a Builder is spent after one finish(). With indexed false the
  // triangle list is dropped, and the vertices must already stand in threes.
  GeometryPtr finish(bool indexed = true) {
    auto g = std::make_shared<Geometry>();
    g->setAttribute("position", 3, std::move(pos));
    g->setAttribute("normal", 3, std::move(nrm));
    g->setAttribute("uv", 2, std::move(uv));
    if (indexed) g->index = std::move(idx);
    return g;
  }
};

// One face of a box: a grid spanning `right` x `up` at `normal * offset`.
void boxFace(Builder& b, Vec3 normal, Vec3 right, Vec3 up, float sizeR, float sizeU, float offset,
             int segR, int segU) {
  const uint32_t base = b.count();
  for (int iy = 0; iy <= segU; ++iy) {
    const float fv = static_cast<float>(iy) / segU;
    for (int ix = 0; ix <= segR; ++ix) {
      const float fu = static_cast<float>(ix) / segR;
      const Vec3 p = normal * offset + right * ((fu - 0.5f) * sizeR) + up * ((fv - 0.5f) * sizeU);
      b.vertex(p, normal, fu, fv);
    }
  }
  const uint32_t row = static_cast<uint32_t>(segR + 1);
  for (int iy = 0; iy < segU; ++iy) {
    for (int ix = 0; ix < segR; ++ix) {
      // Both triangles run right, then up, so they face along `normal` only if right x up equals
      // it. With segR = 2 a row has 3 vertices, and the first cell gives (0, 1, 4) and (0, 4, 3).
      const uint32_t a = base + iy * row + ix, bb = a + 1, c = a + row + 1, d = a + row;
      b.tri(a, bb, c);
      b.tri(a, c, d);
    }
  }
}

float axisSize(const Vec3& axis, float w, float h, float d) {
  return std::abs(axis.x) * w + std::abs(axis.y) * h + std::abs(axis.z) * d;
}

}  // namespace

// Each face has its own vertices, 24 for a box with single segments, because the faces meeting at
// a corner need different normals. Segment counts are raised to 1 before anything is divided by
// them.
GeometryPtr box(float width, float height, float depth, int ws, int hs, int ds) {
  ws = std::max(1, ws);
  hs = std::max(1, hs);
  ds = std::max(1, ds);
  Builder b;
  struct Face {
    Vec3 n, r, u;
  };
  // In each entry the second vector crossed with the third must give the first; boxFace() depends
  // on it to wind the face outward.
  const Face faces[] = {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
                        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
                        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}}};
  const auto segs = [&](const Vec3& axis) {
    return std::abs(axis.x) > 0 ? ws : (std::abs(axis.y) > 0 ? hs : ds);
  };
  for (const Face& f : faces) {
    boxFace(b, f.n, f.r, f.u, axisSize(f.r, width, height, depth),
            axisSize(f.u, width, height, depth), axisSize(f.n, width, height, depth) / 2, segs(f.r),
            segs(f.u));
  }
  return b.finish();
}

GeometryPtr plane(float width, float height, int ws, int hs) {
  Builder b;
  boxFace(b, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, width, height, 0, std::max(1, ws), std::max(1, hs));
  return b.finish();
}

// Lays rows from thetaStart downward and columns around y. On a full turn the last column repeats
// the first one's positions, so u can reach 1 instead of jumping back to 0. A full sphere with ws
// = 8 and hs = 4 has 45 vertices and 48 triangles.
GeometryPtr sphere(float radius, int ws, int hs, float phiStart, float phiLength, float thetaStart,
                   float thetaLength) {
  ws = std::max(3, ws);
  hs = std::max(2, hs);
  const float thetaEnd = std::min(thetaStart + thetaLength, PI);
  Builder b;
  for (int iy = 0; iy <= hs; ++iy) {
    const float v = static_cast<float>(iy) / hs;
    for (int ix = 0; ix <= ws; ++ix) {
      const float u = static_cast<float>(ix) / ws;
      const float phi = phiStart + u * phiLength, theta = thetaStart + v * thetaLength;
      const Vec3 n{-std::cos(phi) * std::sin(theta), std::cos(theta),
                   std::sin(phi) * std::sin(theta)};
      b.vertex(n * radius, n, u, 1 - v);
    }
  }
  const uint32_t row = static_cast<uint32_t>(ws + 1);
  for (int iy = 0; iy < hs; ++iy) {
    for (int ix = 0; ix < ws; ++ix) {
      const uint32_t a = iy * row + ix + 1, bb = iy * row + ix, c = (iy + 1) * row + ix,
                     d = (iy + 1) * row + ix + 1;
      // In a row that touches a pole two of the quad's corners coincide, so one triangle has no
      // area and is left out. A sphere cut open at that end keeps both.
      if (iy != 0 || thetaStart > 0) b.tri(a, bb, d);
      if (iy != hs - 1 || thetaEnd < PI) b.tri(bb, c, d);
    }
  }
  return b.finish();
}

GeometryPtr cylinder(float radiusTop, float radiusBottom, float height, int radial, int heightSegs,
                     bool openEnded, float thetaStart, float thetaLength) {
  radial = std::max(3, radial);
  heightSegs = std::max(1, heightSegs);
  Builder b;
  // Tilts the side normals for unequal radii; height must not be 0. From radius 0 to 1 over height
  // 2 the slope is 0.5, and (0, 0.5, 1) is at right angles to the side line (0, -2, 1).
  const float slope = (radiusBottom - radiusTop) / height;
  const float half = height / 2;
  const uint32_t row = static_cast<uint32_t>(radial + 1);
  for (int y = 0; y <= heightSegs; ++y) {
    const float v = static_cast<float>(y) / heightSegs;
    const float r = v * (radiusBottom - radiusTop) + radiusTop;
    for (int x = 0; x <= radial; ++x) {
      const float u = static_cast<float>(x) / radial;
      const float theta = thetaStart + u * thetaLength;
      const float s = std::sin(theta), c = std::cos(theta);
      b.vertex({r * s, -v * height + half, r * c}, normalize(Vec3{s, slope, c}), u, 1 - v);
    }
  }
  for (int y = 0; y < heightSegs; ++y) {
    for (int x = 0; x < radial; ++x) {
      const uint32_t a = y * row + x, bb = (y + 1) * row + x, c = (y + 1) * row + x + 1,
                     d = y * row + x + 1;
      b.tri(a, bb, d);
      b.tri(bb, c, d);
    }
  }
  // A cap needs its own ring, because the side ring's normals do not point along y. A radius of 0
  // gets no cap, which is how cone() ends in a tip.
  const auto cap = [&](bool top) {
    const float r = top ? radiusTop : radiusBottom;
    if (r <= 0) return;
    const float sign = top ? 1.0f : -1.0f;
    const Vec3 n{0, sign, 0};
    const uint32_t centreBase = b.count();
    for (int x = 0; x < radial; ++x) {
      b.vertex({0, half * sign, 0}, n, 0.5f, 0.5f);
    }
    const uint32_t ringBase = b.count();
    for (int x = 0; x <= radial; ++x) {
      const float theta = thetaStart + static_cast<float>(x) / radial * thetaLength;
      const float s = std::sin(theta), c = std::cos(theta);
      b.vertex({r * s, half * sign, r * c}, n, c * 0.5f + 0.5f, s * 0.5f * sign + 0.5f);
    }
    for (int x = 0; x < radial; ++x) {
      const uint32_t centre = centreBase + x, i = ringBase + x;
      // The bottom ring is walked the other way, so its triangles face down.
      if (top) {
        b.tri(i, i + 1, centre);
      } else {
        b.tri(i + 1, i, centre);
      }
    }
  };
  if (!openEnded) {
    cap(true);
    cap(false);
  }
  return b.finish();
}

GeometryPtr cone(float radius, float height, int radial, int heightSegs, bool openEnded) {
  return cylinder(0, radius, height, radial, heightSegs, openEnded);
}

// `length` is the straight part alone; the whole height is length + 2 * radius. With radius 1,
// length 2 and capSegments 2 the profile is (0, -2), (0.71, -1.71), (1, -1), (1, 1), (0.71, 1.71),
// (0, 2), and the side is the step between the two middle points.
GeometryPtr capsule(float radius, float length, int capSegments, int radialSegments) {
  capSegments = std::max(1, capSegments);
  radialSegments = std::max(3, radialSegments);
  // A lathe of a profile: bottom cap, the straight side, top cap.
  std::vector<Vec2> profile;
  const float half = length / 2;
  for (int i = 0; i <= capSegments; ++i) {
    const float a = -PI / 2 + static_cast<float>(i) / capSegments * (PI / 2);
    // Rounding can make the cosine at the pole slightly negative, which would put the point across
    // the axis.
    profile.push_back({std::max(0.0f, radius * std::cos(a)), -half + radius * std::sin(a)});
  }
  for (int i = 0; i <= capSegments; ++i) {
    const float a = static_cast<float>(i) / capSegments * (PI / 2);
    profile.push_back({std::max(0.0f, radius * std::cos(a)), half + radius * std::sin(a)});
  }
  return lathe(profile, radialSegments);
}

// radialSegments divides the tube's cross-section, tubularSegments the way around the ring, which
// lies in the xy plane. The last row and column are vertices of their own, so uvs reach 1 where a
// full ring closes.
GeometryPtr torus(float radius, float tube, int radialSegments, int tubularSegments, float arc) {
  radialSegments = std::max(3, radialSegments);
  tubularSegments = std::max(3, tubularSegments);
  Builder b;
  for (int j = 0; j <= radialSegments; ++j) {
    for (int i = 0; i <= tubularSegments; ++i) {
      const float u = static_cast<float>(i) / tubularSegments * arc;
      const float v = static_cast<float>(j) / radialSegments * PI * 2;
      const Vec3 p{(radius + tube * std::cos(v)) * std::cos(u),
                   (radius + tube * std::cos(v)) * std::sin(u), tube * std::sin(v)};
      // The normal points from the middle of the tube's cross-section to the surface, so tube must
      // be above 0.
      const Vec3 centre{radius * std::cos(u), radius * std::sin(u), 0};
      b.vertex(p, normalize(p - centre), static_cast<float>(i) / tubularSegments,
               static_cast<float>(j) / radialSegments);
    }
  }
  const uint32_t row = static_cast<uint32_t>(tubularSegments + 1);
  for (int j = 1; j <= radialSegments; ++j) {
    for (int i = 1; i <= tubularSegments; ++i) {
      const uint32_t a = j * row + i - 1, bb = (j - 1) * row + i - 1, c = (j - 1) * row + i,
                     d = j * row + i;
      b.tri(a, bb, d);
      b.tri(bb, c, d);
    }
  }
  return b.finish();
}

// A fan around vertex 0. The rim runs from 1 to segments + 1, its last vertex closing a full turn,
// so triangle s can use s and s + 1 without wrapping.
GeometryPtr circle(float radius, int segments, float thetaStart, float thetaLength) {
  segments = std::max(3, segments);
  Builder b;
  const Vec3 n{0, 0, 1};
  b.vertex({0, 0, 0}, n, 0.5f, 0.5f);
  for (int s = 0; s <= segments; ++s) {
    const float a = thetaStart + static_cast<float>(s) / segments * thetaLength;
    const float c = std::cos(a), si = std::sin(a);
    b.vertex({radius * c, radius * si, 0}, n, (c + 1) / 2, (si + 1) / 2);
  }
  for (int s = 1; s <= segments; ++s)
    b.tri(static_cast<uint32_t>(s), static_cast<uint32_t>(s + 1), 0);
  return b.finish();
}

// Uvs come from the position, not the angle: x = outerRadius gives u = 1 and x = -outerRadius
// gives 0. outerRadius must therefore not be 0.
GeometryPtr ring(float innerRadius, float outerRadius, int thetaSegments, int phiSegments,
                 float thetaStart, float thetaLength) {
  thetaSegments = std::max(3, thetaSegments);
  phiSegments = std::max(1, phiSegments);
  Builder b;
  const Vec3 n{0, 0, 1};
  float r = innerRadius;
  const float step = (outerRadius - innerRadius) / phiSegments;
  for (int j = 0; j <= phiSegments; ++j) {
    for (int i = 0; i <= thetaSegments; ++i) {
      const float a = thetaStart + static_cast<float>(i) / thetaSegments * thetaLength;
      const Vec3 p{r * std::cos(a), r * std::sin(a), 0};
      b.vertex(p, n, (p.x / outerRadius + 1) / 2, (p.y / outerRadius + 1) / 2);
    }
    r += step;
  }
  const uint32_t row = static_cast<uint32_t>(thetaSegments + 1);
  for (int j = 0; j < phiSegments; ++j) {
    for (int i = 0; i < thetaSegments; ++i) {
      const uint32_t seg = i + j * row;
      const uint32_t a = seg, bb = seg + row, c = seg + row + 1, d = seg + 1;
      b.tri(a, bb, d);
      b.tri(bb, c, d);
    }
  }
  return b.finish();
}

namespace {

// Builds a flat-faced polyhedron from unit-sphere vertices and triangles (each wound
// counter-clockwise from outside), subdividing each triangle `detail` times.
GeometryPtr polyhedron(const std::vector<Vec3>& verts, const std::vector<std::array<int, 3>>& faces,
                       float radius, int detail) {
  detail = std::max(0, detail);
  std::vector<float> pos, uv;
  // Pushes a point of the flat face out to the sphere, so more detail comes closer to a ball. Each
  // call adds a new vertex, and sharing none is what keeps the faces flat.
  const auto emit = [&](const Vec3& p) {
    const Vec3 s = normalize(p);
    pos.insert(pos.end(), {s.x * radius, s.y * radius, s.z * radius});
    uv.push_back(std::atan2(s.z, -s.x) / (2 * PI) + 0.5f);
    uv.push_back(std::asin(std::clamp(s.y, -1.0f, 1.0f)) / PI + 0.5f);
  };
  // Each edge is cut into detail + 1 parts, giving (detail + 1) squared triangles a face: detail 1
  // makes 4, detail 2 makes 9.
  const int cols = detail + 1;
  for (const auto& f : faces) {
    const Vec3 a = verts[f[0]], b = verts[f[1]], c = verts[f[2]];
    // Barycentric grid: j steps from a toward b, i from a toward c.
    const auto at = [&](int i, int j) {
      return a + (b - a) * (static_cast<float>(j) / cols) +
             (c - a) * (static_cast<float>(i) / cols);
    };
    for (int i = 0; i < cols; ++i) {
      for (int j = 0; j < cols - i; ++j) {
        emit(at(i, j));
        emit(at(i, j + 1));
        emit(at(i + 1, j));
        // The second triangle of a cell. The last cell of each strip lies against the edge from b
        // to c and has no room for it.
        if (j + 1 < cols - i) {
          emit(at(i, j + 1));
          emit(at(i + 1, j + 1));
          emit(at(i + 1, j));
        }
      }
    }
  }
  // Every small triangle keeps the winding of its face; check it against the outward
  // direction anyway, so a face list given the wrong way round still comes out right.
  for (size_t t = 0; t + 9 <= pos.size(); t += 9) {
    const Vec3 p0{pos[t], pos[t + 1], pos[t + 2]}, p1{pos[t + 3], pos[t + 4], pos[t + 5]},
        p2{pos[t + 6], pos[t + 7], pos[t + 8]};
    if (dot(cross(p1 - p0, p2 - p0), p0 + p1 + p2) < 0) {
      for (int k = 0; k < 3; ++k) std::swap(pos[t + 3 + k], pos[t + 6 + k]);
      // A triangle has nine position floats but six uv floats, so the one at t = 18 has its uvs at
      // 12. They must be swapped too, or the texture would land on the wrong corners.
      const size_t u = t / 9 * 6;
      std::swap(uv[u + 2], uv[u + 4]);
      std::swap(uv[u + 3], uv[u + 5]);
    }
  }
  auto g = std::make_shared<Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  g->setAttribute("uv", 2, std::move(uv));
  g->computeVertexNormals();
  return g;
}

// All triangles whose three edges have the shortest vertex distance, oriented outward.
std::vector<std::array<int, 3>> shortestEdgeTriangles(const std::vector<Vec3>& v) {
  float minD = 1e30f;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) minD = std::min(minD, length(v[i] - v[j]));
  }
  // One percent of slack absorbs rounding and stays well below the next distance: the octahedron's
  // edges are 1.41 long and its opposite corners 2 apart. Of its 20 corner triples, the 8 without
  // an opposite pair remain.
  const auto adjacent = [&](size_t i, size_t j) { return length(v[i] - v[j]) < minD * 1.01f; };
  std::vector<std::array<int, 3>> faces;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      if (!adjacent(i, j)) continue;
      for (size_t k = j + 1; k < v.size(); ++k) {
        if (!adjacent(i, k) || !adjacent(j, k)) continue;
        std::array<int, 3> f{static_cast<int>(i), static_cast<int>(j), static_cast<int>(k)};
        if (dot(cross(v[j] - v[i], v[k] - v[i]), v[i] + v[j] + v[k]) < 0) std::swap(f[1], f[2]);
        faces.push_back(f);
      }
    }
  }
  return faces;
}

// Three corners for each of the four sign pairs: twelve in all, from three golden-ratio rectangles
// at right angles. Before normalising, each edge is 2 long.
std::vector<Vec3> icosahedronVertices() {
  const float t = (1 + std::sqrt(5.0f)) / 2;
  std::vector<Vec3> v;
  for (float a : {-1.0f, 1.0f}) {
    for (float b : {-t, t}) {
      v.push_back({0, a, b});
      v.push_back({a, b, 0});
      v.push_back({b, 0, a});
    }
  }
  for (Vec3& p : v) p = normalize(p);
  return v;
}

}  // namespace

GeometryPtr octahedron(float radius, int detail) {
  const std::vector<Vec3> v = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  return polyhedron(v, shortestEdgeTriangles(v), radius, detail);
}

GeometryPtr icosahedron(float radius, int detail) {
  const std::vector<Vec3> v = icosahedronVertices();
  return polyhedron(v, shortestEdgeTriangles(v), radius, detail);
}

GeometryPtr dodecahedron(float radius, int detail) {
  // The dodecahedron is the icosahedron's dual: each icosahedron vertex is the centre
  // direction of one pentagonal face, whose corners are the five dodecahedron vertices
  // nearest to it.
  const float t = (1 + std::sqrt(5.0f)) / 2, r = 1 / t;
  std::vector<Vec3> v;
  for (float a : {-1.0f, 1.0f}) {
    for (float b : {-1.0f, 1.0f}) {
      for (float c : {-1.0f, 1.0f}) v.push_back({a, b, c});
      v.push_back({0, a * r, b * t});
      v.push_back({a * r, b * t, 0});
      v.push_back({a * t, 0, b * r});
    }
  }
  for (Vec3& p : v) p = normalize(p);
  std::vector<std::array<int, 3>> faces;
  for (const Vec3& centre : icosahedronVertices()) {
    std::vector<int> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::partial_sort(idx.begin(), idx.begin() + 5, idx.end(),
                      [&](int a, int b) { return dot(v[a], centre) > dot(v[b], centre); });
    idx.resize(5);
    // Order the corners counter-clockwise around the face centre, seen from outside.
    const Vec3 ref = normalize(v[idx[0]] - centre * dot(v[idx[0]], centre));
    const Vec3 side = cross(centre, ref);
    std::sort(idx.begin(), idx.end(), [&](int a, int b) {
      const auto angle = [&](int i) {
        const Vec3 d = v[i] - centre * dot(v[i], centre);
        return std::atan2(dot(d, side), dot(d, ref));
      };
      return angle(a) < angle(b);
    });
    for (int k = 1; k + 1 < 5; ++k) faces.push_back({idx[0], idx[k], idx[k + 1]});
  }
  return polyhedron(v, faces, radius, detail);
}

// Turns a profile of (radius, height) points around y. The profile has to run from bottom to top
// for the faces to look outward. Fewer than two points give an empty geometry.
GeometryPtr lathe(const std::vector<Vec2>& points, int segments, float phiStart, float phiLength) {
  segments = std::max(1, segments);
  const int n = static_cast<int>(points.size());
  Builder b;
  if (n < 2) return b.finish();
  for (int i = 0; i <= segments; ++i) {
    const float phi = phiStart + static_cast<float>(i) / segments * phiLength;
    const float s = std::sin(phi), c = std::cos(phi);
    for (int j = 0; j < n; ++j) {
      b.vertex({points[j].x * s, points[j].y, points[j].x * c}, {0, 0, 0},
               static_cast<float>(i) / segments, static_cast<float>(j) / (n - 1));
    }
  }
  for (int i = 0; i < segments; ++i) {
    for (int j = 0; j + 1 < n; ++j) {
      const uint32_t a = i * n + j, bb = a + n, c = a + n + 1, d = a + 1;
      // Neighbouring columns lie n vertices apart. With n = 3, i = 1 and j = 0 the corners are 3,
      // 6, 7, 4, giving (3, 6, 4) and (7, 4, 6).
      b.tri(a, bb, d);
      b.tri(c, d, bb);
    }
  }
  GeometryPtr g = b.finish();
  g->computeVertexNormals();
  // A full turn meets itself: the first and last columns share their normals.
  if (std::abs(phiLength - 2 * PI) < 1e-4f) {
    // The two columns share positions but not indices, so each gathered normals from one side
    // only, and a crease would show along the seam.
    BufferAttribute& nrm = *g->attribute("normal");
    for (int j = 0; j < n; ++j) {
      const int first = j, last = segments * n + j;
      const Vec3 avg = normalize(nrm.vec3(first) + nrm.vec3(last));
      nrm.setVec3(first, avg);
      nrm.setVec3(last, avg);
    }
  }
  return g;
}

// Joins two rails into a strip, with as many rows as the shorter list has. Every vertex takes `up`
// as its normal, even where the strip tilts. A single row gives two vertices and no triangle.
GeometryPtr ribbon(const std::vector<Vec3>& left, const std::vector<Vec3>& right, Vec3 up) {
  Builder b;
  const size_t rows = std::min(left.size(), right.size());
  for (size_t r = 0; r < rows; ++r) {
    const float v = rows > 1 ? static_cast<float>(r) / (rows - 1) : 0;
    b.vertex(left[r], normalize(up), 0, v);
    b.vertex(right[r], normalize(up), 1, v);
  }
  const auto orientedTri = [&](uint32_t a, uint32_t c, uint32_t d) {
    const Vec3 pa{b.pos[a * 3], b.pos[a * 3 + 1], b.pos[a * 3 + 2]};
    const Vec3 pc{b.pos[c * 3], b.pos[c * 3 + 1], b.pos[c * 3 + 2]};
    const Vec3 pd{b.pos[d * 3], b.pos[d * 3 + 1], b.pos[d * 3 + 2]};
    // Each triangle is tested by itself, so the strip faces `up` whichever rail lies on which
    // side.
    if (dot(cross(pc - pa, pd - pa), up) < 0) std::swap(c, d);
    b.tri(a, c, d);
  };
  for (size_t r = 0; r + 1 < rows; ++r) {
    const uint32_t l0 = static_cast<uint32_t>(2 * r), r0 = l0 + 1, l1 = l0 + 2, r1 = l0 + 3;
    orientedTri(l0, r0, l1);
    orientedTri(r0, r1, l1);
  }
  return b.finish();
}

// ---- Shapes ----

Shape& Shape::moveTo(float x, float y) {
  outline.clear();
  outline.push_back({x, y});
  return *this;
}

Shape& Shape::lineTo(float x, float y) {
  outline.push_back({x, y});
  return *this;
}

// Appends segments + 1 points, both ends included. Angles that contradict the direction are
// shifted by one turn: counter-clockwise from 0 to -PI/2 spans 3PI/2. A full clockwise circle
// needs a1 = a0 - 2PI, whose span is kept.
Shape& Shape::arc(float cx, float cy, float radius, float a0, float a1, int segments,
                  bool clockwise) {
  segments = std::max(1, segments);
  float span = a1 - a0;
  if (clockwise && span > 0) span -= 2 * PI;
  if (!clockwise && span < 0) span += 2 * PI;
  for (int i = 0; i <= segments; ++i) {
    const float a = a0 + span * static_cast<float>(i) / segments;
    outline.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
  }
  return *this;
}

// Either winding will do, since triangulate() and extrude() turn the ring as they need it.
Shape& Shape::hole(std::vector<Vec2> points) {
  holes.push_back(std::move(points));
  return *this;
}

Shape Shape::rect(float x0, float y0, float x1, float y1) {
  return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

Shape Shape::polygon(std::vector<Vec2> points) {
  Shape s;
  s.outline = std::move(points);
  return s;
}

// Shoelace formula: positive when the ring runs counter-clockwise, so the unit square gives 1 and
// its reverse -1. The last point is joined to the first without a closing copy.
float signedArea(const std::vector<Vec2>& p) {
  float a = 0;
  for (size_t i = 0, n = p.size(); i < n; ++i) {
    const Vec2& u = p[i];
    const Vec2& v = p[(i + 1) % n];
    a += u.x * v.y - v.x * u.y;
  }
  return a / 2;
}

namespace {

// Twice the signed area of the triangle o, a, b: positive when b lies left of the line from o to
// a, 0 when all three are in line.
float cross2(const Vec2& o, const Vec2& a, const Vec2& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Expects a, b, c counter-clockwise. The edges count as inside, so a corner that only touches an
// ear's edge also blocks it.
bool insideTriangle(const Vec2& p, const Vec2& a, const Vec2& b, const Vec2& c) {
  return cross2(a, b, p) >= 0 && cross2(b, c, p) >= 0 && cross2(c, a, p) >= 0;
}

float orient(const Vec2& a, const Vec2& b, const Vec2& c) {
  return cross2(a, b, c);
}

bool samePoint(const Vec2& a, const Vec2& b) {
  return std::abs(a.x - b.x) < 1e-7f && std::abs(a.y - b.y) < 1e-7f;
}

// c lies on segment ab, strictly between its ends.
bool strictlyOn(const Vec2& a, const Vec2& b, const Vec2& c) {
  // The tolerance grows with the segment, because the cross product and its rounding error do too.
  if (std::abs(orient(a, b, c)) > 1e-9f * (1 + std::abs(b.x - a.x) + std::abs(b.y - a.y)))
    return false;
  if (samePoint(a, c) || samePoint(b, c)) return false;
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
         c.y <= std::max(a.y, b.y);
}

// Segments ab and cd cross, overlap, or one passes through the other's interior point.
// Touching only at shared end points does not count.
bool segmentsCross(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
  if (strictlyOn(a, b, c) || strictlyOn(a, b, d) || strictlyOn(c, d, a) || strictlyOn(c, d, b))
    return true;
  const float o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a),
              o4 = orient(c, d, b);
  // Each segment must have the other's ends strictly on opposite sides. A shared end gives an
  // orientation of 0 and so does not count.
  return ((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0));
}

// Even-odd test of a point against a ring of indexed points.
bool insideRing(const Vec2& p, const std::vector<uint32_t>& ring, const std::vector<Vec2>& pts) {
  bool in = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Vec2 a = pts[ring[i]], b = pts[ring[j]];
    // Counts the edges crossed by a ray towards +x. Using > for both ends makes an outline that
    // passes through a corner at p's height flip once, not twice, and skips level edges, which
    // would divide by 0.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

// Drops a repeated closing point and consecutive duplicates.
std::vector<Vec2> cleanRing(const std::vector<Vec2>& in) {
  std::vector<Vec2> out;
  for (const Vec2& p : in) {
    if (out.empty() || std::abs(out.back().x - p.x) > 1e-7f ||
        std::abs(out.back().y - p.y) > 1e-7f) {
      out.push_back(p);
    }
  }
  // Several points at the end may equal the first, hence the loop; one point is always kept.
  while (out.size() > 1 && std::abs(out.front().x - out.back().x) < 1e-7f &&
         std::abs(out.front().y - out.back().y) < 1e-7f) {
    out.pop_back();
  }
  return out;
}

}  // namespace

// Returns counter-clockwise index triples into the outline points followed by the hole points.
// Each hole is first cut open into the outline by a bridge, then ears are clipped from the single
// polygon that results. Rings should have been through cleanRing(), as in appendShape(). Fewer
// than 3 outline points give nothing.
std::vector<uint32_t> triangulate(const std::vector<Vec2>& outlineIn,
                                  const std::vector<std::vector<Vec2>>& holesIn) {
  // All points in one array: outline first, then each hole, in the caller's order (so the
  // caller can emit vertices the same way). Rings are addressed by index lists.
  std::vector<Vec2> pts = outlineIn;
  std::vector<uint32_t> poly(outlineIn.size());
  std::iota(poly.begin(), poly.end(), 0u);
  if (poly.size() < 3) return {};
  // Only the index list is turned, not the points, so the indices still fit the caller's vertex
  // order.
  if (signedArea(outlineIn) < 0) std::reverse(poly.begin(), poly.end());

  struct HoleRing {
    std::vector<uint32_t> idx;
    float maxX;
  };
  std::vector<HoleRing> holes;
  for (const auto& h : holesIn) {
    HoleRing ring;
    const uint32_t base = static_cast<uint32_t>(pts.size());
    for (size_t i = 0; i < h.size(); ++i) ring.idx.push_back(base + static_cast<uint32_t>(i));
    // Added even when the hole is too small to use; leaving it out would shift the indices of
    // later holes against the caller's vertices.
    pts.insert(pts.end(), h.begin(), h.end());
    if (ring.idx.size() < 3) continue;
    // Holes run clockwise.
    if (signedArea(h) > 0) std::reverse(ring.idx.begin(), ring.idx.end());
    ring.maxX = -1e30f;
    for (uint32_t i : ring.idx) ring.maxX = std::max(ring.maxX, pts[i].x);
    holes.push_back(std::move(ring));
  }
  // Join holes from the rightmost one: a bridge from the hole's rightmost vertex to a visible
  // vertex of the polygon built so far turns outline + hole into one weakly simple polygon.
  // Among visible vertices the nearest wins, and a bridge that would run straight on along
  // an edge is avoided: such slits leave collinear runs that stall the ear clipping.
  std::sort(holes.begin(), holes.end(),
            [](const HoleRing& a, const HoleRing& b) { return a.maxX > b.maxX; });
  for (size_t hi = 0; hi < holes.size(); ++hi) {
    const HoleRing& h = holes[hi];
    size_t mi = 0;
    for (size_t i = 1; i < h.idx.size(); ++i) {
      if (pts[h.idx[i]].x > pts[h.idx[mi]].x) mi = i;
    }
    const Vec2 m = pts[h.idx[mi]];
    // Every edge the bridge must not cross: the polygon so far and every hole not yet joined.
    std::vector<std::pair<Vec2, Vec2>> edges;
    const auto addRing = [&](const std::vector<uint32_t>& r) {
      for (size_t i = 0; i < r.size(); ++i)
        edges.emplace_back(pts[r[i]], pts[r[(i + 1) % r.size()]]);
    };
    addRing(poly);
    for (size_t k = hi; k < holes.size(); ++k) addRing(holes[k].idx);
    // Stays 0 when every candidate is rejected, and the hole is then joined at the polygon's first
    // vertex.
    size_t bridge = 0;
    float bestScore = 1e30f;
    for (size_t j = 0; j < poly.size(); ++j) {
      const Vec2 p = pts[poly[j]];
      const Vec2 d = p - m;
      const float dist2 = d.x * d.x + d.y * d.y;
      if (dist2 < 1e-12f) continue;
      bool blocked = false;
      for (const auto& [a, b] : edges) {
        if (segmentsCross(m, p, a, b)) {
          blocked = true;
          break;
        }
      }
      // The bridge has to leave the hole into the solid part: its midpoint lies inside.
      const Vec2 mid = (m + p) * 0.5f;
      if (blocked || !insideRing(mid, poly, pts)) continue;
      bool insideHole = false;
      for (size_t k = hi; k < holes.size() && !insideHole; ++k)
        insideHole = insideRing(mid, holes[k].idx, pts);
      if (insideHole) continue;
      float score = dist2;
      const auto runsOn = [&](const Vec2& at, const Vec2& other) {
        const Vec2 e = other - at;
        return std::abs(d.x * e.y - d.y * e.x) < 1e-9f * (1 + dist2);
      };
      const size_t n = poly.size();
      if (runsOn(p, pts[poly[(j + 1) % n]]) || runsOn(p, pts[poly[(j + n - 1) % n]]) ||
          runsOn(m, pts[h.idx[(mi + 1) % h.idx.size()]]) ||
          runsOn(m, pts[h.idx[(mi + h.idx.size() - 1) % h.idx.size()]])) {
        // Distances are squared, so 16 makes such a bridge count as four times as long: at
        // distance 1 it scores 16 and loses to a clear one at 3 (9), but beats one at 5 (25).
        score *= 16;
      }
      if (score < bestScore) {
        bestScore = score;
        bridge = j;
      }
    }
    // Follows the polygon to the bridge, goes once around the hole and returns, adding two more
    // entries than the hole has. For the square (0,0), (4,0), (4,4), (0,4) with the hole (1,1),
    // (2,1), (2,2), (1,2), hole point 6 joins outline point 1 and the polygon becomes 0, 1, 6, 5,
    // 4, 7, 6, 1, 2, 3.
    std::vector<uint32_t> merged(poly.begin(), poly.begin() + bridge + 1);
    for (size_t k = 0; k <= h.idx.size(); ++k) merged.push_back(h.idx[(mi + k) % h.idx.size()]);
    merged.insert(merged.end(), poly.begin() + bridge, poly.end());
    poly = std::move(merged);
  }

  // Ear clipping. Vertices duplicated by bridges share a position and must not block ears;
  // only reflex corners can lie inside an ear, so only they are tested.
  std::vector<uint32_t> out;
  std::vector<uint32_t> ring = poly;
  const auto samePos = [&](uint32_t a, uint32_t b) {
    return std::abs(pts[a].x - pts[b].x) < 1e-7f && std::abs(pts[a].y - pts[b].y) < 1e-7f;
  };
  const auto corner = [&](size_t k) {
    const size_t n = ring.size();
    return cross2(pts[ring[(k + n - 1) % n]], pts[ring[k]], pts[ring[(k + 1) % n]]);
  };
  constexpr float FLAT = 1e-9f;
  size_t i = 0, sinceClip = 0;
  // Each pass either removes a vertex or advances; a full lap without removal ends it.
  while (ring.size() > 3 && sinceClip <= ring.size()) {
    const size_t n = ring.size();
    i %= n;
    const uint32_t a = ring[(i + n - 1) % n], b = ring[i], c = ring[(i + 1) % n];
    const float cr = cross2(pts[a], pts[b], pts[c]);
    if (std::abs(cr) <= FLAT) {
      // A straight or doubled-back corner adds no area: drop it without a triangle.
      ring.erase(ring.begin() + static_cast<long>(i));
      // A removal changes the neighbouring corners, so one that was no ear may be one now, and the
      // lap starts over.
      sinceClip = 0;
      continue;
    }
    bool ear = cr > 0;
    for (size_t k = 0; k < n && ear; ++k) {
      const uint32_t p = ring[k];
      if (p == a || p == b || p == c || samePos(p, a) || samePos(p, b) || samePos(p, c)) continue;
      if (corner(k) > FLAT) continue;
      if (insideTriangle(pts[p], pts[a], pts[b], pts[c])) ear = false;
    }
    if (ear) {
      out.insert(out.end(), {a, b, c});
      ring.erase(ring.begin() + static_cast<long>(i));
      // Steps back to the corner before the removed one, whose angle has changed.
      if (i > 0) --i;
      sinceClip = 0;
    } else {
      ++i;
      ++sinceClip;
    }
  }
  // A square 0 to 3 first clips (3, 0, 1) and ends here with (1, 2, 3). If a ring that crosses
  // itself stops the loop earlier, its remaining corners give no triangles.
  if (ring.size() == 3 && cross2(pts[ring[0]], pts[ring[1]], pts[ring[2]]) > 0) {
    out.insert(out.end(), {ring[0], ring[1], ring[2]});
  }
  return out;
}

namespace {

// The same cleaned rings serve the triangulation and the vertices; otherwise a dropped duplicate
// would shift every index after it. The uvs are the plain x and y, so they leave the range 0 to 1
// on larger shapes.
void appendShape(Builder& b, const Shape& s, float z, bool front) {
  const std::vector<Vec2> outline = cleanRing(s.outline);
  std::vector<std::vector<Vec2>> holes;
  for (const auto& h : s.holes) holes.push_back(cleanRing(h));
  const std::vector<uint32_t> tris = triangulate(outline, holes);
  const uint32_t base = b.count();
  const Vec3 n{0, 0, front ? 1.0f : -1.0f};
  const auto emitRing = [&](const std::vector<Vec2>& ring) {
    for (const Vec2& p : ring) b.vertex({p.x, p.y, z}, n, p.x, p.y);
  };
  emitRing(outline);
  for (const auto& h : holes) emitRing(h);
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    if (front) {
      b.tri(base + tris[i], base + tris[i + 1], base + tris[i + 2]);
    } else {
      b.tri(base + tris[i], base + tris[i + 2], base + tris[i + 1]);
    }
  }
}

}  // namespace

GeometryPtr shape(const Shape& s) {
  return shapes({s});
}

GeometryPtr shapes(const std::vector<Shape>& list) {
  Builder b;
  for (const Shape& s : list) appendShape(b, s, 0, true);
  return b.finish();
}

// The front cap lies at z = depth and the back cap at 0, so depth has to be positive for caps and
// walls to face outward.
GeometryPtr extrude(const Shape& s, float depth) {
  Builder b;
  appendShape(b, s, depth, true);
  appendShape(b, s, 0, false);
  // Side walls, one flat quad per edge. The outline runs counter-clockwise and holes
  // clockwise, so the outward side of every edge is on its right.
  const auto walls = [&](std::vector<Vec2> ring, bool isHole) {
    ring = cleanRing(ring);
    const float area = signedArea(ring);
    // Brings the ring to the winding the normals need, whatever the caller gave: a hole with
    // positive area compares false with true and is reversed.
    if ((area < 0) != isHole) std::reverse(ring.begin(), ring.end());
    for (size_t i = 0; i < ring.size(); ++i) {
      const Vec2 p = ring[i], q = ring[(i + 1) % ring.size()];
      // The edge direction turned a quarter to the right: (0, 0) to (1, 0) in a counter-clockwise
      // square gives (0, -1), away from the square. In a hole it points into the opening.
      const Vec3 n = normalize(Vec3{q.y - p.y, -(q.x - p.x), 0});
      const uint32_t a = b.vertex({p.x, p.y, 0}, n, 0, 0);
      const uint32_t bb = b.vertex({q.x, q.y, 0}, n, 1, 0);
      const uint32_t c = b.vertex({q.x, q.y, depth}, n, 1, 1);
      const uint32_t d = b.vertex({p.x, p.y, depth}, n, 0, 1);
      b.tri(a, bb, c);
      b.tri(a, c, d);
    }
  };
  walls(s.outline, false);
  for (const auto& h : s.holes) walls(h, true);
  return b.finish();
}

// ---- Curves ----

ClosedSpline::ClosedSpline(std::vector<Vec3> points) : points_(std::move(points)) {
  if (points_.size() < 2) return;
  // Entry i of the table is the length from t = 0 to t = i / samples. The last sample wraps to the
  // start, so the total includes the closing stretch. With fewer than two points the table stays
  // empty and uToT() returns 0.
  const int samples = static_cast<int>(points_.size()) * 40;
  lengths_.reserve(samples + 1);
  lengths_.push_back(0);
  Vec3 prev = point(0);
  for (int i = 1; i <= samples; ++i) {
    const Vec3 p = point(static_cast<float>(i) / samples);
    lengths_.push_back(lengths_.back() + gfx::length(p - prev));
    prev = p;
  }
}

// Evaluates the closed curve at t, which wraps, so -0.25 means 0.75. Each span takes an equal
// share of t whatever its length: with 4 points, t = 0.375 gives f = 1.5, so w = 0.5 between
// points 1 and 2.
Vec3 ClosedSpline::point(float t) const {
  const int n = static_cast<int>(points_.size());
  if (n == 0) return {};
  if (n == 1) return points_[0];
  t = t - std::floor(t);
  const float f = t * n;
  // A tiny negative t can round to exactly 1 after wrapping, making f equal n; the clamp then
  // gives the end of the last span.
  const int i = std::min(n - 1, static_cast<int>(f));
  const float w = f - i;
  const Vec3 p0 = points_[(i - 1 + n) % n], p1 = points_[i], p2 = points_[(i + 1) % n],
             p3 = points_[(i + 2) % n];
  // Centripetal parameterisation: knot spacing is the square root of the chord length.
  float dt0 = std::sqrt(gfx::length(p1 - p0)), dt1 = std::sqrt(gfx::length(p2 - p1)),
        dt2 = std::sqrt(gfx::length(p3 - p2));
  // Repeated points would give a spacing of 0 and a division by it. dt1 is replaced first, because
  // the other two fall back on it.
  if (dt1 < 1e-4f) dt1 = 1;
  if (dt0 < 1e-4f) dt0 = dt1;
  if (dt2 < 1e-4f) dt2 = dt1;
  Vec3 t1 = (p1 - p0) / dt0 - (p2 - p0) / (dt0 + dt1) + (p2 - p1) / dt1;
  Vec3 t2 = (p2 - p1) / dt1 - (p3 - p1) / (dt1 + dt2) + (p3 - p2) / dt2;
  // Rescales the tangents from knot spacing to the span's own 0 to 1, which the Hermite weights
  // below expect.
  t1 *= dt1;
  t2 *= dt1;
  const float w2 = w * w, w3 = w2 * w;
  return p1 * (2 * w3 - 3 * w2 + 1) + t1 * (w3 - 2 * w2 + w) + p2 * (-2 * w3 + 3 * w2) +
         t2 * (w3 - w2);
}

// Turns a fraction of the loop's length into t by searching the table and interpolating within the
// step. With lengths 0, 1, 4 and u = 0.5 the target is 2, a third of the way from 1 to 4, so t =
// (1 + 1/3) / 2 = 0.667.
float ClosedSpline::uToT(float u) const {
  if (lengths_.size() < 2) return 0;
  u = u - std::floor(u);
  const float target = u * lengths_.back();
  const auto it = std::lower_bound(lengths_.begin(), lengths_.end(), target);
  // A target of 0 finds the first entry, which has no step before it, so the index starts at 1.
  const size_t i = std::max<size_t>(1, static_cast<size_t>(it - lengths_.begin()));
  const float l0 = lengths_[i - 1], l1 = lengths_[std::min(i, lengths_.size() - 1)];
  const float frac = l1 > l0 ? (target - l0) / (l1 - l0) : 0;
  return (static_cast<float>(i - 1) + frac) / static_cast<float>(lengths_.size() - 1);
}

Vec3 ClosedSpline::pointAt(float u) const {
  return point(uToT(u));
}

// Takes the difference of two points a small step either side. point() wraps its parameter, so
// this also works across the seam.
Vec3 ClosedSpline::tangentAt(float u) const {
  const float t = uToT(u);
  const float e = 1e-3f;
  return normalize(point(t + e) - point(t - e));
}

GeometryPtr tube(const ClosedSpline& path, int tubularSegments, float radius, int radialSegments) {
  tubularSegments = std::max(3, tubularSegments);
  radialSegments = std::max(3, radialSegments);
  // Frames by parallel transport, then the leftover twist is spread along the loop so the
  // end meets the start.
  std::vector<Vec3> tangents, normals, binormals;
  // The last tangent is taken at u = 1, which wraps to the start, so it equals the first; the
  // twist measured below relies on that.
  for (int i = 0; i <= tubularSegments; ++i) {
    tangents.push_back(path.tangentAt(static_cast<float>(i) / tubularSegments));
  }
  // The seed must not run along the first tangent, or the cross product would vanish, so steep
  // tangents switch to x.
  Vec3 seed = std::abs(tangents[0].y) < 0.9f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  normals.push_back(normalize(cross(tangents[0], cross(seed, tangents[0]))));
  for (int i = 1; i <= tubularSegments; ++i) {
    Vec3 n = normals.back();
    // Removes the part of the previous normal that lies along the new tangent, so the frame stays
    // square to the path with little turning.
    n = normalize(n - tangents[i] * dot(n, tangents[i]));
    normals.push_back(n);
  }
  const Vec3 endN = normals.back(), startN = normals.front();
  float twist = std::acos(std::clamp(dot(endN, startN), -1.0f, 1.0f));
  // acos gives no sign, so the tangent decides which way the end has to turn.
  if (dot(tangents[0], cross(endN, startN)) < 0) twist = -twist;
  for (int i = 0; i <= tubularSegments; ++i) {
    // A leftover of 30 degrees over 60 segments adds half a degree per ring: none at the first,
    // all of it at the last.
    const float a = twist * static_cast<float>(i) / tubularSegments;
    normals[i] = Quat::axisAngle(tangents[i], a).rotate(normals[i]);
    binormals.push_back(cross(tangents[i], normals[i]));
  }
  Builder b;
  for (int i = 0; i <= tubularSegments; ++i) {
    const Vec3 c = path.pointAt(static_cast<float>(i % tubularSegments) / tubularSegments);
    for (int j = 0; j <= radialSegments; ++j) {
      const float v = static_cast<float>(j) / radialSegments * 2 * PI;
      const Vec3 n = normalize(normals[i] * -std::cos(v) + binormals[i] * std::sin(v));
      b.vertex(c + n * radius, n, static_cast<float>(i) / tubularSegments,
               static_cast<float>(j) / radialSegments);
    }
  }
  const uint32_t row = static_cast<uint32_t>(radialSegments + 1);
  for (int i = 1; i <= tubularSegments; ++i) {
    for (int j = 1; j <= radialSegments; ++j) {
      const uint32_t a = (i - 1) * row + (j - 1), bb = i * row + (j - 1), c = i * row + j,
                     d = (i - 1) * row + j;
      // Wound so the faces look outward.
      b.tri(a, d, bb);
      b.tri(bb, d, c);
    }
  }
  GeometryPtr g = b.finish();
  // Check the winding once against the normals and flip every triangle if needed.
  const BufferAttribute& p = *g->attribute("position");
  const BufferAttribute& nn = *g->attribute("normal");
  if (g->index.size() >= 3) {
    const Vec3 p0 = p.vec3(static_cast<int>(g->index[0])),
               p1 = p.vec3(static_cast<int>(g->index[1])),
               p2 = p.vec3(static_cast<int>(g->index[2]));
    // All triangles are wound alike, so the first one speaks for the rest.
    if (dot(cross(p1 - p0, p2 - p0), nn.vec3(static_cast<int>(g->index[0]))) < 0) {
      for (size_t k = 0; k + 2 < g->index.size(); k += 3)
        std::swap(g->index[k + 1], g->index[k + 2]);
    }
  }
  return g;
}

// ---- Merging ----

GeometryPtr merge(const std::vector<GeometryPtr>& parts) {
  // Entries of this list can be swapped for expanded copies without touching the caller's
  // geometries. Null parts are skipped.
  std::vector<GeometryPtr> list;
  bool anyNonIndexed = false;
  std::map<std::string, int> sizes;
  for (const auto& g : parts) {
    if (!g) continue;
    list.push_back(g);
    if (!g->indexed()) anyNonIndexed = true;
    // The result gets every attribute found in any part. If parts disagree on an item size the
    // last one wins, and data of another size is replaced by zeros below.
    for (const auto& [name, a] : g->attributes) sizes[name] = a.itemSize;
  }
  // A geometry is either indexed or not, so one part without an index makes the others expand too.
  if (anyNonIndexed) {
    for (auto& g : list) {
      if (g->indexed()) g = g->toNonIndexed();
    }
  }
  auto out = std::make_shared<Geometry>();
  std::map<std::string, std::vector<float>> data;
  uint32_t base = 0;
  for (const auto& g : list) {
    const int n = g->vertexCount();
    for (const auto& [name, size] : sizes) {
      const BufferAttribute* a = g->attribute(name);
      auto& dst = data[name];
      if (a && a->itemSize == size) {
        // Copies by vertex count, so each attribute must hold at least as many items as its part
        // has positions.
        dst.insert(dst.end(), a->data.begin(), a->data.begin() + static_cast<long>(n) * size);
      } else {
        dst.insert(dst.end(), static_cast<size_t>(n) * size, 0.0f);
      }
    }
    if (!anyNonIndexed) {
      // Moves the part's indices past the vertices already taken: after a part of 4 vertices,
      // index 0 becomes 4.
      for (uint32_t i : g->index) out->index.push_back(base + i);
    }
    base += static_cast<uint32_t>(n);
  }
  for (auto& [name, d] : data) out->setAttribute(name, sizes[name], std::move(d));
  return out;
}

}  // namespace geometry
}  // namespace velqa::gfx

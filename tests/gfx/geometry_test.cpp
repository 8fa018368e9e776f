/*
 * Checks generated meshes by counting vertices and triangles and by comparing the winding of each
 * face with the normals stored beside it. Two tables drive the parameterised suites, one of
 * primitive builders and one of flat outlines with holes, so a new shape is usually one more row.
 * The remaining tests cover operations on finished geometry, such as smoothing, merging, moving,
 * extruding and sweeping a tube along a spline. The winding check is shared by most of them and
 * needs both positions and normals, while triangulations are judged by signed area instead.
 */
#include "gfx/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace velqa::gfx {
namespace {

namespace geo = geometry;

// Sum over triangles of the signed agreement between the winding's face normal and the
// stored vertex normals: every face of a well-formed primitive faces where its normals point.
int facesAgainstNormals(const Geometry& g) {
  const BufferAttribute& p = *g.attribute("position");
  const BufferAttribute& n = *g.attribute("normal");
  int against = 0;
  const int count = g.elementCount();
  for (int t = 0; t + 2 < count; t += 3) {
    int v[3];
    // Without an index, three consecutive vertices form a triangle, so the corner number is the
    // vertex number.
    for (int k = 0; k < 3; ++k) v[k] = g.indexed() ? static_cast<int>(g.index[t + k]) : t + k;
    const Vec3 face = cross(p.vec3(v[1]) - p.vec3(v[0]), p.vec3(v[2]) - p.vec3(v[0]));
    // Quads that touch an axis or pole collapse to triangles without area. Their cross product has
    // no usable direction, so they are skipped instead of counted as wrong.
    if (length(face) < 1e-9f) continue;
    const Vec3 avg = n.vec3(v[0]) + n.vec3(v[1]) + n.vec3(v[2]);
    // A face at right angles to its summed normals counts as wrong too, as does one whose normals
    // cancel to zero.
    if (dot(face, avg) <= 0) ++against;
  }
  return against;
}

// Expected counts are written as sums that follow the construction. A grid of 4 by 2 cells has 5 *
// 3 = 15 vertices and 4 * 2 * 2 = 16 triangles. Round shapes repeat the seam column, so a sphere
// with 8 segments has 9 vertices per row. Polyhedra share no vertices, which gives three per
// triangle: 20 faces make 60.
const struct PrimitiveCase {
  const char* name;
  std::function<GeometryPtr()> make;
  int vertices;
  int triangles;
  // For closed convex solids: normals point away from the centre.
  bool outward;
} PRIMITIVES[] = {
    {"box", [] { return geo::box(2, 3, 4); }, 24, 12, true},
    {"box segmented", [] { return geo::box(1, 1, 1, 2, 3, 1); }, 2 * (3 * 4 + 2 * 3 + 4 * 2),
     2 * (6 + 2 + 3) * 2, true},
    {"plane", [] { return geo::plane(2, 1, 4, 2); }, 15, 16, false},
    {"sphere", [] { return geo::sphere(1, 8, 6); }, 9 * 7, 8 * 2 + 8 * 4 * 2, true},
    {"cylinder", [] { return geo::cylinder(1, 1, 2, 6); }, 14 + 2 * (6 + 7), 12 + 12, true},
    {"cone", [] { return geo::cone(1, 2, 6); }, 14 + 6 + 7, 12 + 6, true},
    {"circle", [] { return geo::circle(1, 10); }, 12, 10, false},
    {"ring", [] { return geo::ring(1, 2, 8, 2); }, 27, 32, false},
    {"torus", [] { return geo::torus(3, 1, 4, 8); }, 45, 64, false},
    {"octahedron", [] { return geo::octahedron(1); }, 24, 8, true},
    {"icosahedron", [] { return geo::icosahedron(1); }, 60, 20, true},
    {"icosahedron detail 1", [] { return geo::icosahedron(1, 1); }, 240, 80, true},
    {"dodecahedron", [] { return geo::dodecahedron(1); }, 108, 36, true},
    {"lathe",
     [] {
       // The profile starts and ends on the axis. Its two bands of six quads count as 24
       // triangles, although half of them have no area.
       return geo::lathe({{0, -1}, {1, 0}, {0, 1}}, 6);
     },
     21, 24, true},
    {"capsule", [] { return geo::capsule(0.5f, 1, 3, 6); }, 7 * 8, 6 * 7 * 2, true},
};

// The instantiation prefix makes this suite All/Primitives, so the plain tests that also use the
// name Primitives do not clash with its fixture.
class Primitives : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(Primitives, CountsNormalsAndWinding) {
  const PrimitiveCase& c = GetParam();
  GeometryPtr g = c.make();
  EXPECT_EQ(g->vertexCount(), c.vertices);
  EXPECT_EQ(g->triangleCount(), c.triangles);
  // Fatal checks, because the attribute pointers are dereferenced right after.
  ASSERT_TRUE(g->hasAttribute("normal"));
  ASSERT_TRUE(g->hasAttribute("uv"));
  const BufferAttribute& n = *g->attribute("normal");
  const BufferAttribute& p = *g->attribute("position");
  for (int i = 0; i < n.count(); ++i) EXPECT_NEAR(length(n.vec3(i)), 1, 1e-4) << "vertex " << i;
  EXPECT_EQ(facesAgainstNormals(*g), 0);
  // Valid only when the origin lies inside a convex solid. The torus has to opt out: with radii 3
  // and 1, its inner point (2, 0, 0) has normal (-1, 0, 0), and the dot product is -2.
  if (c.outward) {
    for (int i = 0; i < p.count(); ++i) {
      // A vertex at the centre has no outward direction to compare with.
      if (length(p.vec3(i)) < 1e-5f) continue;
      EXPECT_GT(dot(n.vec3(i), p.vec3(i)), -1e-4) << "vertex " << i;
    }
  }
  // Runs zero times for geometry without an index.
  for (uint32_t idx : g->index) EXPECT_LT(idx, static_cast<uint32_t>(g->vertexCount()));
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "box segmented"
// becomes "box_segmented". Names in the table must still differ after this replacement.
INSTANTIATE_TEST_SUITE_P(All, Primitives, ::testing::ValuesIn(PRIMITIVES), [](const auto& param) {
  std::string s = param.param.name;
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
});

// Subdivision places new points on flat faces, inside the sphere, so the cases with detail fail
// unless those points are pushed out to the radius.
TEST(Primitives, PolyhedraLieOnTheirSphere) {
  for (const GeometryPtr& g :
       {geo::octahedron(2), geo::icosahedron(2, 2), geo::dodecahedron(2, 1)}) {
    const BufferAttribute& p = *g->attribute("position");
    for (int i = 0; i < p.count(); ++i) EXPECT_NEAR(length(p.vec3(i)), 2, 1e-4);
  }
}

TEST(Primitives, RingArcSpansItsAngle) {
  // An arc from 0.6 over 4.2 radians: no vertex outside that range.
  GeometryPtr g = geo::ring(1.6f, 2.6f, 22, 1, 0.6f, 4.2f);
  const BufferAttribute& p = *g->attribute("position");
  for (int i = 0; i < p.count(); ++i) {
    float a = std::atan2(p.vec3(i).y, p.vec3(i).x);
    // atan2 answers in -PI..PI, so the arc's end at 4.8 comes back as about -1.48 and has to be
    // shifted by a full turn before the comparison.
    if (a < 0) a += 2 * PI;
    EXPECT_GE(a, 0.6f - 1e-4f);
    EXPECT_LE(a, 4.8f + 1e-4f);
  }
}

TEST(Primitives, RibbonFacesUpWhicheverWayItRuns) {
  // The left edge stays at x = -1 while the rows run towards -z or +z. That mirrors the strip, so
  // one fixed winding order would be wrong for one of the two directions.
  for (float dir : {-1.0f, 1.0f}) {
    std::vector<Vec3> left, right;
    for (int r = 0; r < 5; ++r) {
      left.push_back({-1, 0, dir * r});
      right.push_back({1, 0, dir * r});
    }
    GeometryPtr g = geo::ribbon(left, right);
    EXPECT_EQ(g->vertexCount(), 10);
    EXPECT_EQ(g->triangleCount(), 8);
    EXPECT_EQ(facesAgainstNormals(*g), 0);
  }
}

TEST(Geometry, VertexNormalsSmoothSharedVerticesAndSplitOnesStaySharp) {
  // Two triangles folded along a shared edge: indexed they share normals, non-indexed not.
  auto g = std::make_shared<Geometry>();
  // The first triangle faces +z and the second +y, with equal areas. The shared vertex 0 therefore
  // averages to (0, 0.707, 0.707), while the split copies at 0 and 3 keep +z and +y.
  g->setAttribute("position", 3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, -1});
  g->index = {0, 1, 2, 0, 1, 3};
  g->computeVertexNormals();
  const Vec3 shared = g->attribute("normal")->vec3(0);
  EXPECT_NEAR(shared.y, std::sqrt(0.5f), 1e-4);
  EXPECT_NEAR(shared.z, std::sqrt(0.5f), 1e-4);
  auto flat = g->toNonIndexed();
  flat->computeVertexNormals();
  EXPECT_EQ(flat->vertexCount(), 6);
  EXPECT_NEAR(flat->attribute("normal")->vec3(0).z, 1, 1e-5);
  EXPECT_NEAR(flat->attribute("normal")->vec3(3).y, 1, 1e-5);
}

TEST(Geometry, MergeConcatenatesAndOffsetsIndices) {
  auto a = geo::box(1, 1, 1), b = geo::plane(1, 1);
  // The null entry must be skipped without shifting the offsets of what follows it.
  auto m = geo::merge({a, nullptr, b});
  EXPECT_EQ(m->vertexCount(), a->vertexCount() + b->vertexCount());
  EXPECT_EQ(m->index.size(), a->index.size() + b->index.size());
  // Indices of the second part have to move up by the first part's 24 vertices, or they would draw
  // the box's corners.
  EXPECT_EQ(m->index[a->index.size()], b->index[0] + a->vertexCount());
  // One part without an index makes the whole result unindexed, so the box is expanded to its 36
  // corners and the total is 36 + 60 = 96.
  auto mixed = geo::merge({a, geo::icosahedron(1)});
  EXPECT_FALSE(mixed->indexed());
  EXPECT_EQ(mixed->vertexCount(), static_cast<int>(a->index.size()) + 60);
}

TEST(Geometry, TransformsMovePositionsAndTurnNormals) {
  auto g = geo::plane(2, 2);
  // A quarter turn about x takes the plane's +z normal to +y. The translation after it may move
  // positions only, so the normal must keep length 1.
  g->rotateX(-PI / 2);
  g->translate(0, 3, 0);
  const BufferAttribute& n = *g->attribute("normal");
  EXPECT_NEAR(n.vec3(0).y, 1, 1e-5);
  EXPECT_NEAR(g->attribute("position")->vec3(0).y, 3, 1e-5);
  EXPECT_NEAR(g->boundingSphere().centre.y, 3, 1e-5);
  EXPECT_NEAR(g->boundingSphere().radius, std::sqrt(2.0f), 1e-4);
}

// Adds signed areas, so a clockwise triangle subtracts. The indices refer to the outline's points
// followed by those of the holes.
float polygonArea(const std::vector<Vec2>& pts, const std::vector<uint32_t>& tris) {
  float a = 0;
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    const Vec2 p = pts[tris[i]], q = pts[tris[i + 1]], r = pts[tris[i + 2]];
    a += ((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x)) / 2;
  }
  return a;
}

// The triangle count follows points + 2 * holes - 2: the frame has 8 + 2 - 2 = 8 and the two-hole
// case 12 + 4 - 2 = 14. A negative area means that the expected value is computed from the
// outline, which works only for a shape without holes.
const struct ShapeCase {
  const char* name;
  std::vector<Vec2> outline;
  std::vector<std::vector<Vec2>> holes;
  float area;
  size_t triangles;
} SHAPES[] = {
    {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}, 1, 2},
    {"clockwise square", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {}, 1, 2},
    {"frame",
     {{-3.2f, -1.9f}, {3.2f, -1.9f}, {3.2f, 1.9f}, {-3.2f, 1.9f}},
     {{{-2.7f, -1.4f}, {2.7f, -1.4f}, {2.7f, 1.4f}, {-2.7f, 1.4f}}},
     6.4f * 3.8f - 5.4f * 2.8f,
     8},
    {"triangle with hole",
     {{0, 2.2f}, {2.4f, -1.6f}, {-2.4f, -1.6f}},
     {{{0, 1.3f}, {1.5f, -1}, {-1.5f, -1}}},
     0.5f * 4.8f * 3.8f - 0.5f * 3 * 2.3f,
     6},
    {"arrow",
     {{0, -1.8f}, {2, 0.4f}, {0.9f, 0.4f}, {0.9f, 1.8f}, {-0.9f, 1.8f}, {-0.9f, 0.4f}, {-2, 0.4f}},
     {},
     0.5f * 4 * 2.2f + 1.8f * 1.4f,
     5},
    {"bolt",
     {{-0.4f, 2.4f},
      {0.9f, 2.4f},
      {0.1f, 0.5f},
      {1.2f, 0.5f},
      {-0.7f, -2.4f},
      {-0.1f, -0.2f},
      {-1.2f, -0.2f}},
     {},
     -1,
     5},
    {"two holes",
     {{0, 0}, {10, 0}, {10, 4}, {0, 4}},
     {{{1, 1}, {3, 1}, {3, 3}, {1, 3}}, {{6, 1}, {8, 1}, {8, 3}, {6, 3}}},
     40 - 8,
     14},
};

class Triangulation : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Triangulation, CoversTheShapeCounterClockwise) {
  const ShapeCase& c = GetParam();
  const auto tris = geo::triangulate(c.outline, c.holes);
  EXPECT_EQ(tris.size(), c.triangles * 3);
  // Rebuilds the numbering that the returned indices use: the outline as given, then each hole in
  // order. In the frame, the hole's corners are 4 to 7.
  std::vector<Vec2> all = c.outline;
  for (const auto& h : c.holes) all.insert(all.end(), h.begin(), h.end());
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    const Vec2 p = all[tris[i]], q = all[tris[i + 1]], r = all[tris[i + 2]];
    // Zero is allowed, so a sliver between collinear points passes.
    EXPECT_GE((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x), 0) << "triangle " << i / 3;
  }
  // The bolt is listed clockwise, so its signed area is negative and needs the absolute value.
  const float expected = c.area > 0 ? c.area : std::abs(geo::signedArea(c.outline));
  // With no negative triangle let through above, an overlap cannot be cancelled out by a reversed
  // triangle in this sum.
  EXPECT_NEAR(polygonArea(all, tris), expected, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(All, Triangulation, ::testing::ValuesIn(SHAPES), [](const auto& param) {
  std::string s = param.param.name;
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
});

// Too few points and three points on one line both enclose nothing, and the result is an empty
// list.
TEST(Triangulation, DegenerateOutlinesGiveNothing) {
  EXPECT_TRUE(geo::triangulate({{0, 0}, {1, 1}}, {}).empty());
  EXPECT_TRUE(geo::triangulate({{0, 0}, {1, 1}, {2, 2}}, {}).empty());
}

TEST(Shapes, ShapeAndExtrusionFaceTheirWay) {
  geo::Shape frame = geo::Shape::rect(-2, -1, 2, 1);
  frame.hole({{-1, -0.5f}, {1, -0.5f}, {1, 0.5f}, {-1, 0.5f}});
  auto flat = geo::shape(frame);
  EXPECT_EQ(flat->vertexCount(), 8);
  EXPECT_EQ(facesAgainstNormals(*flat), 0);
  auto solid = geo::extrude(frame, 0.5f);
  // Two caps of 8 triangles, and a wall quad for each of the 8 edges.
  EXPECT_EQ(solid->triangleCount(), 16 + 16);
  EXPECT_EQ(facesAgainstNormals(*solid), 0);
}

TEST(Curves, ClosedSplinePassesItsPointsAndMeasuresItsLength) {
  std::vector<Vec3> ring;
  for (int i = 0; i < 12; ++i) {
    const float a = i * 2 * PI / 12;
    ring.push_back({10 * std::cos(a), 0, 10 * std::sin(a)});
  }
  geo::ClosedSpline s(ring);
  // The parameter of point() counts control points evenly, so 3/12 lands on the fourth one.
  EXPECT_NEAR(length(s.point(0) - ring[0]), 0, 1e-4);
  EXPECT_NEAR(length(s.point(3.0f / 12) - ring[3]), 0, 1e-3);
  // The curve only approximates a circle of radius 10, whose circumference is about 62.83, hence
  // the loose tolerance.
  EXPECT_NEAR(s.length(), 2 * PI * 10, 0.3);
  // By arc length, a quarter of the way is a quarter round.
  EXPECT_NEAR(length(s.pointAt(0.25f) - ring[3]), 0, 0.2);
  auto tube = geo::tube(s, 24, 0.5f, 6);
  // Both the sweep and the cross-section repeat their first vertices at the seam: 24 + 1 rings of
  // 6 + 1 vertices.
  EXPECT_EQ(tube->vertexCount(), 25 * 7);
  EXPECT_EQ(tube->triangleCount(), 24 * 6 * 2);
  EXPECT_EQ(facesAgainstNormals(*tube), 0);
}

}  // namespace
}  // namespace velqa::gfx

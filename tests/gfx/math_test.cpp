/*
 * Pins down the conventions that the rest of the graphics code depends on: colour spaces, rotation
 * order, the viewing direction and how parents pass transforms to children. Expected values are
 * worked out by hand or built by a second route, such as a product of single-axis rotations. Where
 * a world or view transform is read, the test calls updateMatrixWorld after the last change and
 * before the read.
 */
#include "gfx/math.h"

#include <gtest/gtest.h>

#include "gfx/scene.h"

namespace velqa::gfx {
namespace {

// The rows reach both branches of the sRGB curve. In 0x05040C, red is 5/255 = 0.0196, below the
// 0.04045 threshold, and is divided by 12.92 to 0.0015175. Blue is 12/255 = 0.047 and goes through
// the power branch.
const struct {
  uint32_t hex;
  Color linear;
} HEX_COLOURS[] = {
    {0x000000, {0, 0, 0}},
    {0xFFFFFF, {1, 1, 1}},
    {0x808080, {0.21586f, 0.21586f, 0.21586f}},
    {0xFF0000, {1, 0, 0}},
    {0x05040C, {0.0015175f, 0.0012141f, 0.0036765f}},
};

TEST(Colour, HexIsSrgbConvertedToLinear) {
  for (const auto& c : HEX_COLOURS) {
    const Color got = Color::hex(c.hex);
    EXPECT_NEAR(got.r, c.linear.r, 1e-4) << std::hex << c.hex;
    EXPECT_NEAR(got.g, c.linear.g, 1e-4) << std::hex << c.hex;
    EXPECT_NEAR(got.b, c.linear.b, 1e-4) << std::hex << c.hex;
  }
}

TEST(Colour, HslIsTakenAsIs) {
  const Color red = Color::hsl(0, 1, 0.5f);
  EXPECT_NEAR(red.r, 1, 1e-5);
  EXPECT_NEAR(red.g, 0, 1e-5);
  const Color cyan = Color::hsl(0.5f + 1, 1, 0.5f);  // hue wraps
  EXPECT_NEAR(cyan.r, 0, 1e-5);
  EXPECT_NEAR(cyan.b, 1, 1e-5);
  // Without saturation all channels equal the lightness. An sRGB conversion would turn 0.25 into
  // about 0.051, so this catches one slipping in.
  const Color grey = Color::hsl(0.3f, 0, 0.25f);
  EXPECT_NEAR(grey.g, 0.25f, 1e-6);
}

TEST(Transforms, EulerQuaternionAndMatrixAgree) {
  // Three different angles, none of them zero, so a swapped order or sign changes the matrix.
  const Euler e{0.3f, -0.7f, 1.1f};
  const Mat4 m = Mat4::compose({}, Quat::fromEuler(e), {1, 1, 1});
  // X, then Y, then Z about the turned axes is the product Rx * Ry * Rz.
  const Mat4 rx = Mat4::compose({}, Quat::axisAngle({1, 0, 0}, e.x), {1, 1, 1});
  const Mat4 ry = Mat4::compose({}, Quat::axisAngle({0, 1, 0}, e.y), {1, 1, 1});
  const Mat4 rz = Mat4::compose({}, Quat::axisAngle({0, 0, 1}, e.z), {1, 1, 1});
  const Mat4 product = rx * ry * rz;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], product.m[i], 1e-5) << i;
  // The product with the inverse must give the identity.
  const Mat4 inv = m.inverse() * m;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(inv.m[i], Mat4::identity().m[i], 1e-5) << i;
}

TEST(Transforms, CameraLooksDownMinusZAtItsTarget) {
  PerspectiveCamera cam(55, 16.0f / 9, 0.1f, 600);
  cam.position = {3, 2, 10};
  cam.lookAt({3, 2, -40});
  cam.updateMatrixWorld();
  const Vec3 seen = cam.viewMatrix().transformPoint({3, 2, -40});
  EXPECT_NEAR(seen.x, 0, 1e-4);
  EXPECT_NEAR(seen.y, 0, 1e-4);
  // The camera stands at z = 10 and the target at -40, so it lies 50 units ahead, along negative z
  // in view space.
  EXPECT_NEAR(seen.z, -50, 1e-3);
  // A roll turns the picture about the view axis but keeps the target centred.
  cam.rollZ(0.3f);
  cam.updateMatrixWorld();
  EXPECT_NEAR(cam.viewMatrix().transformPoint({3, 2, -40}).x, 0, 1e-4);
  // This point is one unit to the side of the target, so a roll of 0.3 lifts or lowers it by
  // sin(0.3), about 0.296. The absolute value leaves the direction of the roll open.
  EXPECT_GT(std::abs(cam.viewMatrix().transformPoint({4, 2, -40}).y), 0.2f);
}

TEST(SceneGraph, ChildrenFollowTheirParentsAndClonesShareGeometry) {
  auto group = makeGroup();
  group->position = {10, 0, 0};
  group->scale = {2, 2, 2};
  auto mesh = makeMesh(geometry::box(1, 1, 1), Material::basic({1, 0, 0}));
  mesh->position = {1, 0, 0};
  group->add(mesh);
  group->updateMatrixWorld();
  // The parent's scale applies to the child's offset before its own position is added: 10 + 2 * 1
  // = 12.
  EXPECT_NEAR(mesh->worldPosition().x, 12, 1e-5);
  auto copy = group->clone();
  ASSERT_EQ(copy->children().size(), 1u);
  auto* copied = dynamic_cast<Mesh*>(copy->children()[0].get());
  ASSERT_NE(copied, nullptr);
  // Compares pointers, not contents: a change to the shared geometry or material shows in both
  // copies.
  EXPECT_EQ(copied->geometry, mesh->geometry);
  EXPECT_EQ(copied->material, mesh->material);
  // The local pointer still owns the mesh after removal, so its cleared parent can be read.
  group->remove(mesh.get());
  EXPECT_TRUE(group->children().empty());
  EXPECT_EQ(mesh->parent(), nullptr);
}

TEST(SceneGraph, InstancedMeshHoldsMatricesAndOptionalColours) {
  InstancedMesh m(geometry::box(1, 1, 1), Material::basic({1, 1, 1}), 4);
  EXPECT_EQ(m.count, 4);
  EXPECT_FALSE(m.hasInstanceColor());
  m.setTransformAt(2, {1, 2, 3}, {}, {2, 2, 2});
  EXPECT_EQ(m.matrixAt(2).translation(), (Vec3{1, 2, 3}));
  m.setColorAt(1, {0.5f, 0.25f, 1});
  ASSERT_TRUE(m.hasInstanceColor());
  // Colours take three floats per instance, so element 3 is the red of instance 1. Instance 0 was
  // never set and must read as white, or it would darken once colours exist.
  EXPECT_EQ(m.colors()[3], 0.5f);
  EXPECT_EQ(m.colors()[0], 1.0f);
  m.setMatrixAt(9, Mat4::identity());  // out of range: ignored
}

}  // namespace
}  // namespace velqa::gfx

#include <gtest/gtest.h>

#include "gfx/environment.h"
#include "gfx/gpu_resources.h"
#include "tests/gfx/gfx_gpu_support.h"

namespace velqa::gfx {
namespace {

using velqa::testing::pixelAt;
using velqa::testing::savePicture;

TEST(RendererSmoke, LitSphereOnAPlane) {
  velqa::testing::headlessGl();
  Scene scene;
  scene.background = Color{0.02f, 0.02f, 0.04f};
  scene.environment = roomEnvironment();
  scene.environmentIntensity = 0.5f;
  scene.add(makeAmbient(Color::hex(0x404060), 1));
  auto sun = std::make_shared<DirectionalLight>(Color{1, 1, 1}, 3);
  sun->position = {5, 10, 5};
  sun->castShadow = true;
  sun->shadow.left = sun->shadow.bottom = -10;
  sun->shadow.right = sun->shadow.top = 10;
  scene.add(sun);
  auto ball = makeMesh(geometry::sphere(1, 32, 16), Material::standard(Color::hex(0xCC3333), 0.3f, 0.5f));
  ball->position = {0, 1, 0};
  ball->castShadow = true;
  scene.add(ball);
  auto floor = makeMesh(geometry::plane(20, 20), Material::standard(Color::hex(0x888888), 0.9f));
  floor->rotation.x = -PI / 2;
  floor->receiveShadow = true;
  scene.add(floor);
  auto glow = makeSprite(Material::sprite(nullptr, Color{1, 0.8f, 0.3f}, 0.8f), 0.5f, 0.5f);
  glow->position = {1.8f, 1.5f, 0};
  scene.add(glow);
  PerspectiveCamera cam(45);
  cam.position = {0, 3, 6};
  cam.lookAt({0, 0.8f, 0});
  platform::gpu::RenderTarget out(320, 180);
  velqa::testing::renderThroughChain(scene, cam, out, [](PostChain& c) { c.exposure = 1.3f; c.bloomEnabled = getenv("NOBLOOM") == nullptr; });
  savePicture(out, "smoke");
  const auto centre = pixelAt(out, 160, 90);
  EXPECT_GT(centre[0], centre[2]);
}

}  // namespace
}  // namespace velqa::gfx

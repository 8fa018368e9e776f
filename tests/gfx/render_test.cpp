// The scene renderer and its post chain on a headless GPU, checked by pixel probes on small
// targets: colours through tone mapping, blending and sorting, depth switches, lights,
// shadows, fog, textures, instancing, bloom, ambient occlusion, mirrors and teardown.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gfx/environment.h"
#include "gfx/gpu_resources.h"
#include "platform/gpu/canvas2d.h"
#include "tests/support/gpu/gfx_gpu_support.h"

namespace velqa::gfx {
namespace {

using velqa::testing::headlessGl;
using velqa::testing::pixelAt;
using velqa::testing::savePicture;

// shoot's 60 degree camera shows 90 rows, which gives 45 / tan(30 degrees), about 78, divided by
// the depth as pixels a unit: 15.6 at depth 5 and 9.7 at depth 8. The probe offsets below are
// worked out from this, so a change of size or angle moves them.
constexpr int W = 160, H = 90;

// Owns the target that a scene was drawn into. The scene and its camera end with shoot, while the
// picture stays readable for as long as the Shot lives.
struct Shot {
  std::unique_ptr<platform::gpu::RenderTarget> out =
      std::make_unique<platform::gpu::RenderTarget>(W, H);
  // Reads from the GPU target on each call. Rows count down from the top of the picture, so a
  // small y probes the ceiling side and a y near H the floor. The channels are red, green, blue
  // and alpha from 0 to 255.
  std::array<int, 4> at(int x, int y) const { return pixelAt(*out, x, y); }
  // With even sizes the view axis runs between pixels, so this one, (80, 45), lies half a pixel
  // right of it and below it.
  std::array<int, 4> centre() const { return at(W / 2, H / 2); }
};

// Renders a scene seen from the origin looking down -z, without bloom unless the chain setup
// turns it on.
Shot shoot(const std::function<void(Scene&)>& build,
           const std::function<void(PostChain&)>& chain = nullptr, float exposure = 1) {
  // The context has to be current before the Shot below makes its render target and before build
  // can create GPU objects.
  headlessGl();
  Scene scene;
  build(scene);
  PerspectiveCamera cam(60, static_cast<float>(W) / H, 0.1f, 100);
  Shot s;
  velqa::testing::renderThroughChain(scene, cam, *s.out, [&](PostChain& c) {
    // These two defaults are set before the caller's setup runs, so a chain callback can override
    // either of them.
    c.bloomEnabled = false;
    c.exposure = exposure;
    if (chain) chain(c);
  });
  return s;
}

// A square of `size` facing the camera at depth z.
std::shared_ptr<Mesh> wall(MaterialPtr m, float z, float size = 40, float x = 0, float y = 0) {
  // An unrotated plane faces +z, towards the camera at the origin. The visible width is about 2.05
  // times the depth, so the default size of 40 fills the frame down to a depth of about 19.
  auto mesh = makeMesh(geometry::plane(size, size), std::move(m));
  mesh->position = {x, y, z};
  return mesh;
}

// Turns a linear colour into the bytes a probe should read. The same displayColour runs here on
// the CPU, so the tests compare the drawn frame with it, and a change to the curve on one side
// alone makes them fail. Pass values as they are before exposure and tone mapping.
std::array<int, 3> expected(const Vec3& linear, float exposure = 1) {
  const Vec3 d = displayColour(linear, exposure);
  return {static_cast<int>(std::lround(d.x * 255)), static_cast<int>(std::lround(d.y * 255)),
          static_cast<int>(std::lround(d.z * 255))};
}

// Compares red, green and blue only. A test that cares about alpha has to check it separately.
void expectPixel(const std::array<int, 4>& got, const std::array<int, 3>& want, int tolerance,
                 const char* what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c;
}

// The cases cover exposures on both sides of one, a component above one and pure black, which has
// to stay black.
const struct {
  Color colour;
  float exposure;
} UNLIT[] = {
    {{0.5f, 0.25f, 0.1f}, 1}, {{0.05f, 0.4f, 0.9f}, 1.3f}, {{2, 1, 0}, 0.5f}, {{0, 0, 0}, 1}};

TEST(Output, UnlitColourIsExposedToneMappedAndEncoded) {
  for (const auto& c : UNLIT) {
    const Shot s =
        shoot([&](Scene& sc) { sc.add(wall(Material::basic(c.colour), -5)); }, nullptr, c.exposure);
    expectPixel(s.centre(), expected({c.colour.r, c.colour.g, c.colour.b}, c.exposure), 2, "unlit");
    // The finished frame has to be opaque, which expectPixel does not look at.
    EXPECT_EQ(s.centre()[3], 255);
  }
}

TEST(Output, MultisamplingKeepsFlatColourAndSoftensEdges) {
  const auto tilted = [](Scene& sc) {
    sc.add(wall(Material::basic({0.4f, 0.4f, 0.4f}), -5, 40));
    auto m = makeMesh(geometry::plane(2, 2), Material::basic({0, 0, 0}));
    m->position = {0, 0, -4};
    // The tilt makes the edges cross the pixel grid at a slant, so partly covered pixels turn up
    // all along them. An upright square could have its edges fall on pixel borders and show none.
    m->rotation.z = 0.3f;
    sc.add(m);
  };
  const Shot plain = shoot(tilted);
  const Shot smooth = shoot(tilted, [](PostChain& c) { c.samples = 4; });
  // Away from edges the samples of a pixel agree, so the averaged colour may differ from the plain
  // one by rounding only.
  EXPECT_NEAR(smooth.at(5, 5)[0], plain.at(5, 5)[0], 1);
  EXPECT_NEAR(smooth.centre()[0], plain.centre()[0], 1);
  // Along the tilted square's edge, multisampling leaves pixels part way between the colours.
  const int bg = plain.at(5, 5)[0];
  // Counts pixels clearly between the black square and the grey wall; the margin of 8 keeps small
  // deviations in the flat areas out. At depth 4 a side of 2 units is about 39 pixels, some 156
  // pixels of edge in total, so a limit of 20 leaves ample room.
  int between = 0;
  // The tilted square reaches about 24 pixels from the centre in both directions, so this window
  // holds it whole.
  for (int y = 10; y < H - 10; ++y) {
    for (int x = 40; x < W - 40; ++x) {
      const int v = smooth.at(x, y)[0];
      if (v > 8 && v < bg - 8) ++between;
    }
  }
  EXPECT_GT(between, 20);
}

TEST(Output, GradeWorksOnTheFinishedFrameAndDarkensCorners) {
  GradeSettings g;
  g.contrast = 1.3f;
  g.saturation = 0.5f;
  g.lift = 0.02f;
  g.tint = {1, 0.9f, 0.8f};
  g.vignette = 1.2f;
  const Color c{0.3f, 0.1f, 0.05f};
  const Shot s = shoot([&](Scene& sc) { sc.add(wall(Material::basic(c), -5)); },
                       [&](PostChain& p) { p.grade = g; });
  // The grade takes the display colour, after tone mapping, and not the linear one. The position
  // 0.5, 0.5 is the middle of the frame, where the centre probe reads.
  const Vec3 graded = applyGrade(displayColour({c.r, c.g, c.b}, 1), g, 0.5f, 0.5f);
  expectPixel(s.centre(),
              {static_cast<int>(graded.x * 255 + 0.5f), static_cast<int>(graded.y * 255 + 0.5f),
               static_cast<int>(graded.z * 255 + 0.5f)},
              2, "graded centre");
  // The wall has one flat colour, so a corner darker than the centre can only come from the
  // vignette.
  EXPECT_LT(s.at(1, 1)[0], s.centre()[0] / 2);
}

TEST(Blending, TransparentObjectsSortBackToFrontWhateverTheirOrder) {
  // Both insertion orders have to give the same picture, so the order has to come from depth and
  // not from the scene's list.
  for (bool redFirst : {true, false}) {
    const Shot s = shoot([&](Scene& sc) {
      auto red = wall(Material::basic({1, 0, 0}, 0.75f), -3);
      auto blue = wall(Material::basic({0, 0, 1}, 0.75f), -6);
      if (redFirst) {
        sc.add(red);
        sc.add(blue);
      } else {
        sc.add(blue);
        sc.add(red);
      }
    });
    // Blue over black leaves 0.75 blue. Red over that leaves 0.75 red and a quarter of the blue,
    // 0.25 * 0.75 = 0.1875. The sum is made in linear light and then goes through the tone curve.
    expectPixel(s.centre(), expected({0.75f, 0, 0.25f * 0.75f}), 3,
                redFirst ? "red added first" : "blue added first");
  }
}

TEST(Blending, AdditiveLightSumsAndOpacityAboveOneOverdrives) {
  const Shot add = shoot([](Scene& sc) {
    for (const Color& c : {Color{0.2f, 0, 0}, Color{0, 0.3f, 0}}) {
      auto m = Material::basic(c);
      m->blending = Blending::Additive;
      // Both walls lie at the same depth, so neither may write a depth that could reject the
      // other.
      m->depthWrite = false;
      sc.add(wall(m, -5));
    }
  });
  expectPixel(add.centre(), expected({0.2f, 0.3f, 0}), 2, "additive");
  const Shot over = shoot([](Scene& sc) {
    auto m = Material::basic({0.1f, 0.2f, 0.3f}, 2.0f);
    // Set by hand because the opacity is above one; the walls with an opacity below one in these
    // tests leave the flag to Material::basic.
    m->transparent = true;
    sc.add(wall(m, -5));
  });
  // Over the black background the result is the colour times the opacity, for example 0.1 * 2 =
  // 0.2. Opacity must therefore not be clamped to one on the way.
  expectPixel(over.centre(), expected({0.2f, 0.4f, 0.6f}), 2, "overdriven");
}

// When tested, the far plane fails against the green wall and leaves it at 0.5. When not tested,
// it is blended on top at half opacity: green 0.5 * 0.5 = 0.25 and blue 1 * 0.5 = 0.5. Both rows
// keep depth writing on; the shot at the end of the test covers it switched off.
const struct {
  const char* name;
  bool depthTest;
  bool depthWrite;
  Vec3 want;
} DEPTH_SWITCHES[] = {
    // A far translucent blue plane behind a near opaque green one.
    {"tested", true, true, {0, 0.5f, 0}},
    {"not tested", false, true, {0, 0.5f * 0.5f, 0.5f}},
};

TEST(Blending, DepthSwitches) {
  for (const auto& c : DEPTH_SWITCHES) {
    const Shot s = shoot([&](Scene& sc) {
      // This wall is opaque and has to be drawn before the translucent one, or there would be
      // neither a depth to test against nor a green to blend over.
      sc.add(wall(Material::basic({0, 0.5f, 0}), -3));
      auto m = Material::basic({0, 0, 1}, 0.5f);
      m->depthTest = c.depthTest;
      m->depthWrite = c.depthWrite;
      sc.add(wall(m, -6));
    });
    expectPixel(s.centre(), expected(c.want), 3, c.name);
  }
  // A near translucent plane that writes no depth lets a later, farther one through.
  const Shot s = shoot([](Scene& sc) {
    auto nearMat = Material::basic({1, 0, 0}, 0.5f);
    nearMat->depthWrite = false;
    auto nearWall = wall(nearMat, -3);
    // The explicit order overrules sorting by depth. Sorted back to front, the far wall would come
    // first and the missing depth write would not matter.
    nearWall->renderOrder = 0;
    auto farWall = wall(Material::basic({0, 0, 1}, 0.5f), -6);
    farWall->renderOrder = 1;  // drawn after the near one
    sc.add(nearWall);
    sc.add(farWall);
  });
  // Red over black gives 0.5; blue over that halves it to 0.25 and adds 0.5 blue. Had the near
  // wall written its depth, the blue one would be rejected and the red would stay at 0.5.
  expectPixel(s.centre(), expected({0.25f, 0, 0.5f}), 3, "no depth write");
}

TEST(Lighting, LambertAndEmissiveFollowThePhysicalConvention) {
  // A white diffuse wall lit head-on by a directional light of intensity pi reflects 1.
  for (MaterialKind kind : {MaterialKind::Lambert, MaterialKind::Standard}) {
    const Shot s = shoot([&](Scene& sc) {
      auto m = std::make_shared<Material>(kind);
      m->color = {0.5f, 0.5f, 0.5f};
      m->roughness = 1;
      sc.add(wall(m, -5));
      auto sun = std::make_shared<DirectionalLight>(Color{1, 1, 1}, PI);
      // The position of a directional light gives its direction: from +z it shines along -z,
      // straight at the wall, so the cosine factor is 1.
      sun->position = {0, 0, 10};
      sc.add(sun);
    });
    // Rough dielectrics add a faint specular sheen on top of the diffuse half.
    expectPixel(s.centre(), expected({0.5f, 0.5f, 0.5f}), kind == MaterialKind::Lambert ? 2 : 8,
                "diffuse");
  }
  const Shot glow = shoot([](Scene& sc) {
    // The base is black and the scene has no light, so what the probe reads is emission alone: 0.3
    // * 2 = 0.6 and 0.1 * 2 = 0.2.
    auto m = Material::standard({0, 0, 0}, 1);
    m->emissive = {0.3f, 0.1f, 0};
    m->emissiveIntensity = 2;
    sc.add(wall(m, -5));
  });
  expectPixel(glow.centre(), expected({0.6f, 0.2f, 0}), 3, "emissive");
}

TEST(Lighting, AmbientHemisphereAndPointLights) {
  const Shot ambient = shoot([](Scene& sc) {
    sc.add(wall(Material::lambert({1, 1, 1}), -5));
    // An ambient light follows the same convention: an intensity of pi on a white diffuse wall
    // gives back the light's own colour.
    sc.add(makeAmbient({1, 0.5f, 0.25f}, PI));
  });
  expectPixel(ambient.centre(), expected({1, 0.5f, 0.25f}), 2, "ambient");
  // Hemisphere: the upward-facing floor takes the sky colour, a wall half of each.
  const Shot hemi = shoot([](Scene& sc) {
    auto floor = makeMesh(geometry::plane(40, 40), Material::lambert({1, 1, 1}));
    // A quarter turn about x takes the plane's normal from +z to +y, so that it faces the sky side
    // of the light.
    floor->rotation.x = -PI / 2;
    floor->position = {0, -2, -10};
    sc.add(floor);
    auto light = std::make_shared<HemisphereLight>(Color{0, 0, 1}, Color{1, 0, 0}, PI);
    light->position = {0, 1, 0};
    sc.add(light);
  });
  // Five rows above the bottom the view ray meets the floor, 2 units down, about 3.9 units ahead
  // of the camera. There the sky's blue has to dominate and the ground's red stay near zero.
  const auto floorPx = hemi.at(W / 2, H - 5);
  EXPECT_GT(floorPx[2], 200);
  EXPECT_LT(floorPx[0], 20);
  const Shot point = shoot([](Scene& sc) {
    sc.add(wall(Material::lambert({1, 1, 1}), -5));
    auto bulb = std::make_shared<PointLight>(Color{1, 1, 1}, 30, 0, 2);
    // The bulb hangs 1 unit in front of the wall. The corner probe sees a point about 5.5 units
    // from it, lit at a grazing angle, so it has to be far darker than the centre.
    bulb->position = {0, 0, -4};
    sc.add(bulb);
  });
  EXPECT_GT(point.centre()[0], point.at(5, 5)[0] + 60);
}

TEST(Lighting, ShadowsDarkenWhatTheCasterHides) {
  for (bool shadows : {true, false}) {
    // This test does not use shoot because it needs a camera of its own and the renderer's shadow
    // switch, so it also has to dispose the renderer and the chain itself.
    headlessGl();
    Scene scene;
    auto floor = makeMesh(geometry::plane(40, 40), Material::lambert({1, 1, 1}));
    floor->rotation.x = -PI / 2;
    floor->receiveShadow = true;
    scene.add(floor);
    auto block = makeMesh(geometry::box(2, 2, 2), Material::lambert({1, 1, 1}));
    block->position = {0, 3, 0};
    block->castShadow = true;
    scene.add(block);
    auto sun = std::make_shared<DirectionalLight>(Color{1, 1, 1}, PI);
    // The light moves 1 unit towards -x for every 2 it falls. The block's top left edge, at x = -1
    // and height 4, thus casts its shadow to x = -1 - 2 = -3.
    sun->position = {10, 20, 0};  // slanted, so the shadow falls beside the block
    sun->castShadow = true;
    // The shadow volume spans 20 units both ways, enough for the block and for both probes, which
    // lie 4.6 units right and 2.3 units left of the centre.
    sun->shadow.left = sun->shadow.bottom = -10;
    sun->shadow.right = sun->shadow.top = 10;
    scene.add(sun);
    PerspectiveCamera cam(60, static_cast<float>(W) / H, 0.1f, 100);
    // The small z keeps the view off the exact vertical, where lookAt could not tell which way is
    // up. It also puts +x on the right of the picture, which the probes rely on.
    cam.position = {0, 12, 0.01f};
    cam.lookAt({0, 0, 0});
    platform::gpu::RenderTarget out(W, H);
    Renderer renderer;
    renderer.shadowsEnabled = shadows;
    PostChain chain(W, H);
    chain.bloomEnabled = false;
    chain.render(renderer, scene, cam, out.framebuffer());
    // Looking straight down, the shadow reaches from under the block to 3 units left of its
    // centre; about 6.5 pixels a unit on the floor, and the block itself hides 1 unit each side.
    const int lit = pixelAt(out, W / 2 + 30, H / 2)[0];
    // 15 pixels left is about 2.3 units on the floor. The block's top, nearer the camera, covers
    // the first 10 pixels and the shadow ends at about 19, so the probe falls between them.
    const int shaded = pixelAt(out, W / 2 - 15, H / 2)[0];
    if (shadows) {
      EXPECT_LT(shaded, lit - 40) << savePicture(out, "shadow");
    } else {
      // A directional light falls evenly on a flat floor, so with shadows off the two probes have
      // to match. This shows that the darkening above comes from the shadow alone.
      EXPECT_NEAR(shaded, lit, 6);
    }
    renderer.dispose();
    chain.dispose();
  }
}

TEST(Fog, ExponentialSquaredFadesToTheFogColour) {
  const float density = 0.1f, depth = 8;
  const Shot s = shoot([&](Scene& sc) {
    sc.fog = FogExp2{{0, 0, 1}, density};
    sc.add(wall(Material::basic({1, 0, 0}), -depth));
  });
  // Here density times depth is 0.8, so f = 1 - exp(-0.64), about 0.47: the wall keeps 0.53 of its
  // red and takes 0.47 of the fog's blue. The mix is made in linear light, before tone mapping. At
  // the centre the distance along the ray equals the depth, so either measure gives this value.
  const float f = 1 - std::exp(-density * density * depth * depth);
  expectPixel(s.centre(), expected({1 - f, 0, f}), 3, "fogged");
}

TEST(Textures, PaintedAndPixelPicturesKeepTheirTopUp) {
  auto painted = Texture::painted(16, 16, [](platform::gpu::Canvas2D& c, int w, int h) {
    // The canvas counts y downwards, so this rectangle is the top half, whereas the pixel array
    // below starts with its bottom row. Both pictures have to come out red at the top.
    c.fillRect(0, 0, static_cast<float>(w), h / 2.0f, {1, 0, 0, 1});
    c.fillRect(0, h / 2.0f, static_cast<float>(w), h / 2.0f, {0, 1, 0, 1});
  });
  std::vector<uint8_t> px(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = &px[(y * 16 + x) * 4];
      p[3] = 255;
      p[y < 8 ? 2 : 0] = 255;  // first rows (the bottom) blue, the top red
    }
  }
  auto pixels = Texture::fromPixels(16, 16, px);
  // The two bottoms differ in colour, so the second round cannot pass by showing the first
  // picture.
  for (const auto& [tex, bottom] : {std::pair{painted, Vec3{0, 1, 0}}, {pixels, Vec3{0, 0, 1}}}) {
    const Shot s = shoot([&](Scene& sc) {
      auto m = Material::basic({1, 1, 1});
      m->map = tex;
      // At depth 2 a unit is about 39 pixels, so 2.2 units fill some 86 of the 90 rows. Probes 10
      // rows from the top and the bottom land well inside the two halves.
      sc.add(wall(m, -2, 2.2f));
    });
    expectPixel(s.at(W / 2, 10), expected({1, 0, 0}), 3, "top");
    expectPixel(s.at(W / 2, H - 10), expected(bottom), 3, "bottom");
  }
}

TEST(Drawables, InstancesPointsLinesAndSpritesDraw) {
  const Shot s = shoot([](Scene& sc) {
    auto inst =
        std::make_shared<InstancedMesh>(geometry::plane(1, 1), Material::basic({1, 1, 1}), 2);
    // At depth 8 a unit is about 9.7 pixels, which puts this instance's middle 29 pixels left of
    // the centre and 15 above it, with about 5 pixels to each side. The probe at 26 and 13 is
    // inside.
    inst->setTransformAt(0, {-3, 1.5f, -8}, {}, {1, 1, 1});
    inst->setTransformAt(1, {3, 1.5f, -8}, {}, {1, 1, 1});
    inst->setColorAt(0, {1, 0, 0});
    // There is room for two instances but only the first is to be drawn. The second still has a
    // valid transform, so it would show at the right probe if the count were ignored.
    inst->count = 1;
    sc.add(inst);
    auto pg = std::make_shared<Geometry>();
    // The point lands about 29 pixels left of the centre and 15 below it, where the green probe
    // reads.
    pg->setAttribute("position", 3, {-3, -1.5f, -8});
    sc.add(std::make_shared<Points>(pg, Material::points({0, 1, 0}, 6, false)));
    auto lg = std::make_shared<Geometry>();
    // The line runs from about 10 to 49 pixels right of the centre and 19.5 below it, so column 25
    // crosses it.
    lg->setAttribute("position", 3, {1, -2, -8, 5, -2, -8});
    sc.add(std::make_shared<Line>(lg, Material::basic({0, 0, 1}), true));
    auto sprite = makeSprite(Material::sprite(nullptr, {1, 1, 0}, 1, Blending::Normal), 1, 1);
    sprite->position = {0, 0, -8};
    sc.add(sprite);
  });
  // Instance 0 is drawn red; instance 1 is beyond the drawn count.
  const auto left = s.at(W / 2 - 26, H / 2 - 13), right = s.at(W / 2 + 26, H / 2 - 13);
  EXPECT_GT(left[0], 200);
  // The material is white, so green stays low only if the instance's red is multiplied in.
  EXPECT_LT(left[1], 30);
  EXPECT_LT(right[0], 30);
  EXPECT_GT(s.at(W / 2 - 29, H / 2 + 15)[1], 150);
  int lineBlue = 0;
  // A thin line may be rasterised to either row next to its exact height, so the brightest of a
  // few rows is taken.
  for (int y = H / 2 + 17; y <= H / 2 + 22; ++y)
    lineBlue = std::max(lineBlue, s.at(W / 2 + 25, y)[2]);
  EXPECT_GT(lineBlue, 100);
  // The sprite is yellow, so red and green both have to be high at the centre.
  EXPECT_GT(s.centre()[0], 200);
  EXPECT_GT(s.centre()[1], 200);
}

TEST(Bloom, BrightLightSpreadsAndDimLightDoesNot) {
  const auto scene = [](float level) {
    return [level](Scene& sc) {
      auto m = Material::basic({level, level, level});
      // The wall is under 5 pixels wide, so the probe 12 pixels to the side reads black unless
      // bloom carries light there.
      sc.add(wall(m, -5, 0.3f));
    };
  };
  // The bright level lies well above displayable white. The dim one has to leave the probe as it
  // is, so bloom must not simply blur the whole frame.
  for (const auto& [level, spreads] : {std::pair{8.0f, true}, {0.2f, false}}) {
    const Shot with = shoot(scene(level), [](PostChain& c) {
      c.bloomEnabled = true;
      c.bloom = {1, 0.5f, 0.35f};
    });
    const Shot without = shoot(scene(level));
    const int near = with.at(W / 2 + 12, H / 2)[0], plain = without.at(W / 2 + 12, H / 2)[0];
    if (spreads) {
      EXPECT_GT(near, plain + 15) << "level " << level;
    } else {
      EXPECT_NEAR(near, plain, 2) << "level " << level;
    }
  }
  // The weights and kernel sizes come from plain functions and are checked without drawing. With 0
  // as second argument the first level has full weight, with 1 the last one has; the kernels widen
  // from level 0 to level 4.
  EXPECT_FLOAT_EQ(bloomLevelWeight(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(bloomLevelWeight(4, 1), 1.0f);
  EXPECT_FLOAT_EQ(bloomLevelWeight(1, 0.5f), 0.6f);
  EXPECT_EQ(bloomKernelRadius(0), 3);
  EXPECT_EQ(bloomKernelRadius(4), 11);
}

TEST(AmbientOcclusion, DarkensACreaseAndLeavesOpenFloorAlone) {
  const auto room = [](Scene& sc) {
    // Ambient light alone gives the floor and the wall one even shade, so a difference between the
    // two shots can only come from the occlusion.
    sc.add(makeAmbient({1, 1, 1}, PI));
    auto floor = makeMesh(geometry::plane(40, 40), Material::lambert({0.5f, 0.5f, 0.5f}));
    floor->rotation.x = -PI / 2;
    floor->position.y = -1.5f;
    sc.add(floor);
    sc.add(wall(Material::lambert({0.5f, 0.5f, 0.5f}), -6));
  };
  const Shot plain = shoot(room);
  // Giving the chain a settings value turns the effect on; the defaults are what is tested here.
  const Shot occluded = shoot(room, [](PostChain& c) { c.ao = AoSettings{}; });
  // The crease where the floor meets the wall, and open floor near the bottom.
  int crease = 0;
  // The crease lies 1.5 units down at depth 6, about 19 pixels below the centre. Taking the
  // largest darkening in the lower half of the column avoids depending on the exact row.
  for (int y = H / 2; y < H; ++y) {
    crease = std::max(crease, plain.at(W / 2, y)[0] - occluded.at(W / 2, y)[0]);
  }
  EXPECT_GT(crease, 10) << savePicture(*occluded.out, "ao");
  // Near the bottom edge the ray meets the floor about 2.7 units ahead, over 3 units from the
  // wall, where nothing nearby should occlude it.
  EXPECT_NEAR(occluded.at(W / 2, H - 2)[0], plain.at(W / 2, H - 2)[0], 6);
}

TEST(Mirrors, ReflectionsShowOnlyOnMirrorSurfaces) {
  const Shot s = shoot([](Scene& sc) {
    // A mirror on the left half, a plain surface on the right, and a reflection behind both.
    auto mirror = Material::basic({0.05f, 0.05f, 0.05f});
    mirror->mirrorSurface = true;
    // This wall covers about 16 to 78 pixels left of the centre and the other one the same span on
    // the right, so probes 30 pixels out hit one each. Both reach only 31 pixels up and down,
    // which leaves the corner probe on the background.
    sc.add(wall(mirror, -5, 4, -3));
    sc.add(wall(Material::basic({0.05f, 0.05f, 0.05f}), -5, 4, 3));
    auto refl = Material::basic({0, 0.8f, 0});
    refl->mirrored = true;
    refl->transparent = true;
    refl->blending = Blending::Additive;
    // It fills the whole view and lies behind both walls. An ordinary object there would be hidden
    // by them and would show in the background, so these probes pass only if the mirror mark
    // decides where it is drawn.
    sc.add(wall(refl, -9, 30));
  });
  EXPECT_GT(s.at(W / 2 - 30, H / 2)[1], 150);
  // The surface's own dark grey still gives some green here, so the limit is not near zero.
  EXPECT_LT(s.at(W / 2 + 30, H / 2)[1], 60);
  EXPECT_LT(s.at(2, 2)[1], 10);  // the empty background is no mirror either
}

TEST(Environment, StudioRoomLightsMetalsAndIsSharedForTheProcess) {
  headlessGl();
  EnvironmentPtr room = roomEnvironment();
  ASSERT_TRUE(room && room->cubeTexture);
  EXPECT_TRUE(room->shared);
  // A second call has to return the same object. As it is shared, a user must not dispose it, and
  // this test does not.
  EXPECT_EQ(roomEnvironment(), room);
  EXPECT_GT(roomRadiance({0, 1, 0}).x, 1);      // the ceiling light
  EXPECT_LT(roomRadiance({0, -1, 0}).x, 0.2f);  // the floor
  int level[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const Shot s = shoot([&](Scene& sc) {
      sc.environment = room;
      sc.environmentIntensity = i == 0 ? 0.0f : 1.0f;
      // The ball is fully metallic, so it has no diffuse part, and the scene has no lights. Its
      // brightness comes from reflecting the room alone, and an intensity of 0 has to leave it
      // black.
      auto ball = makeMesh(geometry::sphere(1.5f, 32, 16), Material::standard({1, 1, 1}, 0.2f, 1));
      ball->position = {0, 0, -5};
      sc.add(ball);
    });
    level[i] = s.centre()[0];
  }
  EXPECT_LT(level[0], 10);
  EXPECT_GT(level[1], 40);
}

TEST(Environment, AnEquirectangularSkyLightsMetalsWithItsColour) {
  headlessGl();
  // A sky that is orange everywhere.
  std::vector<float> px(8 * 4 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 1.0f;
    px[i + 1] = 0.4f;
    px[i + 2] = 0.1f;
    px[i + 3] = 1;
  }
  auto sky = Texture::fromFloatPixels(8, 4, std::move(px));
  EnvironmentPtr env = environmentFromEquirect(*sky);
  ASSERT_TRUE(env && env->cubeTexture);
  // Unlike the room, an environment made from a sky belongs to its caller, which is why it is
  // disposed at the end of the test.
  EXPECT_FALSE(env->shared);
  const Shot s = shoot([&](Scene& sc) {
    sc.environment = env;
    auto ball = makeMesh(geometry::sphere(1.5f, 32, 16), Material::standard({1, 1, 1}, 0.3f, 1));
    ball->position = {0, 0, -5};
    sc.add(ball);
  });
  const auto c = s.centre();
  // Only the order of the channels is checked, red over green over blue as in the sky, since the
  // exact values depend on filtering and on the metal's reflectance.
  EXPECT_GT(c[0], c[1] + 30);
  EXPECT_GT(c[1], c[2]);
  env->dispose();
  sky->dispose();
}

TEST(Environment, APanoramaBackgroundFollowsTheViewDirection) {
  // Left half of the panorama red, right half green: looking down -z (u = 0.25) sees red.
  std::vector<float> px(8 * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) {
      float* p = &px[(y * 8 + x) * 4];
      // Columns 0 to 3 are red and 4 to 7 green. The view is about 91 degrees wide, a quarter of
      // the panorama, so around u = 0.25 it spans roughly 0.12 to 0.38 and stays in the red half.
      p[x < 4 ? 0 : 1] = 1;
      p[3] = 1;
    }
  }
  auto sky = Texture::fromFloatPixels(8, 2, std::move(px));
  sky->equirectangular = true;
  // Without smaller levels a sample cannot come from one in which the red and green halves are
  // averaged.
  sky->mipmaps = false;
  const Shot s = shoot([&](Scene& sc) { sc.backgroundTexture = sky; });
  EXPECT_GT(s.centre()[0], 150);
  EXPECT_LT(s.centre()[1], 40);
  sky->dispose();
}

TEST(Materials, CustomShadersAndInjectionsCompileAndDraw) {
  const Shot custom = shoot([](Scene& sc) {
    auto m = std::make_shared<Material>(MaterialKind::Shader);
    // The text declares neither the matrices nor aPosition, so the renderer has to supply those
    // declarations. The fragment shader declares its own uniform and output.
    m->vertexShader =
        "void main() { gl_Position = uProjection * uView * uModel * vec4(aPosition, 1.0); }\n";
    m->fragmentShader =
        "uniform vec3 uTint;\nout vec4 outColor;\nvoid main() { outColor = vec4(uTint, 1.0); }\n";
    m->uniforms["uTint"] = UniformValue::color({0.1f, 0.6f, 0.2f});
    sc.add(wall(m, -5));
  });
  // The shader's output counts as linear light and still goes through the tone curve, hence the
  // use of expected.
  expectPixel(custom.centre(), expected({0.1f, 0.6f, 0.2f}), 2, "custom shader");
  const Shot injected = shoot([](Scene& sc) {
    // Black, with no lights in the scene, so the probe reads only what the injected line assigns:
    // 0.4 and 0.4 * 0.5 = 0.2.
    auto m = Material::standard({0, 0, 0}, 1);
    m->injection.fragmentHead = "uniform float uBoost;\n";
    // This text assigns to a variable of the built-in shader called color, so renaming that
    // variable breaks such materials.
    m->injection.fragmentColor = "  color = vec3(uBoost, 0.0, uBoost * 0.5);\n";
    m->uniforms["uBoost"] = UniformValue::f(0.4f);
    sc.add(wall(m, -5));
  });
  expectPixel(injected.centre(), expected({0.4f, 0, 0.2f}), 2, "injected");
}

TEST(Materials, WireframeDrawsEdgesOnly) {
  const Shot s = shoot([](Scene& sc) {
    auto m = Material::basic({1, 1, 1});
    m->wireframe = true;
    sc.add(wall(m, -5, 4));
  });
  // Off the diagonal the face stays empty; its border (2 units from the centre, 31 px) is drawn.
  EXPECT_LT(s.at(W / 2 + 15, H / 2 + 15)[0], 10);
  int edge = 0;
  // Searches a few columns around the border at 31 pixels, since a thin line may fall on either
  // neighbour.
  for (int x = W / 2 + 27; x <= W / 2 + 35; ++x) edge = std::max(edge, s.at(x, H / 2)[0]);
  EXPECT_GT(edge, 150);
}

TEST(Teardown, RendererChainAndSceneGiveEverythingBack) {
  headlessGl();
  // The shared room has to exist before the counts are taken, or it would look like something the
  // scene failed to give back.
  roomEnvironment();  // lives for the process
  const GpuObjectCounts before = liveGpuObjects();
  const platform::gpu::GlObjectCounts platformBefore = platform::gpu::liveGlObjects();
  {
    Scene scene;
    scene.environment = roomEnvironment();
    auto m = Material::standard({1, 1, 1}, 0.5f);
    m->map = Texture::painted(8, 8, [](platform::gpu::Canvas2D& c, int, int) {
      c.clear({1, 0, 0, 1});
    });
    auto mesh = makeMesh(geometry::box(1, 1, 1), m);
    scene.add(mesh);
    auto inst =
        std::make_shared<InstancedMesh>(geometry::icosahedron(1), Material::basic({1, 1, 1}), 3);
    scene.add(inst);
    PerspectiveCamera cam;
    cam.position = {0, 0, 5};
    platform::gpu::RenderTarget out(W, H);
    Renderer renderer;
    PostChain chain(W, H);
    // Ambient occlusion is switched on so that its resources are part of what the chain has to
    // free.
    chain.ao = AoSettings{};
    chain.render(renderer, scene, cam, out.framebuffer());
    // Guards the comparison below: without it the test would also pass if rendering had created
    // nothing.
    EXPECT_NE(liveGpuObjects(), before);
    // Geometries, textures and instance buffers are freed by hand, apart from the chain and the
    // renderer. The counts are compared while these objects are still in scope, so it is the
    // dispose calls that have to free them and not the destructors.
    mesh->geometry->dispose();
    m->disposeTextures();
    inst->geometry->dispose();
    inst->dispose();
    chain.dispose();
    renderer.dispose();
    EXPECT_EQ(liveGpuObjects(), before);
  }
  // Taken after the block because the output target in it is a platform object too and is freed
  // only by its destructor.
  const platform::gpu::GlObjectCounts platformAfter = platform::gpu::liveGlObjects();
  EXPECT_EQ(platformAfter.programs, platformBefore.programs);
  EXPECT_EQ(platformAfter.targets, platformBefore.targets);
  EXPECT_EQ(platformAfter.triangles, platformBefore.triangles);
}

}  // namespace
}  // namespace velqa::gfx

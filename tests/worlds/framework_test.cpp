// The world framework without a GPU: switches, helpers, the detail budget and the common
// per-frame envelopes.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include "worlds/registry.h"
#include "worlds/three_world.h"

namespace velqa::worlds {
namespace {

// Restores the process-wide switches a test changes.
struct SwitchGuard {
  // Runs on every way out of a test, including the early return of a failed ASSERT, so that later
  // tests in the process start from these values.
  ~SwitchGuard() {
    setWorldDetail(1);
    setAssetBase("");
    setTilePreview(false);
    setLowEnd(false);
    setBakedTextures(false);
  }
};

TEST(WorldDetail, IsClampedAndScalesCounts) {
  SwitchGuard guard;
  const struct {
    double set, detail;
    int n, scaled;
  } cases[] = {{5, 1, 900, 900}, {0, 0.2, 900, 180}, {0.5, 0.5, 7, 4},  {0.5, 0.5, 5, 3},
               {0.2, 0.2, 3, 1}, {0.2, 0.2, 1, 1},   {0.75, 0.75, 2, 2}};
  for (const auto& c : cases) {
    setWorldDetail(c.set);
    EXPECT_DOUBLE_EQ(worldDetail(), c.detail) << c.set;
    EXPECT_EQ(scaleCount(c.n), c.scaled) << c.set << " x " << c.n;
  }
}

// All vertices sit at the origin and there is no index, since the budget tests look only at how
// many vertices are drawn.
gfx::GeometryPtr unindexedPoints(int n) {
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::vector<float>(static_cast<size_t>(n) * 3, 0.0f));
  return g;
}

// The line rows count vertices, and a segment needs two: 2 at 0.2 stays 2, and 7 at 0.5 gives 4,
// an even number. For points at 0.999 the product is 899.1, yet all 900 are expected.
const struct BudgetCase {
  const char* name;
  double detail;
  gfx::ObjectKind kind;
  int full;
  int drawn;
} BUDGETS[] = {
    {"instanced at 0.2", 0.2, gfx::ObjectKind::InstancedMesh, 3, 1},
    {"instanced at 0.5", 0.5, gfx::ObjectKind::InstancedMesh, 72, 36},
    {"instanced at full detail", 1, gfx::ObjectKind::InstancedMesh, 72, 72},
    {"segments of 2 at 0.2", 0.2, gfx::ObjectKind::LineSegments, 2, 2},
    {"segments of 7 at 0.5", 0.5, gfx::ObjectKind::LineSegments, 7, 4},
    {"points at 0.5", 0.5, gfx::ObjectKind::Points, 900, 450},
    {"points at 0.999", 0.999, gfx::ObjectKind::Points, 900, 900},
};

class DetailBudget : public ::testing::TestWithParam<BudgetCase> {};

// Instanced meshes keep their count on the object, the others in the geometry's draw range. That
// range can exceed the vertices present when nobody has cut it, hence the minimum. The second cast
// requires an object that is a Drawable.
int drawnCount(const gfx::Object3D& o) {
  if (o.kind() == gfx::ObjectKind::InstancedMesh)
    return static_cast<const gfx::InstancedMesh&>(o).count;
  const auto& g = *static_cast<const gfx::Drawable&>(o).geometry;
  return std::min(g.vertexCount(), g.drawRange.count);
}

TEST_P(DetailBudget, DrawsAPrefixAndIsIdempotent) {
  const BudgetCase& c = GetParam();
  gfx::Scene scene;
  gfx::ObjectPtr obj;
  auto mat = gfx::Material::basic({1, 1, 1});
  if (c.kind == gfx::ObjectKind::InstancedMesh) {
    obj = std::make_shared<gfx::InstancedMesh>(gfx::geometry::box(1, 1, 1), mat, c.full);
  } else if (c.kind == gfx::ObjectKind::Points) {
    obj = std::make_shared<gfx::Points>(unindexedPoints(c.full), mat);
  } else {
    // The last argument asks for separate segments, the only kind in the table that reaches this
    // branch.
    obj = std::make_shared<gfx::Line>(unindexedPoints(c.full), mat, true);
  }
  auto skipped = std::make_shared<gfx::InstancedMesh>(gfx::geometry::box(1, 1, 1), mat, 10);
  // An object with this flag counts as already reduced. Without it, the 10 instances would fall to
  // 2 at a detail of 0.2.
  skipped->userData.setFlag("velqaDetailApplied");
  scene.add(obj);
  scene.add(skipped);
  applyDetailBudget(scene, c.detail);
  EXPECT_EQ(drawnCount(*obj), c.drawn);
  // The second pass must start from the full count or skip the object: halving 72 twice would
  // leave 18 instead of 36.
  applyDetailBudget(scene, c.detail);
  EXPECT_EQ(drawnCount(*obj), c.drawn) << "applied twice";
  EXPECT_EQ(skipped->count, 10);
}

INSTANTIATE_TEST_SUITE_P(All, DetailBudget, ::testing::ValuesIn(BUDGETS), [](const auto& param) {
  std::string s = param.param.name;
  for (char& ch : s) {
    // GoogleTest accepts only letters, digits and underscores here, so "points at 0.5" becomes
    // "points_at_0_5". Names must still differ after this. The cast is needed because isalnum is
    // undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
});

TEST(DetailBudget, IndexedPointCloudsAreLeftAlone) {
  gfx::Scene scene;
  auto g = unindexedPoints(10);
  g->index = {0, 1, 2};
  scene.add(std::make_shared<gfx::Points>(g, gfx::Material::basic({1, 1, 1})));
  applyDetailBudget(scene, 0.2);
  // Cutting at 0.2 would have left a count of 2. Comparing with a fresh DrawRange checks that the
  // default was not touched.
  EXPECT_EQ(g->drawRange.count, gfx::DrawRange{}.count);
}

TEST(AssetUrl, JoinsTheBaseAndLeavesOutsideAddressesAlone) {
  SwitchGuard guard;
  // Trailing slashes are dropped from the base, and a path without a leading slash gains one when
  // joined. A scheme is recognised in either case and without slashes after it, so "http:x" stays
  // as it is.
  setAssetBase("/cdn///");
  EXPECT_EQ(getAssetBase(), "/cdn");
  const struct {
    const char* path;
    const char* url;
  } cases[] = {{"/env/a.hdr", "/cdn/env/a.hdr"},
               {"env/a.hdr", "/cdn/env/a.hdr"},
               {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
               {"HTTPS://example.com/x.glb", "HTTPS://example.com/x.glb"},
               {"blob:1234", "blob:1234"},
               {"http:x", "http:x"}};
  for (const auto& c : cases) EXPECT_EQ(assetUrl(c.path), c.url) << c.path;
  // With an empty base even "env/a.hdr" comes back unchanged, with no slash put in front.
  setAssetBase("");
  for (const auto& c : cases) EXPECT_EQ(assetUrl(c.path), c.path) << c.path;
}

TEST(AssetUrl, FetchingStaysInsideTheBundle) {
  SwitchGuard guard;
  std::string why;
  EXPECT_FALSE(fetchAsset("https://example.com/model.glb", &why));
  EXPECT_NE(why.find("refused"), std::string::npos);
  // The path climbs out through its ".." parts and must fail even though it begins like a bundle
  // path. Only failure is checked here, not the reason given.
  EXPECT_FALSE(fetchAsset("/models/../../etc/passwd", &why));
  EXPECT_FALSE(fetchAsset("/models/none.glb", &why));
  EXPECT_NE(why.find("not in the bundle"), std::string::npos);
}

TEST(LoadModel, AFailedLoadThrowsAndStaysCached) {
  std::string first, second;
  try {
    loadModel("/models/missing-in-test.glb");
  } catch (const std::runtime_error& e) {
    first = e.what();
  }
  try {
    loadModel("/models/missing-in-test.glb");
  } catch (const std::runtime_error& e) {
    second = e.what();
  }
  // If the first call did not throw, the string would still be empty, and this line catches that.
  // The two calls are then compared by message alone.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

// Pans near 0 are replaced by a fan over the voice index: even voices go left, odd ones right,
// from 0.3 out to 0.95 at voice 15. Other pans are doubled and clamped, so -0.25 gives -0.5 for
// each index and 1 stays 1.
TEST(Helpers, SpreadPanFansCentredVoicesAndWidensRealPans) {
  EXPECT_DOUBLE_EQ(spreadPan(0, 0), -0.3);
  EXPECT_DOUBLE_EQ(spreadPan(0.01, 15), 0.95);
  EXPECT_DOUBLE_EQ(spreadPan(0.039, 1), 0.3 + 1 / 15.0 * 0.65);
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(spreadPan(-0.25, i), -0.5);
  EXPECT_DOUBLE_EQ(spreadPan(1, 3), 1);
}

TEST(Helpers, PalColorWalksTheHueRange) {
  visual::RenderParams r;
  r.hueBase = 350;
  r.hueRange = 40;
  r.saturation = 100;
  r.lightness = 50;
  // Hue 10 degrees: red with a little green.
  const gfx::Color c = palColor(r, 1);
  const gfx::Color expected = gfx::Color::hsl(10.0f / 360, 1, 0.5f);
  EXPECT_NEAR(c.r, expected.r, 1e-5);
  EXPECT_NEAR(c.g, expected.g, 1e-5);
  EXPECT_NEAR(c.g, 10.0 / 60, 1e-4);
  // t = 0 is hue 330.
  EXPECT_NEAR(palColor(r, 0).b, gfx::Color::hsl(330.0f / 360, 1, 0.5f).b, 1e-5);
}

TEST(Helpers, JitterMovesCoincidentVerticesTogether) {
  auto g = gfx::geometry::box(1, 1, 1);  // every corner appears on three faces
  // This has to be a copy, because the jitter changes the geometry's own positions in place.
  const auto before = g->attribute("position")->data;
  jitterGeometry(g, 0.2);
  const gfx::BufferAttribute& p = *g->attribute("position");
  bool moved = false;
  for (int i = 0; i < p.count(); ++i) {
    for (int j = i + 1; j < p.count(); ++j) {
      const gfx::Vec3 a{before[i * 3], before[i * 3 + 1], before[i * 3 + 2]};
      const gfx::Vec3 b{before[j * 3], before[j * 3 + 1], before[j * 3 + 2]};
      if (a == b) {
        // Vertices that share a position must get the same offset, or the box would split open
        // along its edges.
        EXPECT_EQ(p.vec3(i), p.vec3(j));
      }
    }
    if (p.vec3(i) != gfx::Vec3{before[i * 3], before[i * 3 + 1], before[i * 3 + 2]}) moved = true;
    // y moves by 0.4 and z by -0.7 of the x offset.
    const float jx = p.vec3(i).x - before[i * 3];
    EXPECT_NEAR(p.vec3(i).y - before[i * 3 + 1], jx * 0.4f, 1e-5);
    EXPECT_NEAR(p.vec3(i).z - before[i * 3 + 2], -jx * 0.7f, 1e-5);
  }
  // With no movement at all the checks above would pass on zero offsets, so at least one vertex
  // has to have moved.
  EXPECT_TRUE(moved);
}

TEST(Helpers, EnableShadowSetsASquareOrthographicMap) {
  gfx::DirectionalLight light({1, 1, 1}, 1);
  enableShadow(light, 40);
  EXPECT_TRUE(light.castShadow);
  EXPECT_EQ(light.shadow.mapSize, 1024);
  EXPECT_EQ(light.shadow.left, -40);
  EXPECT_EQ(light.shadow.top, 40);
  EXPECT_EQ(light.shadow.farZ, 400);
  EXPECT_FLOAT_EQ(light.shadow.bias, -0.002f);
}

// A world whose build and tick only record what happened.
class ProbeWorld : public ThreeWorldMode {
 public:
  int ticks = 0;
  double seenBloomStrength = 0;

 protected:
  void build() override { scene->add(gfx::makeAmbient({1, 1, 1}, 1)); }
  void tick(const WorldContext& ctx) override {
    ++ticks;
    // Read during the tick, this shows that the base class has already set the bloom for the frame
    // when a world's own code runs.
    seenBloomStrength = ctx.bloom.strength;
  }
};

analysis::MusicalFrame frameWith(std::vector<analysis::Voice> voices,
                                 std::vector<analysis::PanEvent> pans = {}) {
  analysis::MusicalFrame f;
  f.voices = std::move(voices);
  f.panEvents = std::move(pans);
  return f;
}

TEST(ThreeWorld, FirstUpdateResizesAndEnvelopesFollowTheFrame) {
  ProbeWorld w;
  w.buildScene();
  visual::RenderParams render;
  render.intensity = 0.4;
  // The same aspect as the camera's initial one, and still the first update resizes.
  analysis::Voice hit;
  hit.index = 2;
  hit.onset = true;
  hit.onsetStrength = 0.2;
  std::vector<analysis::Voice> voices(3);
  voices[2] = hit;
  analysis::PanEvent kick;
  kick.amp = 0.8;
  auto f = frameWith(voices, {kick});
  w.update({f, render, 0.05, 1, 1600, 900});
  EXPECT_EQ(w.w, 1600);
  EXPECT_EQ(w.h, 900);
  EXPECT_DOUBLE_EQ(w.envelopes().vFlash[2], 0.4);  // a weak onset still flashes at 0.4
  EXPECT_DOUBLE_EQ(w.envelopes().vFlash[5], 0);    // missing voices count as silent
  EXPECT_DOUBLE_EQ(w.envelopes().pulse, 0.8);
  // The terms are 0.55 at rest, 0.36 from the pulse and 0.1 from the render intensity, 1.01 in
  // all.
  EXPECT_NEAR(w.seenBloomStrength, 0.55 + 0.8 * 0.45 + 0.4 * 0.25, 1e-6);
  EXPECT_EQ(w.ticks, 1);
  auto quiet = frameWith({});
  // Flashes fade with a time constant of 0.15 s and the pulse with 0.12 s. One step of 0.15 s
  // takes the flash from 0.4 to about 0.147 and the pulse from 0.8 to about 0.229.
  w.update({quiet, render, 0.15, 1.15, 1600, 900});
  EXPECT_NEAR(w.envelopes().vFlash[2], 0.4 * std::exp(-1.0), 1e-9);
  EXPECT_NEAR(w.envelopes().pulse, 0.8 * std::exp(-0.15 / 0.12), 1e-9);
  // A size of zero or less is raised to 1 on both sides, which keeps the aspect ratio finite.
  w.update({quiet, render, 0.1, 1.25, 0, -5});
  EXPECT_EQ(w.w, 1);
  EXPECT_EQ(w.h, 1);
  EXPECT_FLOAT_EQ(w.camera->aspect, 1.0f);
}

TEST(Factory, MapsThreeIdsToWorldClasses) {
  const struct {
    const char* threeId;
    bool present;
    bool unavailable;
  } cases[] = {{"cityride", true, false},      {"starfarer", true, false},
               {"no-such-world", true, false}, {"", false, false},
               {"calibgrid", true, false},     {"spectrum", true, false},
               {"paintbrush", true, false}};
  registerThreeWorlds();
  // An unknown id and a missing one both still produce a real three world, so the unavailable
  // column is false in each row.
  for (const auto& c : cases) {
    visual::World w;
    w.mode = "three";
    if (c.present) w.threeId = c.threeId;
    auto mode = threeWorldsModeFactory(w);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->id(), "three") << c.threeId;
    EXPECT_EQ(dynamic_cast<ThreeWorldMode*>(mode.get()) == nullptr, c.unavailable) << c.threeId;
  }
  // A world of the table whose class this build lacks reports itself unavailable.
  const auto cls =
      std::find_if(worldClasses().begin(), worldClasses().end(),
                   [](const WorldClass& c) { return c.threeId == std::string("paintbrush"); });
  ASSERT_NE(cls, worldClasses().end());
  {
    // Holds a copy of the maker taken before it is replaced, and registers it again when the block
    // ends, even after a failed ASSERT. The check after the block relies on that.
    struct PutBack {
      visual::WorldMaker make;
      ~PutBack() { visual::registerWorldRenderer("paintbrush", make); }
    } putBack{cls->make};
    visual::registerWorldRenderer("paintbrush", nullptr);
    visual::World w;
    w.mode = "three";
    w.threeId = "paintbrush";
    auto mode = threeWorldsModeFactory(w);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->id(), "three");
    EXPECT_EQ(dynamic_cast<ThreeWorldMode*>(mode.get()), nullptr);
  }
  EXPECT_TRUE(isThreeWorldBuilt("paintbrush"));
  visual::World flat;
  flat.mode = "starfield";
  EXPECT_EQ(threeWorldsModeFactory(flat)->id(), "starfield");
  EXPECT_EQ(knownThreeIds().size(), 40u);
}

}  // namespace
}  // namespace velqa::worlds

/*
 * Feeds hand-built musical frames to the visual modes and inspects the particles, rings and levels
 * that each update leaves behind. Most tests need no graphics context, because update changes
 * plain state that the accessors expose. SpatialField is also driven directly with bands, a
 * preset, a time and a source list, which lets a test switch presets between updates. The drawing
 * tests create a headless GL context first, then a render target, and judge the result by reading
 * pixels back.
 */
#include "engine/visual/canvas_modes.h"

#include <gtest/gtest.h>

#include "engine/visual/synthetic_music.h"
#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::visual {
namespace {

// Events alternate between 0.1 and 0.9 in their tonal value, starting with 0.1, and carry the
// frame's own time.
analysis::MusicalFrame frameWithEvents(int n, double t = 1.0) {
  analysis::MusicalFrame f;
  f.timeSec = t;
  for (int i = 0; i < n; ++i) f.panEvents.push_back({0, 0.2, 0.5, 0.8, (i % 2) ? 0.9 : 0.1, t});
  return f;
}

ModeInput input(const analysis::MusicalFrame& f, const RenderParams& r, double dt = 1.0 / 60) {
  return ModeInput{f, r, dt, f.timeSec, 320, 180};
}

TEST(Starfield, FirstUpdateMakesTheStarsAndBurstsStopAtTheCap) {
  const RenderParams r = fallbackRender();
  StarfieldMode m;
  const auto empty = frameWithEvents(0);
  m.update(input(empty, r));
  EXPECT_EQ(m.stars().size(), 1400u);
  EXPECT_TRUE(m.bursts().empty());

  // 670 live bursts: the first event still fits (8 or 15 more), then no more are added.
  std::vector<StarfieldMode::Burst> live(
      670, StarfieldMode::Burst{0, 0, 3, 0, 0, 0, 1.0, 10, 0, 0, 0, 0.02, 0});
  m.setBurstsForTest(live);
  // Without a cap, 100 events of at least 8 bursts each would add 800 or more.
  const auto many = frameWithEvents(100);
  m.update(input(many, r));
  // The subtraction is unsigned: if bursts had been lost instead, it would wrap to a huge number
  // and fail the check below.
  const size_t added = m.bursts().size() - 670;
  EXPECT_TRUE(added == 8 || added == 15) << added;
}

TEST(Starfield, TonalHitsMakeFewerBursts) {
  const RenderParams r = fallbackRender();
  for (const auto& [tonal, count] : {std::pair{0.9, 8u}, std::pair{0.1, 15u}}) {
    // A new mode for each row, so the count holds the bursts of one event only.
    StarfieldMode m;
    analysis::MusicalFrame f;
    f.timeSec = 1;
    f.panEvents.push_back({0, 0, 0.5, 0.5, tonal, 1});
    m.update(input(f, r));
    EXPECT_EQ(m.bursts().size(), count) << tonal;
  }
}

TEST(RingsAndNebula, StopAddingAtTheirCaps) {
  const RenderParams r = fallbackRender();
  RingsMode rings;
  NebulaMode nebula;
  // 400 events exceed both caps, and the zero time step below keeps ageing out of the count.
  const auto many = frameWithEvents(400);
  rings.update(input(many, r, 0));
  nebula.update(input(many, r, 0));
  EXPECT_EQ(rings.rings().size(), 241u);
  EXPECT_EQ(nebula.orbs().size(), 121u);
}

TEST(Rings, RingsGrowAndExpire) {
  RenderParams r = fallbackRender();
  r.intensity = 1;
  RingsMode rings;
  rings.update(input(frameWithEvents(1), r));
  ASSERT_EQ(rings.rings().size(), 1u);
  // Copied now, because the ring is gone by the time its life is checked.
  const double life = rings.rings()[0].life;
  rings.update(input(frameWithEvents(0, 1.1), r, 0.1));
  // The ring already grew during the update that created it, so both steps count: 0.02 + 1.5 *
  // (0.1 + 1/60) = 0.195.
  EXPECT_NEAR(rings.rings()[0].r, 0.02 + 1.5 * (0.1 + 1.0 / 60), 1e-9);
  // The bound of 40 steps, 4 s of mode time, ends the loop even if a ring never expires.
  for (int i = 0; i < 40 && !rings.rings().empty(); ++i)
    rings.update(input(frameWithEvents(0), r, 0.1));
  EXPECT_TRUE(rings.rings().empty());
  EXPECT_GT(life, 0.6);
}

TEST(Aurora, EmptyVoiceListKeepsSixteenQuietSlots) {
  AuroraMode m;
  const auto f = frameWithEvents(0);
  m.update(input(f, fallbackRender()));
  EXPECT_EQ(m.smoothed().size(), 16u);
  for (double v : m.smoothed()) EXPECT_EQ(v, 0);
  for (double v : m.flashes()) EXPECT_EQ(v, 0);
}

TEST(Aurora, OnsetsFlashAndDecay) {
  AuroraMode m;
  SyntheticMusic g;
  g.frame(0);
  // One beat at 124 BPM lasts 60 / 124 = 0.484 s; the extra millisecond puts the frame just past
  // the beat line.
  auto f = g.frame(60.0 / 124 + 0.001);  // a kick on voice 0
  ASSERT_TRUE(f.voices[0].onset);
  m.update(input(f, fallbackRender()));
  // The flash starts at 1 and decays within the same update, with a time constant of 0.25 s:
  // exp(-0.0667) is about 0.936.
  EXPECT_NEAR(m.flashes()[0], std::exp(-(1.0 / 60) / 0.25), 1e-9);
  EXPECT_GT(m.smoothed()[0], 0);
}

TEST(SpatialField, PresetSwitchClearsParticlesButNotSources) {
  SpatialField field(7);
  FieldBands bands;
  for (int i = 0; i < 16; ++i) {
    bands.amp.push_back(0.02);
    bands.pan.push_back(0);
    bands.flat.push_back(0.5);
  }
  std::vector<analysis::SourceFrame> sources(1);
  sources[0].id = "kick";
  sources[0].active = true;
  sources[0].amp = 0.8;
  sources[0].provenance = "estimated-band";
  sources[0].confidence = 0.5;
  const FieldPreset& explosions = fieldPreset("explosions");
  // A quiet update comes first, so that the jump to 0.6 below has a low level to rise from.
  field.update(bands, explosions, 0, nullptr, &sources);
  for (auto& a : bands.amp) a = 0.6;  // a jump in every band: every emitter fires
  field.update(bands, explosions, 0.02, nullptr, &sources);
  const size_t n = field.particles().size();
  EXPECT_GE(n, 27u);  // 1 + 8 + 12 + 6 per hit
  field.update(bands, explosions, 0.04, nullptr, &sources);
  EXPECT_GE(field.particles().size(), n);  // same preset: the particles stay
  EXPECT_EQ(field.sourcePresences().size(), 1u);
  EXPECT_NEAR(field.sourcePresences().at("kick").solidity, 0.65, 1e-9);

  // The particle count drops from at least 27 to a handful, while the kick's presence is carried
  // over to the new preset.
  field.update(bands, fieldPreset("rainfall"), 0.06, nullptr, &sources);
  EXPECT_LE(field.particles().size(), 3u);  // only this frame's spawns
  EXPECT_EQ(field.sourcePresences().size(), 1u);
}

TEST(SpatialField, MissingSourceFadesAndIsRemoved) {
  SpatialField field(1);
  std::vector<analysis::SourceFrame> sources(1);
  sources[0].id = "bass";
  sources[0].active = true;
  sources[0].amp = 1;
  const FieldBands bands;
  for (int i = 0; i < 200; ++i)
    field.update(bands, fieldPreset("signature"), i / 60.0, nullptr, &sources);
  // Copied as a number, since the next update changes the stored presence.
  const double level = field.sourcePresences().at("bass").amp;
  const std::vector<analysis::SourceFrame> none;
  field.update(bands, fieldPreset("signature"), 4, nullptr, &none);
  EXPECT_NEAR(field.sourcePresences().at("bass").amp, level * 0.96, 1e-12);
  int frames = 0;
  while (!field.sourcePresences().empty() && frames < 1000) {
    // A null source list fades presences just as an empty one does. The time stays at 4, so the
    // fade has to run per update and not by elapsed time. At 0.96 per update, 200 updates would
    // leave about 0.03 % of the level, so the entry must be dropped before it gets that low.
    field.update(bands, fieldPreset("signature"), 4, nullptr, nullptr);
    ++frames;
  }
  EXPECT_TRUE(field.sourcePresences().empty());
  EXPECT_LT(frames, 200);
}

TEST(SpatialField, UnknownPresetIsSignature) {
  EXPECT_EQ(fieldPreset("nope").id, "signature");
  EXPECT_EQ(fieldPresets().size(), 6u);
  SpatialFieldMode m("fountain");
  EXPECT_EQ(m.preset().id, "fountain");
  EXPECT_EQ(m.id(), "field");
}

TEST(Helpers, PanHelpers) {
  EXPECT_NEAR(expandPan(0.25), 0.5, 1e-12);
  EXPECT_NEAR(expandPan(-0.25), -0.5, 1e-12);
  EXPECT_EQ(expandPan(-3), -1);
  EXPECT_EQ(expandPan(0), 0);
  std::vector<analysis::Voice> v(2);
  v[0].pan = 1;
  v[0].amp = 0.3;
  v[1].pan = -1;
  v[1].amp = 0.1;
  // The mean is weighted by amplitude: (1 * 0.3 - 1 * 0.1) / (0.3 + 0.1) = 0.5.
  EXPECT_NEAR(overallPan(v), 0.5, 1e-12);
  v[0].amp = v[1].amp = 0.0004;
  EXPECT_EQ(overallPan(v), 0);
}

// Every 2D mode draws something that moves with the groove.
TEST(CanvasModes, DrawOnTheGpu) {
  velqa::testing::headlessGl();
  const struct {
    const char* mode;
    const char* field;
  } cases[] = {{"starfield", ""},     {"rings", ""},          {"aurora", ""},
               {"nebula", ""},        {"field", "signature"}, {"field", "explosions"},
               {"field", "fountain"}, {"field", "aurora"},    {"field", "bursts"},
               {"field", "rainfall"}};
  for (const auto& c : cases) {
    World w;
    w.mode = c.mode;
    if (*c.field) w.fieldId = c.field;
    auto mode = createMode(w);
    ASSERT_TRUE(mode);
    platform::gpu::RenderTarget canvas(160, 90);
    mode->attach(canvas);
    SyntheticMusic g;
    RenderParams r = fallbackRender();
    r.intensity = 0.7;
    double before = 0;
    for (int i = 0; i < 90; ++i) {
      const auto f = g.frame(i / 30.0);
      mode->update(ModeInput{f, r, 1.0 / 30, f.timeSec, 160, 90});
      mode->render();
      // Sampled at 2 s and again after the last frame. The brighter sample must show that
      // something was drawn, and the two must differ to show that it moves.
      if (i == 60) before = velqa::testing::meanLevel(canvas);
    }
    const double after = velqa::testing::meanLevel(canvas);
    EXPECT_GT(std::max(before, after), 3.0) << c.mode << " " << c.field;
    EXPECT_NE(before, after) << c.mode << " " << c.field;
    // Called while the canvas still exists: canvas is declared after mode, so it is destroyed
    // first at the end of the loop body.
    mode->dispose();
  }
}

TEST(CanvasModes, UnknownShapeDrawsACircle) {
  velqa::testing::headlessGl();
  platform::gpu::RenderTarget t(32, 32);
  platform::gpu::Canvas2D ctx;
  ctx.begin(t);
  ctx.clear({0, 0, 0, 1});
  // With radius 8, the point (16, 22) is 6 from the centre and inside, while (22, 22) is about 8.5
  // away and outside.
  drawShape(ctx, "hexagon", 16, 16, 8, 0, 1, 0);
  ctx.end();
  EXPECT_GT(velqa::testing::pixelAt(t, 16, 16)[0], 200);
  EXPECT_GT(velqa::testing::pixelAt(t, 16, 22)[0], 200);
  EXPECT_EQ(velqa::testing::pixelAt(t, 22, 22)[0], 0);  // outside the circle, inside a square
}

}  // namespace
}  // namespace velqa::visual

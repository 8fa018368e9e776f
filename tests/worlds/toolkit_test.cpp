// The shared toolkit without a GPU: source reactor, day and night, weather, lightning,
// pools, the journey rig and the procedural texture maths.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "worlds/journey_rig.h"
#include "worlds/pools.h"
#include "worlds/source_reactor.h"
#include "worlds/textures.h"

namespace velqa::worlds {
namespace {

// Confidence 0.5 and provenance "estimated-band" are shared by every source made here, so a test
// that wants a real stem overwrites provenance afterwards. The solidity figures below depend on
// both fields.
analysis::SourceFrame source(const std::string& id, double amp, bool onset = false,
                             double strength = 0) {
  analysis::SourceFrame s;
  s.id = id;
  s.amp = amp;
  s.onset = onset;
  s.onsetStrength = strength;
  s.provenance = "estimated-band";
  s.confidence = 0.5;
  s.brightness = 0.7;
  s.active = true;
  return s;
}

// An id with no record must still answer: everything reads 0 except brightness, which falls back
// to the middle value 0.5.
TEST(SourceReactor, UnseenSourcesGiveDefaults) {
  SourceReactor r;
  r.update(analysis::MusicalFrame{}, 1.0 / 60);
  EXPECT_FALSE(r.hasSources());
  EXPECT_EQ(r.flash("kick"), 0);
  EXPECT_EQ(r.amp("kick"), 0);
  EXPECT_EQ(r.brightness("kick"), 0.5);
  EXPECT_EQ(r.solidity("kick"), 0);
  EXPECT_FALSE(r.active("kick"));
  EXPECT_EQ(r.beatPulse(), 0);
}

TEST(SourceReactor, FlashesLevelsAndBeatPulses) {
  SourceReactor r;
  analysis::MusicalFrame f;
  // This onset is weak and belongs to a source that none of the three ranges picks up as mid,
  // which is why mid() is still expected to be 0.
  auto stem = source("drums", 0.5, true, 0.2);
  stem.provenance = "real-stem";
  f.sources = std::vector<analysis::SourceFrame>{source("kick", 1, true, 0.9),
                                                 source("hats", 0.4, true, 0.3), stem};
  analysis::BeatGridState beat;
  beat.confidence = 0.7;
  beat.onBeat = true;
  beat.onDownbeat = true;
  f.beat = beat;
  // The step is half of the 0.08 s smoothing time, so a kick level starting at 0 gets exactly
  // halfway to 1. Another step would change the expected amp.
  r.update(f, 0.04);
  EXPECT_TRUE(r.hasSources());
  EXPECT_DOUBLE_EQ(r.flash("kick"), 0.9);
  EXPECT_DOUBLE_EQ(r.flash("hats"), 0.4);  // a weak onset flashes at 0.4
  EXPECT_DOUBLE_EQ(r.amp("kick"), 0.5);    // k = 0.04 / 0.08
  EXPECT_DOUBLE_EQ(r.solidity("drums"), 1);
  // An estimated source scales with its confidence: 0.45 + 0.5 * 0.4 = 0.65. The real stem above
  // reads 1 although its confidence is also 0.5.
  EXPECT_DOUBLE_EQ(r.solidity("kick"), 0.45 + 0.5 * 0.4);
  EXPECT_DOUBLE_EQ(r.low(), 0.9);
  EXPECT_DOUBLE_EQ(r.high(), 0.4);
  EXPECT_DOUBLE_EQ(r.mid(), 0);
  EXPECT_DOUBLE_EQ(r.beatPulse(), 1);
  EXPECT_DOUBLE_EQ(r.downbeatPulse(), 1);
  // An empty frame: flashes and pulses decay, levels stay, records clear.
  r.update(analysis::MusicalFrame{}, 0.15);
  // 0.15 s is one decay time, so the kick flash falls from 0.9 to about 0.331. The beat pulse
  // below shares that decay and falls from 1 to about 0.368.
  EXPECT_NEAR(r.flash("kick"), 0.9 * std::exp(-1.0), 1e-12);
  EXPECT_DOUBLE_EQ(r.amp("kick"), 0.5);
  EXPECT_NEAR(r.beatPulse(), std::exp(-1.0), 1e-12);
  EXPECT_FALSE(r.hasSources());
  EXPECT_EQ(r.beatConfidence(), 0);
}

// The heights follow -cos(2 pi phase): midnight at 0, noon at 0.5. With the sun exactly on the
// horizon a daylight of 0.08 remains, so dawn and dusk are not fully dark.
const struct {
  double phase, sunY, daylight;
} DAY_PHASES[] = {{0, -1, 0}, {0.25, 0, 0.08}, {0.5, 1, 1}, {0.75, 0, 0.08}};

TEST(DayNight, SunAndDaylightFollowThePhase) {
  for (const auto& c : DAY_PHASES) {
    DayNight d(200, c.phase);
    EXPECT_NEAR(d.sunY(), c.sunY, 1e-9) << c.phase;
    EXPECT_NEAR(d.daylight(), c.daylight, 1e-9) << c.phase;
    EXPECT_NEAR(d.darkness(), 1 - c.daylight, 1e-9);
  }
}

TEST(DayNight, SkyStopsAndTheNightColour) {
  const gfx::Color night{0.01f, 0.02f, 0.03f};
  const SkyStops stops;
  DayNight d(200, 0);
  // Exact equality matters: at phase 0, and again at 0.9 below, no trace of the other sky stops
  // may be mixed into the world's own night colour.
  EXPECT_EQ(d.sky(night, stops), night);
  d.setPhase(0.55);
  const gfx::Color day = d.sky(night, stops);
  EXPECT_NEAR(day.r, stops.day.r, 1e-6);
  EXPECT_NEAR(day.b, stops.day.b, 1e-6);
  d.setPhase(0.9);
  EXPECT_EQ(d.sky(night, stops), night);
  // Day comes after about 50 s at intensity 0.5.
  DayNight run(200, 0);
  run.advance(50, 0.5);
  // The first constructor argument is the length of a day in seconds at intensity 0.5, so 50 / 200
  // gives a quarter turn.
  EXPECT_NEAR(run.phase(), 0.25, 1e-9);
}

TEST(Weather, RainStartDecidesOnTheFirstUpdateThenDwells) {
  // The 18 is the dwell in seconds and the final 1 is the rain at the start, which the first
  // update begins to ease towards its newly chosen target.
  Weather w({18, 0, 1});
  w.update(0.5, 0.5, 0, 1.0 / 60);
  EXPECT_DOUBLE_EQ(w.rainTarget(), 0.55);
  // Rain covers dt / 3.5 of the remaining gap in each update: here 1 - 0.45 * 0.00476, about
  // 0.99786.
  EXPECT_NEAR(w.rain(), 1 + (0.55 - 1) * (1.0 / 60 / 3.5), 1e-12);
  // Loud music soon makes it stormy, but the target holds for the dwell.
  double t = 0;
  // The clock t runs on through both loops. The first stops at 17 s, inside the 18 s dwell, and
  // the second carries it to 19 s, past the dwell.
  for (int i = 0; i < 60 * 17; ++i) w.update(1, 1, t += 1.0 / 60, 1.0 / 60);
  EXPECT_DOUBLE_EQ(w.rainTarget(), 0.55);
  for (int i = 0; i < 60 * 2; ++i) w.update(1, 1, t += 1.0 / 60, 1.0 / 60);
  EXPECT_DOUBLE_EQ(w.rainTarget(), 1);
  // Quiet again: no change until reopened.
  Weather q({18, 0, 0});
  q.update(1, 1, 0, 1.0 / 60);
  for (int i = 0; i < 600; ++i) q.update(1, 1, 1 + i / 60.0, 1.0 / 60);
  const double target = q.rainTarget();
  // At 12 s the dwell counted from the first decision has not run out, so even this sudden calm
  // cannot move the target. Only reopen() lets the next update choose again.
  q.update(0, 0, 12, 6);  // storminess drops at once with a 6 s step
  EXPECT_DOUBLE_EQ(q.rainTarget(), target);
  q.reopen();
  q.update(0, 0, 12.1, 1.0 / 60);
  EXPECT_NE(q.rainTarget(), target);
}

TEST(Lightning, StormGatesStrikesAndPrimingShortensTheWait) {
  LightningCycle calm;
  // Loud hits alone are not enough: the third argument, the storm level, is 0.5 here and holds the
  // lightning back, while 0.7 lets it through below.
  for (int i = 0; i < 100; ++i) calm.update(1, 1, 0.5, 100 + i);
  EXPECT_EQ(calm.flash(), 0);
  LightningCycle primed;
  // Priming comes before the first update and removes the opening wait, so even a small hit
  // strikes at once. The unprimed cycle below has to sit through that wait.
  primed.prime();
  primed.update(0.6, 0.2, 0.7, 5);
  EXPECT_TRUE(primed.struck());
  // A world that opens in a storm shows LIGHTNING_QUIET_START seconds before its first strike.
  LightningCycle plain;
  // The quiet start is counted from this first update at time 5, not from zero, hence the 5 + in
  // the times that follow.
  plain.update(0.95, 0.6, 0.7, 5);
  EXPECT_FALSE(plain.struck());
  plain.update(0.95, 0.6, 0.7, 5 + LIGHTNING_QUIET_START - 0.1);
  EXPECT_FALSE(plain.struck());
  plain.update(0.95, 0.6, 0.7, 5 + LIGHTNING_QUIET_START + 0.01);
  EXPECT_TRUE(plain.struck());
  const double first = 5 + LIGHTNING_QUIET_START + 0.01;
  // Waits run from the latest strike. A big hit is refused after 8 s and accepted after 9.5 s, and
  // that second strike then becomes the base for the small hit's 28 s.
  plain.update(0.95, 0.6, 0.7, first + 8);  // too soon even for a big hit
  EXPECT_FALSE(plain.struck());
  plain.update(0.95, 0.6, 0.7, first + 9.5);
  EXPECT_TRUE(plain.struck());
  plain.update(0.6, 0.2, 0.7, first + 9.5 + 27);  // a small hit waits 28 s
  EXPECT_FALSE(plain.struck());
  plain.update(0.6, 0.2, 0.7, first + 9.5 + 28.01);
  EXPECT_TRUE(plain.struck());
  // The flash is two decaying pulses, the second starting 0.14 s after the first. At 0.15 s they
  // add up to about 0.117 + 0.626 = 0.744.
  EXPECT_NEAR(lightningFlashAt(0.15), std::exp(-0.15 / 0.07) + 0.7 * std::exp(-0.01 / 0.09), 1e-12);
  EXPECT_NEAR(lightningFlashAt(0.15), 0.744, 5e-4);
  // The exponentials never reach zero by themselves, so an exact 0 here means that the curve is
  // cut off by then.
  EXPECT_EQ(lightningFlashAt(1.5), 0);
}

TEST(Pools, BurstsSizeThemselvesByDetailAndRecycle) {
  // World detail is global and the pool reads it while being constructed: 40 * 0.5 = 20 particles
  // for each of 3 emitters, 60 vertices. Setting it back to 1 straight afterwards shows the size
  // stays fixed, and keeps the setting from leaking into later tests.
  setWorldDetail(0.5);
  gfx::Scene scene;
  WorldRandom rnd(1);
  BurstPool pool(scene, nullptr, 3, 40, {}, rnd);
  setWorldDetail(1);
  EXPECT_EQ(pool.particlesPerEmitter(), 20);
  EXPECT_EQ(pool.points()->geometry->vertexCount(), 60);
  EXPECT_TRUE(pool.points()->userData.flag("velqaDetailApplied"));
  EXPECT_TRUE(pool.idle(1));
  BurstParams p;
  p.color = {1, 0.5f, 0};
  p.lateral = 2;
  p.up = 5;
  pool.burst(1, 0, 10, 0, p);
  EXPECT_FALSE(pool.idle(1));
  pool.update(0.1);
  // Emitters own consecutive blocks of 20 vertices, so vertex 20 is the first particle of emitter
  // 1.
  const gfx::Vec3 moved = pool.points()->geometry->attribute("position")->vec3(20);
  EXPECT_GT(moved.y, 10);
  for (int i = 0; i < 20; ++i) pool.update(0.1);
  EXPECT_TRUE(pool.idle(1));
  // After 2.1 s in total the burst is over, and its particles are parked at y = -40 instead of
  // being removed.
  EXPECT_EQ(pool.points()->geometry->attribute("position")->vec3(20).y, -40);
}

TEST(Pools, StreaksLaunchWhileFreeAndBoltsConvergeOnTheirPoint) {
  gfx::Scene scene;
  StreakPool streaks(scene, {});
  int launched = 0;
  // The default pool holds three streaks, so the fourth shot is refused rather than replacing a
  // live one. A second of updates then frees the slots for reuse.
  for (int i = 0; i < 4; ++i) launched += streaks.fire(0, 10, -20, 5, -1) ? 1 : 0;
  EXPECT_EQ(launched, 3);
  EXPECT_FALSE(streaks.fire(0, 0, 0, 1, 1));
  for (int i = 0; i < 10; ++i) streaks.update(0.1);
  EXPECT_EQ(streaks.live(), 0);
  EXPECT_TRUE(streaks.fire(0, 0, 0, 1, 1));

  WorldRandom rnd(3);
  // Two bolts of 16 segments hang from height 58, so each path has vertices 0 to 16, running from
  // the cloud base down to the ground.
  BoltPool bolts(scene, nullptr, {2, 16, 58, 0xEEF2FF}, rnd);
  bolts.strike(20, -70);
  EXPECT_EQ(bolts.live(), 1);
  EXPECT_DOUBLE_EQ(bolts.skyFlash, 1);
  EXPECT_FLOAT_EQ(bolts.vertex(0, 0).y, 58);
  EXPECT_FLOAT_EQ(bolts.vertex(0, 16).y, 0);
  // The path jags at the cloud base and closes in on the strike point at the ground.
  EXPECT_NEAR(bolts.vertex(0, 16).x, 20, 2.5);
  EXPECT_NEAR(bolts.vertex(0, 16).z, -70, 2.5);
  bolts.strike(0, 0);
  bolts.strike(0, 0);  // none free: dropped
  EXPECT_EQ(bolts.live(), 2);
  bolts.update(0.05);
  EXPECT_FLOAT_EQ(bolts.lineOpacity(0), 1);
  bolts.update(0.1);  // k = 0.33
  EXPECT_FLOAT_EQ(bolts.lineOpacity(0), 0.25f);
  // Both bolts were struck before the first update and age together: 0.05, 0.15, then 0.55 s. With
  // k = 0.33 at 0.15 s, a life is about 0.45 s, so this step ends both.
  bolts.update(0.4);
  EXPECT_EQ(bolts.live(), 0);
}

TEST(Pools, ScrollZWrapsPastTheLimit) {
  double z = 9;
  // Landing exactly on the limit, 9 + 1 = 10, does not wrap. The next half unit does, and
  // subtracting the span keeps the overshoot: 10.5 - 504 = -493.5.
  EXPECT_FALSE(scrollZ(z, 1, 10, 504));
  EXPECT_TRUE(scrollZ(z, 0.5, 10, 504));
  EXPECT_DOUBLE_EQ(z, 10.5 - 504);
}

TEST(Pools, FlapperWingsMirrorEachOther) {
  gfx::Scene scene;
  WorldRandom rnd(5);
  FlapperConfig c;
  c.bodyLen = 2;
  Flapper f = makeFlapper(scene, c, rnd);
  EXPECT_EQ(f.group->children().size(), 3u);
  flapWings(f, 0.3);
  // The wings rest at -pi / 2 about x, and the flap angle is added on the left and subtracted on
  // the right.
  EXPECT_NEAR(f.left->rotation.x, -M_PI / 2 + 0.3, 1e-6);
  EXPECT_NEAR(f.right->rotation.x, -M_PI / 2 - 0.3, 1e-6);
  EXPECT_GE(f.seed, 0);
  EXPECT_LT(f.seed, 2 * M_PI);
}

TEST(JourneyRig, BuildsItsPartsAndLightsTheNight) {
  gfx::Scene scene;
  WorldRandom rnd(7);
  JourneyConfig c;
  c.night = 0x05040C;
  c.bgMix = 1;
  c.ambientNight = 0x44558A;
  c.ambientNightI = 1.1;
  c.dirNight = 0x8899FF;
  c.dirNightI = 0.9;
  c.fogNight = 0.012;
  c.weather = WeatherConfig{18, 0, 0};
  c.lightning = JourneyConfig::Lightning{true, {}};
  int sections = 0;
  // The section source is injected, and counting its calls shows that the rig asks it once per
  // update.
  JourneyRig rig(scene, c, rnd, [&](const analysis::MusicalFrame&, double) {
    ++sections;
    return analysis::SectionEvent{};
  });
  ASSERT_TRUE(rig.celestial && rig.rainRig && rig.bolts && rig.weather && rig.lightning);
  EXPECT_EQ(rig.rainRig->drops(), 900);
  analysis::MusicalFrame frame;
  visual::RenderParams render;
  render.bg = {40, 20, 60};
  std::array<double, 16> flashes{};
  gfx::BloomSettings bloom;
  bloom.strength = 1;
  const JourneyResult res =
      rig.update({frame, render, 1.0 / 60, 0, 640, 360}, 0.5, flashes, bloom, 0.35, {2, 1});
  EXPECT_EQ(sections, 1);
  EXPECT_NEAR(res.darkness, 1, 1e-3);
  // Rain starts at 0 and takes one step towards 0.55, reaching about 0.0026. That is why the fog
  // below is only slightly thicker than fogNight.
  EXPECT_NEAR(res.rain, 0.55 * (1.0 / 60 / 3.5), 1e-9);
  EXPECT_EQ(res.storm, 0);
  // bgMix 1: the night sky is the palette background itself.
  EXPECT_NEAR(res.sky.r, 40 / 255.0, 1e-4);
  EXPECT_NEAR(res.sky.b, 60 / 255.0, 1e-4);
  EXPECT_EQ(scene.background, res.sky);
  EXPECT_NEAR(scene.fog->density, 0.012 + res.rain * 0.006, 1e-6);
  EXPECT_NEAR(res.wind, 0.35 + 0.5 * 1.4, 1e-12);
  EXPECT_NEAR(rig.ambient->intensity, 1.1, 1e-3);
  EXPECT_NEAR(bloom.threshold, 0.35, 1e-3);
}

TEST(Textures, SeededGeneratorFollowsItsRecurrence) {
  SeededRandom r(7);
  // 7 x 1103515245 + 12345 = 7724619060; low 32 bits 3429651764; low 31 bits 1282168116.
  EXPECT_DOUBLE_EQ(r(), 1282168116.0 / 2147483647.0);
  SeededRandom big(2147483646);
  // This product is about 2.4e18, beyond the 2^53 up to which doubles hold every integer, so its
  // low bits are rounded. The generator must do the same double arithmetic, because exact integer
  // maths would give a different sequence.
  const double sum = 2147483646.0 * 1103515245.0 + 12345.0;
  const auto expected =
      static_cast<double>(static_cast<uint64_t>(std::fmod(sum, 4294967296.0)) & 0x7fffffffu);
  EXPECT_DOUBLE_EQ(big(), expected / 2147483647.0);
  std::set<double> seen;
  SeededRandom many(1);
  for (int i = 0; i < 1000; ++i) seen.insert(many());
  // A few repeats among 1000 draws are tolerated, but a generator stuck in a short cycle fails.
  EXPECT_GT(seen.size(), 990u);
}

TEST(Textures, BumpIsGreyNoiseAroundMidGrey) {
  const auto px = bumpPixels(1);
  ASSERT_EQ(px.size(), 256u * 256 * 4);
  double sum = 0;
  int lo = 255, hi = 0;
  for (size_t i = 0; i < px.size(); i += 4) {
    EXPECT_EQ(px[i], px[i + 1]);
    EXPECT_EQ(px[i + 3], 255);
    sum += px[i];
    lo = std::min(lo, static_cast<int>(px[i]));
    hi = std::max(hi, static_cast<int>(px[i]));
  }
  EXPECT_NEAR(sum / (256 * 256), 128, 2);
  EXPECT_LT(lo, 100);
  EXPECT_GT(hi, 156);
  // A stronger scale spreads the values further.
  const auto strong = bumpPixels(2);
  int strongHi = 0;
  for (size_t i = 0; i < strong.size(); i += 4)
    strongHi = std::max(strongHi, static_cast<int>(strong[i]));
  // The comparison is strict, so scale 1 must peak below 255, or the stronger map would have no
  // room to exceed it.
  EXPECT_GT(strongHi, hi);
}

TEST(Textures, CausticVeinsTileSeamlessly) {
  const int n = 64;
  const auto px = causticPixels(n, 4);
  int bright = 0;
  double seam = 0, inner = 0;
  for (int y = 0; y < n; ++y) {
    bright += px[(y * n + 10) * 4] > 128 ? 1 : 0;
    // When the texture repeats, the last column sits next to column 0. Their summed difference is
    // measured against columns 31 and 32, with an allowance of 8 levels per row, 512 in all.
    seam += std::abs(px[(y * n + n - 1) * 4] - px[(y * n + 0) * 4]);
    inner += std::abs(px[(y * n + 31) * 4] - px[(y * n + 32) * 4]);
  }
  EXPECT_GT(bright, 0);
  // Across the wrap the picture changes no more than between two inner neighbours.
  EXPECT_LT(seam, inner * 2 + n * 8);
}

}  // namespace
}  // namespace velqa::worlds

// The instrument worlds' logic on the CPU: Paintbrush's drops and drips, Spectrum's bars and
// channels, Calibration Grid's bulbs, ticks and lanes, and how all three follow separated
// stems as well as the voices and the detector's estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/analysis/sources.h"
#include "tests/worlds/world_test_support.h"
#include "worlds/calibration_grid/calibration_grid.h"
#include "worlds/paintbrush/paintbrush.h"
#include "worlds/spectrum/spectrum.h"

namespace velqa::worlds {
namespace {

using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;

// Checks the three instrument worlds at two levels. Small parts such as a canvas, a bar, a tick
// ring or a lane are driven directly with chosen values; whole worlds are built, run through
// scripted frames by drive, and read back through their state and drawn quads. Frames start quiet
// and gain voices, pan events, sources, stems or detected records, which decide the path each
// world takes. Drops, levels and flashes carry over between frames, so the number, order and
// length of the steps are part of what is expected.
constexpr double DT = 1.0 / 60;

// Compares within 1e-5 per channel, because colours pass through float arithmetic and seldom match
// exactly.
bool sameColour(const gfx::Color& a, const gfx::Color& b) {
  return std::abs(a.r - b.r) < 1e-5 && std::abs(a.g - b.g) < 1e-5 && std::abs(a.b - b.b) < 1e-5;
}

// A quiet frame carrying these stems, and the sources made from them as the frame loop makes
// them.
analysis::MusicalFrame stemFrame(double t, std::vector<analysis::StemFrame> stems) {
  analysis::MusicalFrame f = quietFrame(t);
  // The sources must be made before the next line moves the stems away, or they would be built
  // from an emptied list.
  f.sources = analysis::sourcesFromStems(stems);
  f.stems = std::move(stems);
  return f;
}

analysis::StemFrame stem(const char* id, double amp, bool onset = false, double strength = 0,
                         double pan = 0) {
  analysis::StemFrame s;
  s.id = id;
  s.amp = amp;
  s.onset = onset;
  s.onsetStrength = strength;
  s.pan = pan;
  s.brightness = 0.5;
  return s;
}

// ---- Paintbrush ----

TEST(Paintbrush, ADropsSizeAndPeakFollowItsStrength) {
  // Size is 1.4 + 2.4 x strength, so 0.35 gives 2.24. Peak is 0.28 + 0.4 x strength with a ceiling
  // of 0.6: strength 0.8 just reaches it, and strength 1 would give 0.68 but stays at 0.6.
  const struct {
    double strength, size, peak;
  } cases[] = {{0.35, 2.24, 0.42}, {0.4, 2.36, 0.44}, {0.8, 3.32, 0.6}, {1, 3.8, 0.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strength);
    WorldRandom r(3);
    paintbrush::Canvas canvas(r);
    canvas.drop({1, 0, 0}, 0, 0.5, c.strength);
    const paintbrush::Drop& d = canvas.drops()[0];
    EXPECT_NEAR(d.size, c.size, 1e-9);
    EXPECT_NEAR(d.peak, c.peak, 1e-9);
    EXPECT_NEAR(d.opacity, c.peak, 1e-9);
    EXPECT_EQ(d.age, 0);
    // Depth follows the order of painting, in 400 steps across 6 units from -3. The first drop
    // lies one step in, at -2.985.
    EXPECT_NEAR(d.z, 1.0 / 400 * 6 - 3, 1e-9);
    EXPECT_LE(std::abs(d.x), paintbrush::HALF_WIDTH);
    EXPECT_LE(std::abs(d.y), paintbrush::HALF_HEIGHT);
  }
}

TEST(Paintbrush, PanAndRegisterNudgeWhereADropLands) {
  // The same random draws with and without the nudge: 6.5 right and 2.25 up.
  for (unsigned long long seed : {1ull, 5ull, 9ull}) {
    // Two generators with one seed give both canvases the same draws, so the nudge is the whole
    // difference. A single shared generator would give the second drop other numbers.
    WorldRandom a(seed), b(seed);
    paintbrush::Canvas plain(a), nudged(b);
    plain.drop({1, 1, 1}, 0, 0.5, 0.5);
    nudged.drop({1, 1, 1}, 1, 1, 0.5);
    const auto &p = plain.drops()[0], &n = nudged.drops()[0];
    // A clamped nudge would be shorter than 6.5 or 2.25, so a seed that lands this near an edge is
    // skipped.
    if (std::abs(p.x) > 19 || std::abs(p.y) > 12) continue;  // the nudge would be clamped
    EXPECT_NEAR(n.x - p.x, 6.5, 1e-9);
    EXPECT_NEAR(n.y - p.y, 2.25, 1e-9);
  }
}

TEST(Paintbrush, PanEventsDropBlotsAtTheGateInTheirVoicesColour) {
  const struct {
    double amp;
    int drops;
    // The gate lets 0.18 itself through. Strength then has a floor of 0.4, which gives 1.4 + 0.4 x
    // 2.4 = 2.36, where 0.18 alone would give 1.832.
    double size;
  } cases[] = {{0.17, 0, 0}, {0.18, 1, 2.36}, {0.9, 1, 1.4 + 0.9 * 2.4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amp);
    WorldRandom r(2);
    paintbrush::Canvas canvas(r);
    analysis::MusicalFrame f = quietFrame(0.1);
    f.panEvents.push_back({7, 0.3, 0.4, c.amp, 0.5, 0.1});
    canvas.paint(f, SourceReactor{}, DT);
    EXPECT_EQ(canvas.showing(), c.drops);
    if (c.drops) {
      EXPECT_NEAR(canvas.drops()[0].size, c.size, 1e-9);
      EXPECT_TRUE(sameColour(canvas.drops()[0].colour, paintbrush::voiceColour(7)));
    }
  }
}

TEST(Paintbrush, AHeldVoiceDripsAtItsLevelsRate) {
  WorldRandom r(4);
  paintbrush::Canvas canvas(r);
  std::vector<int> dripFrames;
  for (int i = 1; i <= 60; ++i) {
    analysis::MusicalFrame f = quietFrame(i * DT);
    f.voices[3].amp = 0.5;
    // The next slot moves on when a drop is made, so comparing it before and after painting finds
    // the exact frame of each drip.
    const int before = canvas.next();
    canvas.paint(f, SourceReactor{}, DT);
    if (canvas.next() != before) dripFrames.push_back(i);
  }
  // 0.5 x 3 = 1.5 drops a second: one after about 0.67 s, none more within the second.
  ASSERT_EQ(dripFrames.size(), 1u);
  EXPECT_NEAR(dripFrames[0] * DT, 0.67, 0.02);
  EXPECT_NEAR(canvas.drops()[0].size, 1.4 + 0.35 * 2.4, 1e-9);
  // Below the sustain gate nothing drips however long it holds.
  paintbrush::Canvas quiet(r);
  // Four seconds at 0.3 would build up 0.3 x 3 x 4 = 3.6 drops, so without the gate three would
  // show.
  for (int i = 1; i <= 240; ++i) {
    analysis::MusicalFrame f = quietFrame(i * DT);
    f.voices[3].amp = 0.3;
    quiet.paint(f, SourceReactor{}, DT);
  }
  EXPECT_EQ(quiet.showing(), 0);
}

TEST(Paintbrush, DropsHalveEveryOneAndAHalfSecondsAndClearAtFour) {
  WorldRandom r(5);
  paintbrush::Canvas canvas(r);
  canvas.drop({1, 1, 1}, 0, 0.5, 1);
  const struct {
    double at, opacity;
  } cases[] = {{1.5, 0.3}, {3.0, 0.15}, {3.9, 0.6 * std::pow(0.5, 3.9 / 1.5)}, {4.05, 0}};
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // The small margin stops an extra step when the repeated sums of 0.05 end a hair below the
    // target time.
    while (t < c.at - 1e-9) {
      canvas.paint(quietFrame(t), SourceReactor{}, 0.05);  // silence adds nothing
      t += 0.05;
    }
    EXPECT_NEAR(canvas.drops()[0].opacity, c.opacity, 1e-6);
  }
  // A spent drop keeps its slot in the pool and is given the hidden size, which is why slot 0 can
  // still be read here.
  EXPECT_EQ(canvas.drops()[0].size, paintbrush::HIDDEN_SIZE);
  EXPECT_EQ(canvas.showing(), 0);
}

TEST(Paintbrush, TheFourHundredAndFirstDropReusesTheFirst) {
  WorldRandom r(6);
  paintbrush::Canvas canvas(r);
  for (int i = 0; i < 400; ++i) canvas.drop({1, 0, 0}, 0, 0.5, 0.4);
  // The slot number wraps after 400 drops, so the next one overwrites the oldest and the number
  // showing stays at 400.
  EXPECT_EQ(canvas.next(), 0);
  canvas.drop({0, 0, 1}, 0, 0.5, 1);
  EXPECT_TRUE(sameColour(canvas.drops()[0].colour, {0, 0, 1}));
  EXPECT_NEAR(canvas.drops()[0].size, 3.8, 1e-9);
  EXPECT_EQ(canvas.showing(), 400);
}

TEST(Paintbrush, FourConfidentDownbeatsWithSourcesTurnThePalette) {
  WorldRandom r(7);
  paintbrush::Canvas canvas(r);
  SourceReactor sources;
  int downbeats = 0;
  for (int i = 1; i <= 240; ++i) {
    analysis::MusicalFrame f = quietFrame(i * DT);
    f.energy = 0.3;
    analysis::SourceFrame s;
    s.id = "harmony";
    s.amp = 0.2;
    f.sources = std::vector<analysis::SourceFrame>{s};
    analysis::BeatGridState b;
    b.bpm = 120;
    b.confidence = 0.8;
    // Frames 60, 120, 180 and 240 carry the downbeats, so the fourth falls on the last frame of
    // the loop.
    b.onDownbeat = b.onBeat = i % 60 == 0;
    downbeats += b.onDownbeat;
    f.beat = b;
    // The reactor takes in the frame before the canvas paints from it; in the other order the
    // canvas would see the sources one frame late.
    sources.update(f, DT);
    canvas.paint(f, sources, DT);
  }
  EXPECT_EQ(downbeats, 4);
  EXPECT_NEAR(canvas.paletteShift(), 0.52, 1e-9);
  // Without sources the same downbeats leave the palette alone.
  paintbrush::Canvas plain(r);
  SourceReactor none;
  for (int i = 1; i <= 240; ++i) {
    analysis::MusicalFrame f = quietFrame(i * DT);
    f.energy = 0.3;
    analysis::BeatGridState b;
    b.confidence = 0.8;
    b.onDownbeat = i % 60 == 0;
    f.beat = b;
    none.update(f, DT);
    plain.paint(f, none, DT);
  }
  EXPECT_EQ(plain.paletteShift(), 0);
}

TEST(Paintbrush, WithStemsEachStemPaintsItsColourAndVoicesAreIgnored) {
  const struct {
    const char* id;
    uint32_t hex;
  } stems[] = {{"vocals", 0xFFD24D}, {"drums", 0xFF5040}, {"bass", 0x4D6BFF},
               {"guitar", 0x4DFF88}, {"piano", 0x4DD8FF}, {"other", 0xC84DFF}};
  for (const auto& s : stems) {
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(sameColour(paintbrush::stemColour(s.id), gfx::Color::hex(s.hex)));
    WorldRandom r(8);
    paintbrush::Canvas canvas(r);
    // The stem's level of 0.1 is too low to drip within a frame, so the single drop comes from its
    // onset, with a size of 1.4 + 0.7 x 2.4 = 3.08. A second drop would mean the loud voice or pan
    // event had been heard.
    analysis::MusicalFrame f = stemFrame(0.1, {stem(s.id, 0.1, true, 0.7)});
    f.panEvents.push_back({2, 0, 0.2, 0.9, 0.5, 0.1});  // ignored while stems play
    f.voices[2].amp = 0.9;
    canvas.paint(f, SourceReactor{}, DT);
    ASSERT_EQ(canvas.showing(), 1);
    EXPECT_TRUE(sameColour(canvas.drops()[0].colour, gfx::Color::hex(s.hex)));
    EXPECT_NEAR(canvas.drops()[0].size, 1.4 + 0.7 * 2.4, 1e-9);
  }
  EXPECT_TRUE(sameColour(paintbrush::stemColour("kazoo"), {1, 1, 1}));
  // A weak onset stays under the gate; a loud held stem drips.
  WorldRandom r(9);
  paintbrush::Canvas canvas(r);
  for (int i = 1; i <= 60; ++i) {
    // The drums' onset of 0.15 is below the 0.18 gate. The bass gathers 2.4 drops a second, so its
    // drips come after about 0.42 and 0.83 s, and a third would need 1.25 s.
    canvas.paint(stemFrame(i * DT, {stem("drums", 0.05, true, 0.15), stem("bass", 0.8)}),
                 SourceReactor{}, DT);
  }
  ASSERT_EQ(canvas.showing(), 2);  // 0.8 x 3 = 2.4 a second
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(sameColour(canvas.drops()[i].colour, gfx::Color::hex(0x4D6BFF)));
}

TEST(Paintbrush, TheWorldDrawsEveryShowingDropAndHidesTheRest) {
  PaintbrushWorld w;
  w.buildScene();
  drive(w, 0, 0.5, renderAt(0.5), [](double t) {
    auto f = quietFrame(t);
    // The product is cut to a whole number, so rounding can shift or drop a hit. The check below
    // therefore asks for at least two drops, not an exact number.
    if (static_cast<int>(t * 60) % 10 == 0) f.panEvents.push_back({0, -0.5, 0.1, 0.9, 0.2, t});
    return f;
  });
  const int showing = w.canvas().showing();
  EXPECT_GE(showing, 2);
  int shown = 0;
  for (int i = 0; i < paintbrush::POOL; ++i) {
    const auto& d = w.canvas().drops()[i];
    // Quad i belongs to pool slot i, so the drop and its sprite can be compared index by index.
    const auto& q = w.sprites().quad(i);
    shown += q.shown;
    if (!q.shown) continue;
    EXPECT_NEAR(q.width, d.size * paintbrush::DRAWN_SCALE, 1e-5);
    // A new drop is brighter by the factor 1 + SPLASH, and the extra light fades with age on its
    // own time constant, apart from the fading of the opacity.
    const double splash = 1 + paintbrush::SPLASH * std::exp(-d.age / paintbrush::SPLASH_SEC);
    EXPECT_NEAR(q.colour.r, d.colour.r * d.opacity * splash, 1e-5);
  }
  EXPECT_EQ(shown, showing);
}

// ---- Spectrum ----

TEST(Spectrum, ChannelsAreCentredAndSpacedByHowManyArePresent) {
  // Channels stand 5 apart until they fill the row of 30, which happens at six. Beyond that they
  // share it: eleven are 30 / 11, about 2.73, apart, with the first at about -13.64.
  const struct {
    int n;
    std::vector<double> centres;
  } cases[] = {{1, {0}},
               {2, {-2.5, 2.5}},
               {6, {-12.5, -7.5, -2.5, 2.5, 7.5, 12.5}},
               {11, {-15 + 30.0 / 22, 15 - 30.0 / 22}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // This row lists only the two outer centres, so it cannot go through the loop below, which
    // expects one for each channel.
    if (c.n == 11) {
      EXPECT_NEAR(spectrum::channelCentre(0, 11), c.centres[0], 1e-9);
      EXPECT_NEAR(spectrum::channelCentre(10, 11), c.centres[1], 1e-9);
      continue;
    }
    for (int k = 0; k < c.n; ++k) EXPECT_NEAR(spectrum::channelCentre(k, c.n), c.centres[k], 1e-9);
  }
}

TEST(Spectrum, BarsAttackInOneFrameReleaseQuicklyAndFlashOnOnsets) {
  spectrum::Bar bar;
  // A frame is longer than the 0.012 s attack, so the step is capped at the whole gap and the
  // level lands on 0.8 to the power 1.2, about 0.765. The silent frame after it leaves about
  // 0.482.
  bar.drive({1, 0, 0}, 0.8, 0, false, 0, DT, 1);
  EXPECT_NEAR(bar.level, std::pow(0.8, 1.2), 1e-9);  // dt / 0.012 > 1
  const double before = bar.level;
  bar.drive({1, 0, 0}, 0, 0, false, 0, DT, 1);
  EXPECT_NEAR(bar.level, before * (1 - DT / 0.045), 1e-9);  // about 37 % of the gap
  const struct { double strength, flash; } onsets[] = {{0.3, 0.5}, {0.9, 0.9}};
  for (const auto& o : onsets) {
    // A fresh bar for each row keeps the flash of the one before from hiding the floor, which
    // lifts a strength of 0.3 to 0.5.
    spectrum::Bar b;
    const spectrum::BarLook look = b.drive({1, 0, 0}, 0.5, 0, true, o.strength, DT, 1);
    EXPECT_NEAR(b.flash, o.flash, 1e-9);
    EXPECT_NEAR(look.tipSize, 1.2 + b.level * 2.5 + o.flash * 3, 1e-9);
  }
}

// The left half is weighted by 1 - pan and the right by 1 + pan, neither below 0.25, so the far
// side stays visible. The product is capped at 1 before the solidity, here 0.5, is applied.
TEST(Spectrum, TheHalfOnTheSoundsSideIsTheBrighter) {
  const struct {
    double pan, left, right;  // opacities in units of (0.25 + 0.9 level)
  } cases[] = {{-1, 2, 0.25}, {0, 1, 1}, {0.5, 0.5, 1.5}, {1, 0.25, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pan);
    spectrum::Bar bar;
    const spectrum::BarLook look = bar.drive({0, 1, 0}, 0.2, c.pan, false, 0, DT, 0.5);
    const double unit = 0.25 + bar.level * 0.9;
    EXPECT_NEAR(look.leftOpacity, std::min(1.0, unit * c.left) * 0.5, 1e-9);
    EXPECT_NEAR(look.rightOpacity, std::min(1.0, unit * c.right) * 0.5, 1e-9);
  }
}

analysis::SourceFrame source(const char* id, double amp, bool onset = false,
                             const char* provenance = "estimated-band", double confidence = 0.5) {
  analysis::SourceFrame s;
  s.id = id;
  s.amp = amp;
  s.onset = onset;
  s.onsetStrength = onset ? 0.9 : 0;
  s.provenance = provenance;
  s.confidence = confidence;
  return s;
}

TEST(Spectrum, KnownSourcesStandAsLabelledChannelsAndOthersDrawNothing) {
  SpectrumWorld w;
  w.buildScene();
  const struct {
    const char* name;
    std::vector<analysis::SourceFrame> sources;
    std::vector<int> shown;  // channel indices, in display order
  } cases[] = {
      {"one", {source("bass", 0.6)}, {1}},
      {"unknown beside known", {source("theremin", 0.9), source("kick", 0.5)}, {6}},
      {"table order", {source("air", 0.4), source("kick", 0.3), source("drums", 0.5)}, {0, 6, 10}},
  };
  // One world serves all the rows, so each also checks that channels shown by the row before have
  // gone. An unknown source takes no place in the row: the kick beside it stands at the centre.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive(w, 0, 0.1, renderAt(0.5), [&](double t) {
      auto f = quietFrame(t);
      f.sources = c.sources;
      return f;
    });
    int n = 0;
    for (int k = 0; k < 11; ++k) n += w.channelShown(k);
    EXPECT_EQ(n, static_cast<int>(c.shown.size()));
    // Positions go by display order, not by the order of the source list. The third row names air
    // first, yet drums, kick and air take the places from left to right.
    for (size_t k = 0; k < c.shown.size(); ++k) {
      const int ch = c.shown[k];
      ASSERT_TRUE(w.channelShown(ch));
      const double centre = spectrum::channelCentre(static_cast<int>(k), n);
      EXPECT_NEAR(w.channelX(ch), centre, 1e-9);
      // The voice bands take the first bars and the channels follow. Each bar owns two quads, the
      // left half at 2 x bar and the right half just after it.
      const int bar = spectrum::BANDS + ch;
      EXPECT_NEAR(w.halves().quad(2 * bar).centre.x, centre - 1, 1e-5);
      EXPECT_NEAR(w.halves().quad(2 * bar + 1).centre.x, centre + 1, 1e-5);
      EXPECT_TRUE(w.halves().quad(2 * bar).shown);
      ASSERT_NE(w.label(ch).mesh(), nullptr);
      EXPECT_TRUE(w.label(ch).mesh()->visible);
      EXPECT_GT(w.label(ch).glyphCount(0), 0);
      // Every label fits its channel's share of the row.
      EXPECT_LE(w.label(ch).width(0) * w.label(ch).mesh()->scale.x, 5 * 0.9 + 1e-6);
    }
    for (int b = 0; b < spectrum::BANDS; ++b) EXPECT_FALSE(w.halves().quad(2 * b).shown);
  }
  // An empty source list brings back the sixteen voice bands.
  drive(w, 1, 0.1, renderAt(0.5), [](double t) {
    auto f = quietFrame(t);
    f.sources = std::vector<analysis::SourceFrame>{};
    f.voices[9].amp = 0.7;
    return f;
  });
  for (int k = 0; k < 11; ++k) {
    EXPECT_FALSE(w.channelShown(k));
    EXPECT_FALSE(w.label(k).mesh()->visible);
  }
  for (int b = 0; b < spectrum::BANDS; ++b) {
    // Each of the sixteen bands is 30 / 16 = 1.875 wide, and its left half sits 0.45 left of the
    // middle, so band 0 has it at about -14.51.
    EXPECT_NEAR(w.halves().quad(2 * b).centre.x, -15 + (b + 0.5) * 1.875 - 0.45, 1e-5);
  }
  EXPECT_GT(w.band(9).level, 0.6);
  // Band 9 is the only one sounding, so its level of about 0.65 is what raises the floor, to
  // roughly 0.68.
  EXPECT_NEAR(w.floorOpacity(), 0.35 + w.band(9).level * 0.5, 1e-5);
}

TEST(Spectrum, WithStemsEachChannelJumpsOnItsOwnHitsAtFullSolidity) {
  SpectrumWorld w;
  w.buildScene();
  // The drums hit on every 20th frame, the bass holds, the vocals are silent.
  drive(w, 0, 1, renderAt(0.5), [](double t) {
    // Rounding before the remainder matters, since t x 60 can come out just under a whole number
    // and a plain cast would then miss the hit.
    const bool hit = static_cast<int>(std::lround(t * 60)) % 20 == 0;
    return stemFrame(
        t, {stem("drums", hit ? 0.9 : 0.1, hit, 0.9), stem("bass", 0.5), stem("vocals", 0)});
  });
  // Display order: drums, bass, vocals.
  EXPECT_TRUE(w.channelShown(0) && w.channelShown(1) && w.channelShown(2));
  EXPECT_NEAR(w.channelX(0), -5, 1e-9);
  EXPECT_GT(w.channel(0).flash, 0.85);  // the last frame was a hit
  EXPECT_EQ(w.channel(1).flash, 0);
  EXPECT_EQ(w.channel(2).flash, 0);
  EXPECT_NEAR(w.channel(1).level, std::pow(0.5, 1.2), 1e-6);
  // A separated stem draws at full solidity: its halves reach the opacity a centred bar has.
  const int bass = spectrum::BANDS + 1;
  // The bass level of about 0.435 makes this roughly 0.64, below the cap of 1, so a lower solidity
  // would show as a dimmer quad.
  const double unit = 0.25 + w.channel(1).level * 0.9;
  const gfx::Color c = spectrum::channelColour(1) *
                       static_cast<float>(std::min(1.0, 0.12 + w.channel(1).level * 1.1));
  EXPECT_NEAR(w.halves().quad(2 * bass).colour.b, c.b * std::min(1.0, unit), 1e-4);
  // The drums' label glows brighter than the silent vocals'.
  EXPECT_GT(w.label(0).colour(0).r, w.label(2).colour(0).r);
}

// ---- Calibration Grid ----

TEST(CalibrationGrid, BulbsLightAroundTheVoicesPan) {
  const struct {
    // The light falls off as a bell curve around the pan. At one width away exp(-0.5) remains, so
    // 0.5 becomes about 0.30; the third row is over 22 widths away and is as good as dark.
    double amp, column, pan, width, spot;
  } cases[] = {{1, 0, 0, 0.09, 1},
               {0.5, 0.09, 0, 0.09, 0.5 * std::exp(-0.5)},
               {1, -1, 1, 0.09, 0},
               {0.8, 0.06, 0, 0.06, 0.8 * std::exp(-0.5)}};
  for (const auto& c : cases) {
    EXPECT_NEAR(calibgrid::spot(c.amp, c.column, c.pan, c.width), c.spot, 1e-9);
  }
  const gfx::Color red{1, 0, 0};
  // With no light, a full flash adds no white and the bulb keeps its resting 0.04. At a light of
  // 0.5 the same flash takes it halfway to white.
  EXPECT_TRUE(sameColour(calibgrid::bulb(red, 0, 1), red * 0.04f));
  EXPECT_TRUE(sameColour(calibgrid::bulb(red, 0.5, 0), red * 0.84f));
  EXPECT_TRUE(sameColour(calibgrid::bulb(red, 0.5, 1), (red * 0.84f).lerp({1, 1, 1}, 0.5f)));
  EXPECT_TRUE(sameColour(calibgrid::bulb(red, 0, 0, 0.08), red * 0.08f));  // the kick's breath
  EXPECT_NEAR(calibgrid::columnPan(0), -1, 1e-12);
  EXPECT_NEAR(calibgrid::columnPan(10), 0, 1e-12);
  EXPECT_NEAR(calibgrid::columnPan(20), 1, 1e-12);
}

TEST(CalibrationGrid, TicksFadeAndGoAfterOnePointFourSeconds) {
  calibgrid::TickRing ring;
  ring.add(0.5, 0.2, {1, 1, 1});
  // A pan of -2 is clamped to the edge of the row at -15. Opacity starts at 0.25 plus the
  // amplitude, with a limit of 1, so 0.9 starts at 1 and 0.2 at 0.45.
  ring.add(-2, 0.9, {1, 1, 1});
  EXPECT_NEAR(ring.ticks()[0].x, 7.5, 1e-9);
  EXPECT_NEAR(ring.ticks()[1].x, -15, 1e-9);
  EXPECT_NEAR(ring.ticks()[0].opacity(), 0.45, 1e-9);
  EXPECT_NEAR(ring.ticks()[1].opacity(), 1, 1e-9);
  for (int i = 0; i < 27; ++i) ring.step(1.0 / 60);
  EXPECT_NEAR(ring.ticks()[0].opacity(), 0.45 * std::exp(-0.45 / 0.45), 1e-9);
  // With the 27 steps before, this makes 84 steps, or 1.4 s, which is the age at which a tick is
  // dropped.
  for (int i = 0; i < 57; ++i) ring.step(1.0 / 60);
  EXPECT_EQ(ring.live(), 0);
  // Only the last of these ticks has an amplitude. Slot 2 is where the ring stood, and 64 places
  // on it is slot 2 again, so 0.35 there, not 0.25, marks the 65th.
  for (int i = 0; i < 65; ++i) ring.add(0, 0.1 * (i == 64), {1, 1, 1});
  EXPECT_EQ(ring.live(), 64);
  // The ring went on from where it stood: the 65th took the place of the first of these.
  EXPECT_NEAR(ring.ticks()[2].opacity(), 0.35, 1e-9);
}

TEST(CalibrationGrid, LanesFlashOnTheirRecordsOnsets) {
  const struct {
    bool onset;
    // An onset flashes at 0.4 or more, but does not pull down a brighter flash that is still
    // fading: 0.9 fades to about 0.805 in one frame, which beats the new 0.5.
    double strength, prev, flash;
  } cases[] = {{true, 0.2, 0, 0.4},
               {true, 0.7, 0, 0.7},
               {false, 0, 1, std::exp(-DT / 0.15)},
               {true, 0.5, 0.9, 0.9 * std::exp(-DT / 0.15)}};
  for (const auto& c : cases) {
    calibgrid::LaneState lane;
    lane.flash = c.prev;
    lane.step(calibgrid::LaneInput{0.3, 0, c.onset, c.strength}, DT);
    EXPECT_NEAR(lane.flash, c.flash, 1e-9);
    EXPECT_TRUE(lane.present);
  }
  calibgrid::LaneState gone;
  gone.amp = 0.8;
  // With no record the level goes to 0 at once instead of fading.
  gone.step(std::nullopt, DT);
  EXPECT_FALSE(gone.present);
  EXPECT_EQ(gone.amp, 0);
}

TEST(CalibrationGrid, VoiceRowsFollowTheVoicesAndPanEventsDropTicks) {
  CalibrationGridWorld w;
  w.buildScene();
  drive(w, 0, 0.2, renderAt(0.5), [](double t) {
    auto f = quietFrame(t);
    f.voices[4].amp = 0.8;
    f.voices[4].pan = 0.5;
    // The event is limited to the start of the run, so one tick is left to count at the end.
    if (t < 0.02) f.panEvents.push_back({4, 0.5, 0.3, 0.8, 0.5, t});
    return f;
  });
  EXPECT_GT(w.rowLight(4), 3 * w.rowLight(5));
  // The brightest bulb of row 4 is the one at pan 0.5 (column 15).
  int best = 0;
  for (int c = 0; c < calibgrid::COLUMNS; ++c) {
    // Bulbs are stored row by row, 21 to a row. Column 15 stands at -1 + 15 x 0.1 = 0.5, the pan
    // given to the voice.
    if (w.bulbs().quad(4 * 21 + c).colour.g > w.bulbs().quad(4 * 21 + best).colour.g) best = c;
  }
  EXPECT_EQ(best, 15);
  EXPECT_EQ(w.ticks().live(), 1);
  EXPECT_NEAR(w.ticks().ticks()[0].x, 7.5, 1e-9);
}

// The TRUE STEMS lanes light only while stems are present; the DETECTED lanes follow the
// detector's records.
TEST(CalibrationGrid, DetectedAndTrueStemLanesLightFromTheirOwnLists) {
  const struct {
    const char* name;
    bool detected, stems;
  } cases[] = {{"mix only", true, false},
               {"stems only", false, true},
               {"both", true, true},
               {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationGridWorld w;
    w.buildScene();
    drive(w, 0, 0.3, renderAt(0.5), [&](double t) {
      analysis::MusicalFrame f =
          c.stems ? stemFrame(t, {stem("drums", 0.9, true, 0.8, -0.4), stem("vocals", 0.7)})
                  : quietFrame(t);
      if (c.detected) {
        analysis::DetectedSource kick;
        kick.id = "kick";
        kick.kind = "perc";
        kick.amp = 0.8;
        f.detected = std::vector<analysis::DetectedSource>{kick};
      }
      return f;
    });
    // A lane without its record glows at the bulbs' resting level in its own colour.
    const auto resting = [](uint32_t hex) {
      const gfx::Color k = gfx::Color::hex(hex);
      return (k.r + k.g + k.b) / 3 * 0.04;
    };
    // Rows run in the order voice rows, six detected lanes, then stem lanes, which is why 6 is
    // added for a stem. Among the stems vocals are 0, drums 1 and piano 4.
    const double kickRow = w.rowLight(calibgrid::ROWS + 0);
    const double drumsRow = w.rowLight(calibgrid::ROWS + 6 + 1);
    const double vocalsRow = w.rowLight(calibgrid::ROWS + 6 + 0);
    const double pianoRow = w.rowLight(calibgrid::ROWS + 6 + 4);
    EXPECT_EQ(w.detectedLane(0).present, c.detected);
    EXPECT_EQ(w.stemLane(1).present, c.stems);
    EXPECT_EQ(w.stemLane(0).present, c.stems);
    EXPECT_FALSE(w.stemLane(4).present);
    EXPECT_NEAR(pianoRow, resting(0x4DD8FF), 1e-6);  // no piano in any of these
    if (c.detected) {
      EXPECT_GT(kickRow, 2 * resting(0xFF5040));
    } else {
      EXPECT_NEAR(kickRow, resting(0xFF5040), 1e-6);
    }
    if (c.stems) {
      EXPECT_GT(drumsRow, 2 * resting(0xFF5040));
      EXPECT_GT(vocalsRow, 2 * resting(0xFFD24D));
      // The drums have an onset of 0.8 in every frame, so the flash is renewed each time and has
      // no chance to fade below this.
      EXPECT_GT(w.stemLane(1).flash, 0.7);
      // The drums light left of centre, where they sit.
      EXPECT_GT(w.bulbs().quad((calibgrid::ROWS + 7) * 21 + 6).colour.r,
                3 * w.bulbs().quad((calibgrid::ROWS + 7) * 21 + 14).colour.r);
    } else {
      EXPECT_NEAR(drumsRow, resting(0xFF5040), 1e-6);
    }
  }
}

}  // namespace
}  // namespace velqa::worlds

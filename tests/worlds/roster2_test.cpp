// The worlds with skies of their own, on the CPU: for every journey its travel speed, the
// drops alternating between their two set-pieces, its own sky and pieces that glow with their
// voices; then each world's own rules (the loop without repeated points, the gem and piece
// source maps, the station cycle, the rain's bullet time, the reef without its fish, the
// whale and submarine waits, the eye, the planet's paint).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

#include "gfx/geometry.h"
#include "tests/worlds/world_test_support.h"
#include "worlds/abyss/abyss.h"
#include "worlds/canyon_drive/canyon_drive.h"
#include "worlds/caribbean_shore/caribbean_shore.h"
#include "worlds/coral_reef/coral_reef.h"
#include "worlds/cosmic_eye/cosmic_eye.h"
#include "worlds/digital_rain/digital_rain.h"
#include "worlds/dune_sea/dune_sea.h"
#include "worlds/earth_orbit/earth_orbit.h"
#include "worlds/gem_cave/gem_cave.h"
#include "worlds/inner_voyage/inner_voyage.h"
#include "worlds/kit/code_rain.h"
#include "worlds/kit/surface.h"
#include "worlds/moonlit_lake/moonlit_lake.h"
#include "worlds/sacred_geometry/sacred_geometry.h"
#include "worlds/snow_pass/snow_pass.h"
#include "worlds/source_code/source_code.h"
#include "worlds/star_voyage/star_voyage.h"
#include "worlds/starship/starship.h"
#include "worlds/subway/subway.h"

namespace velqa::worlds {
namespace {

using analysis::SectionKind;
using kit::DropSetPieces;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;
using velqa::testing::ScriptedSections;

// A world with scripted section changes, its scene built.
template <typename W = kit::JourneyWorld>
struct Ride {
  // Declared before w, so it is destroyed after the world that was handed its source. Tests also
  // add sections after construction, even in mid-drive, and rely on the source seeing them.
  ScriptedSections sections;
  std::unique_ptr<W> w;
  // Passing the result of a case's make lets the compiler deduce W as kit::JourneyWorld, so the
  // shared tests write Ride without arguments. Tests that need a world's own members name the
  // type.
  explicit Ride(std::unique_ptr<W> world) : w(std::move(world)) {
    w->setSectionSource(sections.source());
    w->buildScene();
  }
};

// A plain function pointer for each world type, so a table row can hold it and every test can
// build a fresh world from it.
template <typename W>
constexpr auto make = velqa::testing::makeJourney<W>;

// Each row is run through every OwnSkies test. Rows that leave out openingSec get 0 and are
// measured from the first second. The subway's speeds are both 0 because its first second belongs
// to the train's arrival, when nothing travels.
const struct OwnSkyCase {
  const char* name;
  std::unique_ptr<kit::JourneyWorld> (*make)();
  double speedAt0, speedAt1;  // units a second at intensity 0 and 1, after the opening
  bool plainSky;              // the sky is the own-sky colour when nothing happens
  double openingSec = 0;      // lift-off or landing, before the world travels at full speed
} WORLDS[] = {
    {"StarVoyage", make<SpaceFlightWorld>, 12, 60, false, star_voyage::LIFTOFF_SEC},
    {"DuneSea", make<DesertWorld>, 6, 24, true, dune_sea::LANDING_SEC},
    {"Abyss", make<OceanWorld>, 4, 15.2, true},
    {"MoonlitLake", make<LakeWorld>, 2.5, 7.5, true},
    {"Starship", make<StarshipWorld>, 8, 30, true},
    {"SnowPass", make<SnowPassWorld>, 10, 34, true},
    {"CaribbeanShore", make<BeachWorld>, 6, 22, true},
    {"CoralReef", make<ReefWorld>, 4, 15, true},
    {"GemCave", make<GemCaveWorld>, 5, 20, true},
    {"EarthOrbit", make<OrbitWorld>, 1, 2, true},
    {"CanyonDrive", make<CanyonWorld>, 9, 31, true},
    {"DigitalRain", make<CodeRainWorld>, 2.4, 7.4, true},
    {"InnerVoyage", make<InnerBodyWorld>, 8, 26, true},
    {"CosmicEye", make<CosmicEyeWorld>, 9, 29, true},
    {"SourceCode", make<SourceCodeWorld>, 2.2, 6.8, true},
    {"Subway", make<SubwayWorld>, 0, 0, true},
};

// The fixture keeps no state. Each test reads its row through GetParam and builds its own world,
// so no test sees what another has driven.
class OwnSkies : public ::testing::TestWithParam<OwnSkyCase> {};

TEST_P(OwnSkies, TravelsAtItsSpeed) {
  const OwnSkyCase& c = GetParam();
  // Without an opening the first second already runs at full speed. With one, the world is first
  // driven past it, and only the distance gained in the following second is compared, since the
  // opening covers ground at other speeds.
  if (c.openingSec == 0) {
    EXPECT_NEAR(velqa::testing::firstSecond(c.make, 0), c.speedAt0, 1e-6);
    EXPECT_NEAR(velqa::testing::firstSecond(c.make, 1), c.speedAt1, 1e-6);
    return;
  }
  for (const auto& [intensity, perSecond] : {std::pair{0.0, c.speedAt0}, {1.0, c.speedAt1}}) {
    Ride r(c.make());
    // drive returns the time it reached. Handing that on keeps the world's clock continuous, so
    // the measured second starts right where the opening ends.
    const double t = drive(*r.w, 0, c.openingSec, renderAt(intensity));
    const double before = r.w->dist;
    drive(*r.w, t, 1, renderAt(intensity));
    EXPECT_NEAR(r.w->dist - before, perSecond, 1e-6) << intensity;
  }
}

TEST_P(OwnSkies, DropsAlternateBetweenTheTwoSetPieces) {
  const OwnSkyCase& c = GetParam();
  Ride r(c.make());
  r.sections.add(5, SectionKind::Drop);
  r.sections.add(25, SectionKind::Drop);
  std::vector<DropSetPieces::Piece> fired;
  // The piece is sampled after each frame. The second entry can be B only if fired is raised for a
  // single frame, because a piece held for two would be pushed twice.
  drive(*r.w, 0, 30, renderAt(0.6), quietFrame, [&](double) {
    if (r.w->fired != DropSetPieces::Piece::None) fired.push_back(r.w->fired);
  });
  // The two drops must give at least two entries, and only the order of the first two is fixed.
  // The assert stops the test before it would index past the end.
  ASSERT_GE(fired.size(), 2u);
  EXPECT_EQ(fired[0], DropSetPieces::Piece::A);
  EXPECT_EQ(fired[1], DropSetPieces::Piece::B);
}

TEST_P(OwnSkies, TheSkyIsItsOwnColourMovedTowardThePalette) {
  const OwnSkyCase& c = GetParam();
  Ride r(c.make());
  drive(*r.w, 0, 12, renderAt(0.5));
  const auto& own = *r.w->shape().own;
  ASSERT_TRUE(r.w->scene->background.has_value());
  EXPECT_EQ(r.w->rig(), nullptr);  // no atmosphere rig
  // Star Voyage leaves here: its sky is not the plain own colour, so just the background and the
  // absence of a rig are checked for it.
  if (!c.plainSky) return;
  // The expected colour comes from the same OwnSky rule with the world's own base and mix, at the
  // intensity that was driven. A changed base colour therefore needs no change here.
  const gfx::Color want = kit::OwnSky{gfx::Color::hex(own.base), own.bgMix}.colour(renderAt(0.5));
  EXPECT_NEAR(r.w->scene->background->r, want.r, 1e-3);
  EXPECT_NEAR(r.w->scene->background->g, want.g, 1e-3);
  EXPECT_NEAR(r.w->scene->background->b, want.b, 1e-3);
  if (own.fog > 0) {
    ASSERT_TRUE(r.w->scene->fog.has_value());
    // Fog and background must match exactly. Otherwise distant pieces would fade to one colour in
    // front of another and stand out as silhouettes.
    EXPECT_EQ(r.w->scene->fog->color, *r.w->scene->background);
  }
}

TEST_P(OwnSkies, PiecesGlowWithTheirVoices) {
  EXPECT_GT(velqa::testing::loneVoiceLead(GetParam().make), 0.3);
}

// The row's name becomes the last part of the test name, so a failure names its world. GoogleTest
// accepts only unique names of letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Worlds, OwnSkies, ::testing::ValuesIn(WORLDS),
                         [](const auto& p) { return std::string(p.param.name); });

// Builds a source whose kind equals its id. It counts as active when amp is above 0, and an onset
// comes at full strength, so a test sets just the values it is about.
analysis::SourceFrame source(const char* id, double amp, bool onset, double pan = 0,
                             double hue = 0) {
  analysis::SourceFrame s;
  s.id = id;
  s.kind = id;
  s.amp = amp;
  s.active = amp > 0;
  s.onset = onset;
  s.onsetStrength = onset ? 1 : 0;
  s.pan = pan;
  s.hue = hue;
  return s;
}

// ---- Sacred Geometry: a loop without repeated points ----

TEST(SacredGeometry, ThePathNeverRepeatsAPoint) {
  using V = std::vector<gfx::Vec3>;
  // Neighbouring repeats collapse into one, and a last point equal to the first is dropped because
  // the loop closes by itself. For "both", a a b c c a first loses its doubles and then the
  // closing a. A path made of one repeated point still keeps that point.
  const gfx::Vec3 a{0, 0, 0}, b{1, 0, 0}, c{1, 1, 0};
  const struct {
    const char* name;
    V in, out;
  } cases[] = {
      {"clean", {a, b, c}, {a, b, c}},
      {"repeated in the middle", {a, b, b, c}, {a, b, c}},
      {"closing repeat", {a, b, c, a}, {a, b, c}},
      {"both", {a, a, b, c, c, a}, {a, b, c}},
      {"one point", {a, a}, {a}},
  };
  for (const auto& k : cases) {
    const V got = sacred_geometry::dedupePath(k.in);
    ASSERT_EQ(got.size(), k.out.size()) << k.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(gfx::length(got[i] - k.out[i]), 0) << k.name;
  }
}

TEST(SacredGeometry, TheLoopHasFiniteTangentsEverywhere) {
  // The 33 entries hold 32 different points, as the last repeats the first. A closed spline fed
  // with both would get a segment of zero length, where a tangent has no direction and normalising
  // can yield NaN.
  const auto& table = sacred_geometry::loopTable();
  ASSERT_EQ(table.size(), 33u);
  EXPECT_EQ(gfx::length(table.front() - table.back()), 0);  // the table closes on itself
  const auto path = sacred_geometry::dedupePath(table);
  ASSERT_EQ(path.size(), 32u);
  gfx::geometry::ClosedSpline spline(path);
  // k / 2000 stays below 1, so the samples go once round the loop without visiting its start
  // twice.
  for (int k = 0; k < 2000; ++k) {
    const gfx::Vec3 t = spline.tangentAt(k / 2000.0f);
    ASSERT_TRUE(std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z)) << k;
    EXPECT_NEAR(gfx::length(t), 1, 1e-3) << k;
  }
}

TEST(SacredGeometry, SectionsAndLongWaitsStepTheCrossSection) {
  Ride<CoasterWorld> r(std::make_unique<CoasterWorld>());
  // The shift at 4 s makes the first step. The 30 s wait then runs out at about 34 s and makes the
  // second, which leaves some 2.5 s for the fade to finish before the check at 36.5 s.
  r.sections.add(4, SectionKind::Shift);
  drive(*r.w, 0, 5, renderAt(0.5));
  EXPECT_EQ(r.w->sidesIndex, 1);
  drive(*r.w, 5, 31.5, renderAt(0.5));  // 30 s without a section change, then the fade
  EXPECT_EQ(r.w->sidesIndex, 2);
  EXPECT_GE(r.w->fade, 1);
  EXPECT_TRUE(std::isfinite(r.w->camera->position.x));
  EXPECT_EQ(sacred_geometry::faceHue(0), 0);
  EXPECT_EQ(sacred_geometry::faceHue(360), 360);
  // The hue climbs to 360 and then walks back instead of jumping: 361 gives 720 - 361 = 359, and
  // 720 is at 0 again.
  EXPECT_EQ(sacred_geometry::faceHue(361), 359);
  EXPECT_EQ(sacred_geometry::faceHue(720), 0);
}

// ---- Gem Cave: sources light their gems by kind ----

TEST(GemCave, SourceKindsMapToGems) {
  // Kinds may share a gem, as kick and drums do on 2 and harmony and vocals on 4. An unknown kind
  // gets -1, which is no gem.
  const struct {
    const char* kind;
    int gem;
  } cases[] = {{"kick", 2},    {"drums", 2},  {"bass", 0},   {"snare", 7},
               {"harmony", 4}, {"vocals", 4}, {"guitar", 3}, {"piano", 1},
               {"other", 6},   {"hats", 15},  {"air", 12},   {"cowbell", -1}};
  for (const auto& c : cases) EXPECT_EQ(gem_cave::gemForKind(c.kind), c.gem) << c.kind;
}

TEST(GemCave, AMappedGemTakesItsSourceAndTheFlare) {
  // The amp is the larger of voice and source: 0.2 against 0.6 gives 0.6, 0.2 against 0.1 stays
  // 0.2. The extra flash stops at 1.5. While sources play, an unmapped gem still gets half the
  // flare, but with no sources the flare has no effect.
  const struct {
    const char* name;
    bool mapped, present;
    double voiceAmp, flash, amp, flare;
    double extra, wantAmp;
  } cases[] = {
      {"mapped", true, true, 0.2, 0.5, 0.6, 0.5, 0.95, 0.6},
      {"mapped, capped", true, true, 0.2, 1, 0.1, 1, 1.5, 0.2},
      {"unmapped while sources play", false, true, 0.3, 0, 0, 1, 0.5, 0.3},
      {"no sources: voices alone", false, false, 0.3, 0, 0, 1, 0, 0.3},
  };
  for (const auto& c : cases) {
    const auto d = gem_cave::gemDrive(c.mapped, c.present, c.voiceAmp, c.flash, c.amp, c.flare);
    EXPECT_NEAR(d.extraFlash, c.extra, 1e-9) << c.name;
    EXPECT_NEAR(d.amp, c.wantAmp, 1e-9) << c.name;
  }
}

TEST(GemCave, TheStrongestSourceOfAKindLightsItsGemAndTheVoicesRunWithout) {
  Ride<GemCaveWorld> r(std::make_unique<GemCaveWorld>());
  const auto withSources = [](double t) {
    auto f = quietFrame(t);
    // Kick and drums compete for gem 2, and drums wins with 0.8 against 0.3. Nothing here maps to
    // gem 7, so its source stays empty.
    auto kick = source("kick", 0.3, false, 0, 0.1), drums = source("drums", 0.8, false, 0, 0.3);
    f.sources = std::vector{kick, drums, source("bass", 0.5, false)};
    return f;
  };
  drive(*r.w, 0, 1, renderAt(0.5), withSources);
  EXPECT_EQ(r.w->gemSource[2], "drums");
  EXPECT_EQ(r.w->gemSource[0], "bass");
  EXPECT_EQ(r.w->gemSource[7], "");
  // The same world goes on without sources, and each gem must let go of the one it had, or it
  // would keep following an instrument that is gone.
  drive(*r.w, 1, 1, renderAt(0.5));
  for (const auto& s : r.w->gemSource) EXPECT_EQ(s, "");
}

// ---- Source Code: pieces that answer to the instruments ----

TEST(SourceCode, PiecesPickTheirStrongestCandidate) {
  // Only a piece's own candidates compete. For piece 15 the snare at 0.9 is ignored and air wins
  // with 0.05, while a kick of 0.01 is too weak for piece 0, so the floor lies between those two
  // values.
  const struct {
    int piece;
    std::map<std::string, double> scores;
    const char* want;
  } cases[] = {
      {0, {{"kick", 0.3}, {"drums", 0.5}}, "drums"},
      {0, {{"kick", 0.01}}, ""},  // below the floor
      {1, {{"kick", 0.9}}, ""},   // voice only
      {9, {{"bass", 0.2}, {"kick", 0.1}}, "bass"},
      {13, {{"other", 0.4}, {"piano", 0.3}}, "other"},
      {15, {{"snare", 0.9}, {"air", 0.05}}, "air"},
  };
  for (const auto& c : cases) {
    // An instrument that the row does not list scores 0, which is below the floor and so can never
    // be picked.
    const std::string got = source_code::pickSource(c.piece, [&](const std::string& id) {
      auto it = c.scores.find(id);
      return it == c.scores.end() ? 0.0 : it->second;
    });
    EXPECT_EQ(got, c.want) << c.piece;
  }
  // Counts the pieces with at least one candidate. The remaining ones answer to their voices
  // alone, as piece 1 does above.
  int mapped = 0;
  for (int i = 0; i < VOICE_PIECES; ++i) mapped += !source_code::candidates(i).empty();
  EXPECT_EQ(mapped, 12);
  EXPECT_NEAR(source_code::mappedFlash(0.2, 1, 1), 1.6, 1e-9);
  EXPECT_NEAR(source_code::mappedFlash(0.1, 0.5, 0), 0.55, 1e-9);
}

TEST(SourceCode, SectionChangesSendAScanSweep) {
  Ride<SourceCodeWorld> r(std::make_unique<SourceCodeWorld>());
  // The sweep starts at 2 s and is read at 2.5 s, so it has travelled half a second at
  // SWEEP_SPEED. The margin of 5 units covers the frame on which it starts.
  r.sections.add(2, SectionKind::Shift);
  drive(*r.w, 0, 2.5, renderAt(0.5));
  EXPECT_EQ(r.w->sweeps, 1);
  EXPECT_NEAR(r.w->sweep, 0.5 * source_code::SWEEP_SPEED, 5);
}

// ---- Subway: the station cycle ----

TEST(Subway, TheStationRunsItsFixedCycle) {
  using subway::Phase;
  // The rows imply the phase lengths: arrive 4 s, board 3.2, ride 13, alight 3.2 and depart 4,
  // together 27.4. So 20.52 s is 0.32 s into alighting, k = 0.1, and 41.1 s is the middle of the
  // second ride.
  EXPECT_NEAR(subway::CYCLE, 27.4, 1e-9);
  const struct {
    double sec;
    Phase phase;
    double k;
  } cases[] = {
      {0, Phase::Arrive, 0},        {2, Phase::Arrive, 0.5},  {4, Phase::Board, 0},
      {7.2, Phase::Ride, 0},        {13.7, Phase::Ride, 0.5}, {20.52, Phase::Alight, 0.1},
      {23.5, Phase::Depart, 0.025}, {27.4, Phase::Arrive, 0}, {27.4 + 13.7, Phase::Ride, 0.5}};
  for (const auto& c : cases) {
    const auto p = subway::phaseAt(c.sec);
    EXPECT_EQ(p.phase, c.phase) << c.sec;
    EXPECT_NEAR(p.k, c.k, 1e-6) << c.sec;
  }
  const struct {
    // The doors stay shut until k = 0.1, are half open at 0.25 and fully open from 0.4. They are
    // still open at 0.8, half closed at 0.95 and shut at 1, so they are closed whenever the phase
    // changes.
    double k, open;
  } doors[] = {{0, 0}, {0.1, 0}, {0.25, 0.5}, {0.4, 1}, {0.8, 1}, {0.95, 0.5}, {1, 0}};
  for (const auto& d : doors) EXPECT_NEAR(subway::doorOpen(d.k), d.open, 1e-9) << d.k;
  // The motion is 0 at both ends of the ride, so the surroundings start and stop without a jerk at
  // the neighbouring phases, where they stand still.
  EXPECT_NEAR(subway::rideMotion(0), 0, 1e-9);
  EXPECT_NEAR(subway::rideMotion(0.5), 1, 1e-9);
  EXPECT_NEAR(subway::rideMotion(1), 0, 1e-9);
  // The train comes in from -150, halts with its head at 26 and leaves toward 150.
  EXPECT_NEAR(subway::trainHead({Phase::Arrive, 0}), -150, 1e-9);
  EXPECT_NEAR(subway::trainHead({Phase::Arrive, 1}), 26, 1e-9);
  EXPECT_NEAR(subway::trainHead({Phase::Depart, 1}), 150, 1e-9);
}

TEST(Subway, OnlyTheRideMovesTheSurroundings) {
  Ride<SubwayWorld> r(std::make_unique<SubwayWorld>());
  // Boarding ends at 7.2 s, so at 7 s nothing may have moved yet. The second drive ends at 20 s,
  // just inside the ride, which ends at 20.2 s.
  drive(*r.w, 0, 7, renderAt(0.5));  // arrive and board
  EXPECT_NEAR(r.w->dist, 0, 1e-9);
  drive(*r.w, 7, 13, renderAt(0.5));
  EXPECT_GT(r.w->dist, 150);
}

// ---- The glyph world's rain ----

TEST(CodeRain, BulletTimeFreezesThenRushes) {
  // Above 0.55 the rain is frozen at 0.04, whatever the tension. From there down to just above
  // 0.05 it rushes at 1 + 4 * (0.55 - wake), so 0.3 gives 2 and 0.06 gives 2.96, then it drops
  // back to 1. Outside the freeze, tension adds 0.8 times its value: 0.5 adds 0.4.
  const struct {
    double wake, tension, rate;
  } cases[] = {{1, 0, 0.04},    {0.56, 1, 0.04}, {0.55, 0, 1},  {0.3, 0, 2},
               {0.06, 0, 2.96}, {0.05, 0, 1},    {0, 0.5, 1.4}, {0.3, 0.5, 2.4}};
  for (const auto& c : cases)
    EXPECT_NEAR(kit::rainRate(c.wake, c.tension), c.rate, 0.011) << c.wake << " " << c.tension;
}

TEST(CodeRain, TheRabbitHopsInSixteenSteps) {
  // Collects the rest places, in units of one hop, at which a sample finds the rabbit.
  std::set<int> plateaus;
  double last = 0;
  for (int k = 0; k <= 1000; ++k) {
    const double x = digital_rain::hopAt(k / 1000.0);
    // The rabbit may stand still but never slip back. The tiny allowance is for rounding.
    EXPECT_GE(x, last - 1e-12);
    last = x;
    // A position that is a whole number of hops counts as a rest. Steady motion would be caught on
    // a whole hop only at every 125th sample, nine places in all, so finding all 17 shows that the
    // rabbit really pauses between hops.
    if (std::abs(x * digital_rain::HOPS - std::round(x * digital_rain::HOPS)) < 1e-9)
      plateaus.insert(static_cast<int>(std::round(x * digital_rain::HOPS)));
  }
  EXPECT_EQ(plateaus.size(), 17u);  // rest places 0..16
}

TEST(CodeRain, StripsAndSkinsComeFromTheBakedAtlas) {
  const auto& atlas = kit::codeGlyphs();
  ASSERT_TRUE(atlas.ok());
  EXPECT_GE(kit::codeCells(atlas).size(), 60u);
  const auto strip = kit::glyphStripPixels(atlas, 1);
  // Four bytes a pixel. The size is asserted because the loops below index the buffer directly.
  ASSERT_EQ(strip.size(), static_cast<size_t>(kit::STRIP_W) * kit::STRIP_H * 4);
  // The head glyph (bottom row) is white, the trail above it green.
  double headR = 0, trailR = 0, trailG = 0;
  // The bottom square of the strip, STRIP_W pixels on a side, holds the head glyph.
  for (int y = 0; y < kit::STRIP_W; ++y)
    for (int x = 0; x < kit::STRIP_W; ++x) headR += strip[(y * kit::STRIP_W + x) * 4];
  // The next square up holds the first trail glyph. Byte 0 of a pixel is red and byte 1 green.
  for (int y = kit::STRIP_W; y < 2 * kit::STRIP_W; ++y)
    for (int x = 0; x < kit::STRIP_W; ++x) {
      trailR += strip[(y * kit::STRIP_W + x) * 4];
      trailG += strip[(y * kit::STRIP_W + x) * 4 + 1];
    }
  EXPECT_GT(headR, 0);
  // White carries as much red as green, so a trail with more than twice as much green as red
  // cannot be white.
  EXPECT_GT(trailG, 2 * trailR);
  // The two skins differ only in their second argument. The one with 0.9 must carry over one and a
  // half times the red of the one with 0.35.
  const auto sparse = kit::glyphSkinPixels(atlas, 0.35, 3),
             dense = kit::glyphSkinPixels(atlas, 0.9, 3);
  double a = 0, b = 0;
  for (size_t i = 0; i < sparse.size(); i += 4) a += sparse[i], b += dense[i];  // glyph red
  EXPECT_GT(b, a * 1.5);
  // An atlas that holds nothing yields an empty strip, which a caller can test for, and no pixels.
  kit::GlyphAtlas none;
  EXPECT_TRUE(kit::glyphStripPixels(none, 1).empty());
}

// ---- Coral Reef: the hero fish, or none ----

TEST(CoralReef, TheHeroFishComeFromTheBundledModelOrStayOut) {
  // The default constructor uses the bundled model, and a path to a file that does not exist
  // leaves the hero fish out. The reef must still build and travel, since the fish are an extra
  // and not a condition.
  Ride<ReefWorld> bundled(std::make_unique<ReefWorld>());
  EXPECT_EQ(bundled.w->heroFish(), coral_reef::HERO_FISH);
  Ride<ReefWorld> missing(std::make_unique<ReefWorld>("/models/no-such-fish.glb"));
  EXPECT_EQ(missing.w->heroFish(), 0);
  drive(*missing.w, 0, 3, renderAt(0.5));  // runs on without them
  EXPECT_GT(missing.w->dist, 0);
}

TEST(CoralReef, DropsBringASharkAndLongWaitsOneAnyway) {
  Ride<ReefWorld> r(std::make_unique<ReefWorld>());
  // The shark sent at 3 s restarts the wait, so the next one is due at about 53 s and has come by
  // 56 s.
  r.sections.add(3, SectionKind::Drop);
  drive(*r.w, 0, 4, renderAt(0.5));
  EXPECT_EQ(r.w->sharks, 1);
  drive(*r.w, 4, 52, renderAt(0.5));  // 50 s without a shark
  EXPECT_EQ(r.w->sharks, 2);
  // Added while the world is already running. By 61 s the bait ball has had one second to gather
  // past 0.5.
  r.sections.add(60, SectionKind::Shift);
  drive(*r.w, 56, 5, renderAt(0.5));
  EXPECT_GT(r.w->bait, 0.5);  // a non-drop section change gathers a bait ball
}

TEST(CoralReef, TheWhaleAndTheDolphinsComeOnTheirCuesOrAfterLongWaits) {
  Ride<ReefWorld> r(std::make_unique<ReefWorld>());
  drive(*r.w, 0, 3.8, renderAt(0.5));
  EXPECT_EQ(r.w->whale.count(), 0);
  drive(*r.w, 3.8, 0.4, renderAt(0.5));
  EXPECT_EQ(r.w->whale.count(), 1);  // the first whale comes early
  EXPECT_EQ(r.w->dolphins.count(), 0);
  drive(*r.w, 4.2, 8, renderAt(0.5));
  EXPECT_EQ(r.w->dolphins.count(), 1);  // and the first dolphins after 12 s
  // A second reef, read at 2.5 s, well before the first waits of about 4 s and 12 s run out.
  // Whatever has come by then was sent by a cue.
  Ride<ReefWorld> cued(std::make_unique<ReefWorld>());
  cued.sections.add(1, SectionKind::Breakdown);  // a breakdown sends the whale
  cued.sections.add(2, SectionKind::Shift);      // a bait ball calls the dolphins
  drive(*cued.w, 0, 2.5, renderAt(0.5));
  EXPECT_EQ(cued.w->whale.count(), 1);
  EXPECT_EQ(cued.w->dolphins.count(), 1);
  EXPECT_GT(cued.w->bait, 0.4);
}

TEST(CoralReef, ThePlanktonBloomLightsTheVents) {
  Ride<ReefWorld> r(std::make_unique<ReefWorld>());
  drive(*r.w, 0, 4, renderAt(0.5));
  // Taken before either drop, as the level that the bloom must exceed.
  const double quiet = r.w->ventLight;
  EXPECT_NEAR(quiet, coral_reef::ventGlow(0, 0), 0.3);
  r.sections.add(5, SectionKind::Drop);  // the shark
  r.sections.add(9, SectionKind::Drop);  // the bloom
  drive(*r.w, 4, 5.5, renderAt(0.5));
  EXPECT_GT(r.w->ventLight, quiet + 0.5);
  // Still one shark after two drops: the second went to the other set-piece, the bloom, and did
  // not send another.
  EXPECT_EQ(r.w->sharks, 1);
}

// ---- Star Voyage: the streaks ----

TEST(StarVoyage, StreaksStreamPastAndStretchWithTheSpeed) {
  Ride<SpaceFlightWorld> r(std::make_unique<SpaceFlightWorld>());
  r.sections.add(8, SectionKind::Drop);  // warp
  // Run once while cruising and once in warp, because the limits on place and length have to hold
  // at both speeds.
  const auto check = [&] {
    EXPECT_NEAR(r.w->streakLen, star_voyage::streakLength(r.w->speed, r.w->warp, r.w->surge), 1e-9);
    const auto& p = *r.w->streaks().geometry->attribute("position");
    for (int i = 0; i < star_voyage::STREAKS; ++i) {
      // Each streak is a line of two vertices, the head at 2 * i and the tail right after it,
      // farther from the camera by the streak's length.
      const gfx::Vec3 head = p.vec3(2 * i), tail = p.vec3(2 * i + 1);
      ASSERT_LE(head.z, 8.0f) << i;
      ASSERT_GT(head.z, -330.0f) << i;
      EXPECT_NEAR(head.z - tail.z, r.w->streakLen, 1e-3) << i;
      // The clear space is an ellipse around height 2.4. Height is divided by 0.75, so a streak
      // keeps 3.9 units away sideways but only about 2.9 straight above or below.
      EXPECT_GE(std::hypot(head.x, (head.y - 2.4) / 0.75), 3.9) << i;  // clear of the camera
    }
  };
  drive(*r.w, 0, 6, renderAt(0.7));
  check();
  const double cruising = r.w->streakLen;
  // The drop falls at 8 s and the check at 8.5 s, so warp is still building when the length is
  // compared with cruising.
  drive(*r.w, 6, 2.5, renderAt(0.7));
  check();
  EXPECT_GT(r.w->warp, 0.5);
  EXPECT_GT(r.w->streakLen, cruising + 4);  // warp stretches them into lines
  EXPECT_NEAR(star_voyage::streakLength(40, 0, 0), 2.25, 1e-9);
  EXPECT_NEAR(star_voyage::streakLength(0, 1, 1), 9.25, 1e-9);
}

// ---- Snow Pass: the voice-lit pine tops ----

TEST(SnowPass, TheFirstSixteenPinesCarryTheirVoicesLights) {
  Ride<SnowPassWorld> r(std::make_unique<SnowPassWorld>());
  // Only voice 4 is loud, so the top of pine 4 must outgrow its neighbour's. A light wired to the
  // wrong voice would fail that comparison.
  const auto loudFour = [](double t) {
    auto f = quietFrame(t);
    f.voices[4].amp = 0.9;
    return f;
  };
  drive(*r.w, 0, 3, renderAt(0.5), loudFour);
  for (int i = 0; i < snow_pass::LIT_PINES; ++i) {
    const auto& pines = r.w->litPines();
    const auto& top = r.w->pineTop(i);
    // The lights are placed separately from the trees, so each must follow its pine in depth and
    // sit at least at the top of that pine's scaled height.
    EXPECT_NEAR(top.position.z, pines.z(i), 1e-4) << i;
    EXPECT_LE(std::abs(pines.x(i)), 34) << i;  // near the road, where they are seen
    EXPECT_GE(top.position.y, snow_pass::PINE_TOP * pines.scale(i)) << i;
    EXPECT_GE(top.scale.x, 1.2 - 1e-6) << i;
  }
  EXPECT_GT(r.w->pineTop(4).scale.x, r.w->pineTop(5).scale.x + 0.8);
  // 1.2 is the resting size, the same floor the loop checks. With 0.6 and 1.2 on top the light
  // reaches 3.
  EXPECT_NEAR(snow_pass::pineLightSize(0.5, 1), 1.2 + 0.6 + 1.2, 1e-9);
}

// ---- Abyss: the whale and the submarine ----

TEST(Abyss, TheWhaleAndTheSubmarineComeOnTheirCuesOrAfterLongWaits) {
  Ride<OceanWorld> r(std::make_unique<OceanWorld>());
  // Reading at 29.8 s and again at 30.2 s pins the whale's first wait to 30 s without depending on
  // the exact frame. The submarine has come by 40.2 s.
  drive(*r.w, 0, 29.8, renderAt(0.5));
  EXPECT_EQ(r.w->whale.count(), 0);
  drive(*r.w, 29.8, 0.4, renderAt(0.5));
  EXPECT_EQ(r.w->whale.count(), 1);
  EXPECT_EQ(r.w->submarine.count(), 0);
  drive(*r.w, 30.2, 10, renderAt(0.5));
  EXPECT_EQ(r.w->submarine.count(), 1);
  // In the second world both creatures have come by 4 s, long before their waits are over, so only
  // the breakdown and the shift can have sent them.
  Ride<OceanWorld> cued(std::make_unique<OceanWorld>());
  cued.sections.add(2, SectionKind::Breakdown);
  cued.sections.add(3, SectionKind::Shift);
  drive(*cued.w, 0, 4, renderAt(0.5));
  EXPECT_EQ(cued.w->whale.count(), 1);
  EXPECT_EQ(cued.w->submarine.count(), 1);
}

// ---- Moonlit Lake: rings on the water ----

TEST(MoonlitLake, EveryVoiceOnsetRingsTheWater) {
  Ride<LakeWorld> r(std::make_unique<LakeWorld>());
  const auto onsets = [](double t) {
    auto f = quietFrame(t);
    // Rounding to a frame number keeps the onset on one frame even when t carries a rounding
    // error. Every 30th frame makes four onsets in two seconds.
    const int frame = static_cast<int>(std::lround(t * 60));
    if (frame % 30 == 0) {
      f.voices[3].onset = true;
      f.voices[3].amp = 0.5;
    }
    return f;
  };
  drive(*r.w, 0, 2, renderAt(0.5), onsets);
  EXPECT_EQ(r.w->ripplesStarted, 4);
  EXPECT_NEAR(moonlit_lake::rippleLife(0.5), 2.2, 1e-9);
  // 0.18 + 0.5 gives a swell of 0.68.
  EXPECT_NEAR(moonlit_lake::swell(0.5, 0.2, 1), 0.18 + 0.5 * 1.0, 1e-9);
}

// ---- The smaller rules ----

TEST(OwnSkyRules, SmallFormulas) {
  // Star Voyage: the lift-off ease and the cruise.
  EXPECT_EQ(star_voyage::liftoff(0), 0);
  EXPECT_EQ(star_voyage::liftoff(4), 1);
  // 60 is also the figure the table gives Star Voyage at full intensity.
  EXPECT_NEAR(star_voyage::cruiseSpeed(1, 1, 0, 0, 0, 0), 60, 1e-9);
  EXPECT_NEAR(star_voyage::cruiseSpeed(1, 0, 0, 1, 0, 0), 48, 1e-9);
  // Dune Sea: the landing.
  EXPECT_NEAR(dune_sea::altitude(0), 144, 1e-9);
  EXPECT_NEAR(dune_sea::altitude(10), 14, 1e-9);
  // Snow Pass: no bend at the camera, full bend far ahead.
  EXPECT_NEAR(snow_pass::roadOffset(15, 12), 0, 1e-9);
  // The offset grows with the square of the distance from z = 12: 140 units ahead gives the full
  // 15. Beyond 230 units it stops growing, so z = -1000, 1012 units ahead, gives about 40.5.
  EXPECT_NEAR(snow_pass::roadOffset(15, 12 - 140), 15, 1e-9);
  EXPECT_NEAR(snow_pass::roadOffset(15, -1000), 15 * (230 / 140.0) * (230 / 140.0), 1e-9);
  // Starship: the console's wall side.
  EXPECT_EQ(starship::consoleSide(0.3, 0), 1);
  // The sign of the first argument decides and outranks the index. When it is 0 the index takes
  // over: 1 goes to the positive side, 2 to the negative.
  EXPECT_EQ(starship::consoleSide(-0.3, 1), -1);
  EXPECT_EQ(starship::consoleSide(0, 1), 1);
  EXPECT_EQ(starship::consoleSide(0, 2), -1);
  // Inner Voyage: the wall squeezes with the beat.
  EXPECT_NEAR(inner_voyage::squeeze(1, 1, 1, 1), 0.87, 1e-9);
  // Cosmic Eye: the first eye, the pupil and the blink.
  EXPECT_NEAR(cosmic_eye::eyeZ(0), -170, 1e-9);
  EXPECT_NEAR(cosmic_eye::eyeZ(170), -430, 1e-9);
  // With every input at full the pupil is held at exactly 1.
  EXPECT_EQ(cosmic_eye::dilation(1, 1, 1, 1, 1, 1, 1), 1);
  EXPECT_EQ(cosmic_eye::lidClosure(-1), 0);
  // The lid is shut halfway through the blink. A negative time, before any blink has begun, leaves
  // the eye open.
  EXPECT_NEAR(cosmic_eye::lidClosure(cosmic_eye::BLINK_SEC / 2), 1, 1e-9);
  // Canyon Drive: the first arch.
  EXPECT_NEAR(canyon_drive::archZ(0), -210, 1e-9);
  // Caribbean Shore: the foam runs with the bass.
  EXPECT_NEAR(caribbean_shore::foamSpeed(1), 3.3, 1e-9);
}

// The samples sit close to the edges of the rooms: 196 is still hangar and 200 is corridor again.
// Between any two rooms there is corridor, and the ship also begins and ends with it.
TEST(Starship, TheShipsSectionsComeInTheirOrder) {
  using starship::Section;
  const struct {
    double shipZ;
    Section want;
  } cases[] = {
      {0, Section::Corridor},      {90, Section::Corridor},  {106, Section::Hangar},
      {150, Section::Hangar},      {196, Section::Hangar},   {200, Section::Corridor},
      {276, Section::Reactor},     {300, Section::Corridor}, {336, Section::Observation},
      {406, Section::Observation}, {420, Section::Corridor}, {539, Section::Corridor},
  };
  for (const auto& c : cases) EXPECT_EQ(starship::sectionAt(c.shipZ), c.want) << c.shipZ;
}

TEST(Starship, DockedShuttlesFireWithTheirSidesVoicesAndKick) {
  // The thrust is the strongest flash among the voices panned to that side, or the kick if it is
  // stronger. On the left a kick of 0.5 loses to the voice at 0.9; on the right 0.8 beats 0.3. A
  // centred kick counts for both sides, unlike a centred voice.
  std::array<double, 16> flash{}, pan{};
  flash[2] = 0.9, pan[2] = -0.6;  // a left voice
  flash[5] = 0.3, pan[5] = 0.5;   // a weaker right voice
  flash[7] = 1.0, pan[7] = 0;     // a centred voice lights neither side
  const struct {
    const char* name;
    double kickHit, kickPan;
    double left, right;
  } cases[] = {
      {"voices only", 0, 0, 0.9, 0.3},
      {"kick on the right", 0.8, 0.7, 0.9, 0.8},
      {"kick on the left, weaker than the voice", 0.5, -0.7, 0.9, 0.3},
      {"centred kick on both", 1.0, 0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(starship::shuttleThrust(flash, pan, c.kickHit, c.kickPan, -1), c.left, 1e-9)
        << c.name;
    EXPECT_NEAR(starship::shuttleThrust(flash, pan, c.kickHit, c.kickPan, 1), c.right, 1e-9)
        << c.name;
  }
  // With silent voices and no kick the thrust is exactly 0, so the engines are off.
  EXPECT_EQ(starship::shuttleThrust({}, {}, 0, 0, 1), 0);
}

TEST(CanyonDrive, TheSourcesDriveTheRoadsOwnPieces) {
  // The answer to silence is the baseline. These three fields must be 0 in it, while others may
  // have a resting value, which is why the rows below compare with rest and not with 0.
  const auto rest = canyon_drive::sourceDrive(0, 0, 0, 0, 0);
  EXPECT_EQ(rest.cameraLift, 0);
  EXPECT_EQ(rest.hoodooFlash, 0);
  EXPECT_EQ(rest.hoodooAmp, 0);
  const struct {
    const char* name;
    double kick, bass, air, pump, flare;
    // A pointer to member lets each row name the one field it is about, so a single loop can check
    // them all.
    double canyon_drive::SourceDrive::*field;
  } cases[] = {
      {"kick lifts the camera", 1, 0, 0, 0, 0, &canyon_drive::SourceDrive::cameraLift},
      {"kick flares the reflectors", 1, 0, 0, 0, 0, &canyon_drive::SourceDrive::reflectors},
      {"kick flashes the hoodoos", 1, 0, 0, 0, 0, &canyon_drive::SourceDrive::hoodooFlash},
      {"hats twinkle the stars", 0, 0, 1, 0, 0, &canyon_drive::SourceDrive::stars},
      {"bass warms the rock", 0, 0.5, 0, 0, 0, &canyon_drive::SourceDrive::rockGlow},
      {"bass raises the hoodoos", 0, 0.5, 0, 0, 0, &canyon_drive::SourceDrive::hoodooAmp},
      {"the beat lifts the camera", 0, 0, 0, 1, 0, &canyon_drive::SourceDrive::cameraLift},
      {"downbeats flash the headlamps", 0, 0, 0, 0, 1, &canyon_drive::SourceDrive::headlamps},
  };
  for (const auto& c : cases) {
    const auto d = canyon_drive::sourceDrive(c.kick, c.bass, c.air, c.pump, c.flare);
    EXPECT_GT(d.*c.field, rest.*c.field) << c.name;
  }
  // The bass glow is capped, so a huge bass does not burn out the rock.
  EXPECT_EQ(canyon_drive::sourceDrive(0, 5, 0, 0, 0).rockGlow,
            canyon_drive::sourceDrive(0, 0.6, 0, 0, 0).rockGlow);
}

TEST(DuneSea, TheOasisComesRoundEarlyThenEvery560) {
  EXPECT_NEAR(dune_sea::oasisZ(0), -300, 1e-9);
  // The oasis comes nearer unit for unit with the distance travelled: after 100 units, -300 has
  // become -200. One full OASIS_EVERY later it stands at the same place again.
  EXPECT_NEAR(dune_sea::oasisZ(100), -200, 1e-9);
  EXPECT_NEAR(dune_sea::oasisZ(100 + dune_sea::OASIS_EVERY), -200, 1e-9);
  // Wherever the drive is, the oasis stays within one period that ends at z = 30. Past that point
  // it starts again at the far end.
  for (double d = 0; d < 2000; d += 7) {
    EXPECT_LE(dune_sea::oasisZ(d), 30);
    EXPECT_GE(dune_sea::oasisZ(d), 30 - dune_sea::OASIS_EVERY);
  }
}

// The using-declaration makes piece public here, so the test can look at each monument without
// opening up DesertWorld itself.
struct DuneProbe : DesertWorld {
  using DesertWorld::piece;
};

TEST(DuneSea, EveryMonumentIsItsOwnShape) {
  Ride<DuneProbe> r(std::make_unique<DuneProbe>());
  // Each monument by its vertices and where they stand (rounded), so two monuments of the
  // same make would count once.
  std::set<std::pair<size_t, long>> shapes;
  for (int i = 0; i < VOICE_PIECES; ++i) {
    size_t vertices = 0;
    double placed = 0;
    r.w->piece(i).traverse([&](gfx::Object3D& o) {
      // The traversal also meets groups and other nodes without geometry, and the cast skips them.
      if (auto* m = dynamic_cast<gfx::Mesh*>(&o)) {
        const gfx::BufferAttribute& pos = *m->geometry->attribute("position");
        for (int v = 0; v < m->geometry->vertexCount(); ++v) {
          // Only the mesh's own position is added. Rotation, scale and the offsets of its parents
          // do not enter, so this sum is a fingerprint and not a place in the world.
          const gfx::Vec3 p = pos.vec3(v) + m->position;
          placed += std::abs(p.x) + std::abs(p.y) + std::abs(p.z);
        }
        vertices += static_cast<size_t>(m->geometry->vertexCount());
      }
    });
    shapes.insert({vertices, std::lround(placed)});
  }
  // The set drops equal pairs, so it reaches this size only if no two monuments share both vertex
  // count and sum.
  EXPECT_EQ(shapes.size(), static_cast<size_t>(VOICE_PIECES));
}

TEST(HeightGrid, ARolledSurfaceKeepsItsVerticesOnTheSurface) {
  gfx::Scene scene;
  kit::HeightGrid grid(scene, 40, 40, 8, 10, gfx::Material::standard(gfx::Color{1, 1, 1}), -10);
  // The surface depends on x and z in different ways, so a grid that swapped its axes would not
  // match it.
  const auto shape = [](double x, double z) { return std::sin(0.3 * x) + 2 * std::cos(0.17 * z); };
  const struct {
    double scroll;
    bool reheights;
  } steps[] = {{0, true},    {1, false},   {3.9, false},  {4, true},
               {4.5, false}, {13.2, true}, {13.9, false}, {100.1, true}};
  // Ten rows over 40 units make a row 4 units deep. Heights are worked out anew only when the
  // scroll enters another multiple of 4: 3.9 keeps them, 4 does not, 13.2 has passed 12 and 13.9
  // adds nothing new.
  for (const auto& s : steps) {
    EXPECT_EQ(grid.roll(shape, s.scroll), s.reheights) << s.scroll;
    const gfx::BufferAttribute& pos = *grid.mesh().geometry->attribute("position");
    for (int i = 0; i < grid.vertexCount(); i += 7) {
      const gfx::Vec3 p = pos.vec3(i);
      const double worldZ = p.z + grid.mesh().position.z;
      // Between two refreshes the mesh slides along with the scroll, so worldZ - scroll stays the
      // same for each vertex and its old height is still right. Every seventh vertex is sampled.
      EXPECT_NEAR(p.y, shape(p.x, worldZ - s.scroll), 1e-4) << s.scroll << " vertex " << i;
    }
  }
}

TEST(EarthOrbit, ThePlanetIsPaintedAtItsStatedSize) {
  std::vector<uint8_t> surface, cities;
  earth_orbit::paintPlanet(surface, cities);
  ASSERT_EQ(surface.size(), static_cast<size_t>(2048) * 1024 * 4);
  ASSERT_EQ(cities.size(), surface.size());
  // The rows run from the south pole up (a texture's first row is its bottom): the big northern
  // continent at latitude 0.3 from the north lies in row 717, green; the same row mirrored to the
  // south is ocean, blue.
  const uint8_t* north = &surface[(717 * 2048 + 1352) * 4];
  // Latitude 0.3 from the north is 0.7 from the bottom, and 0.7 * 1024 gives row 717; the mirrored
  // 0.3 * 1024 gives row 307. Byte 1 is green and byte 2 is blue.
  const uint8_t* south = &surface[(307 * 2048 + 1352) * 4];
  EXPECT_GT(north[1], north[2]);
  EXPECT_GT(south[2], south[1]);
  // Polar caps are white; city lights only on land.
  const uint8_t* pole = &surface[(5 * 2048 + 1000) * 4];
  EXPECT_GT(pole[0], 200);
  EXPECT_GT(pole[2], 200);
  size_t lights = 0, lightsAtSea = 0;
  for (int y = 0; y < 1024; y += 4) {
    for (int x = 0; x < 2048; x += 4) {
      const size_t at = (static_cast<size_t>(y) * 2048 + x) * 4;
      if (cities[at] == 0) continue;
      ++lights;
      // The test point is the pixel's centre. isLand counts latitude from the north while rows run
      // from the south, hence the 1 - .
      lightsAtSea += !earth_orbit::isLand((x + 0.5) / 2048, 1 - (y + 0.5) / 1024);
    }
  }
  // Without this floor a map with no lights at all would pass the check for lights at sea.
  EXPECT_GT(lights, 50u);
  EXPECT_EQ(lightsAtSea, 0u);
  EXPECT_EQ(earth_orbit::paintClouds().size(), static_cast<size_t>(1024) * 512 * 4);
}

TEST(EarthOrbit, LandFacesTheCameraFromTheStart) {
  // The face the camera looks down on: a band of longitude either side of the facing one, from
  // the mid latitudes toward the limb. A good share of it is land, not open ocean.
  for (const double spin : {0.0, 0.3}) {
    // The band may cross the map's seam, so each longitude is wrapped into 0 to 1 by taking off
    // its floor. The inner loop's step also counts the samples, and over 30 percent of them must
    // be land at either spin.
    const double u0 = earth_orbit::facingLongitude(spin);
    int land = 0, all = 0;
    for (double du = -0.12; du <= 0.12; du += 0.01)
      for (double v = 0.22; v <= 0.5; v += 0.01, ++all)
        land += earth_orbit::isLand(u0 + du - std::floor(u0 + du), v);
    EXPECT_GT(land, all * 0.3) << spin;
  }
  // A spin of -FACE_SPIN cancels the built-in turn and leaves the facing longitude at 0.25.
  EXPECT_NEAR(earth_orbit::facingLongitude(-earth_orbit::FACE_SPIN), 0.25, 1e-9);
}

}  // namespace
}  // namespace velqa::worlds

// The journeys under the atmosphere rig, on the CPU: for every one of them the travel speed,
// the drops alternating between their two set-pieces, the passer-by and the voice pieces
// wrapping to their voice's side; then each world's own rules (Storm Front's instrument
// lightning and its gates, Volcano Isle's eruptions, the thump, the spores, the wheat, the
// water, the fairies).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "engine/visual/groove_arrangement.h"
#include "engine/visual/synthetic_music.h"
#include "tests/worlds/world_test_support.h"
#include "worlds/alpine_pass/alpine_pass.h"
#include "worlds/elderwood/elderwood.h"
#include "worlds/golden_fields/golden_fields.h"
#include "worlds/lost_valley/lost_valley.h"
#include "worlds/magical_forest/magical_forest.h"
#include "worlds/painted_canyon/painted_canyon.h"
#include "worlds/river_run/river_run.h"
#include "worlds/storm_front/storm_front.h"
#include "worlds/verdant/verdant.h"
#include "worlds/volcano_isle/volcano_isle.h"

namespace velqa::worlds {
namespace {

using analysis::SectionKind;
using kit::DropSetPieces;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;
using velqa::testing::ScriptedSections;

using Journey = velqa::testing::JourneyRide;
// Takes the factory's address as a constant, so a table row can name a world by its type alone and
// still store a plain function pointer.
template <typename W>
constexpr auto make = velqa::testing::makeJourney<W>;

// Each row runs through all the Roster tests below, so a new journey gets the whole shared suite
// by adding a row here. The figures are expectations written out by hand, not read from the
// worlds, so a deliberate change to a world's speeds, passer-by or waiting time has to be made
// here as well.
const struct RosterCase {
  const char* name;
  std::unique_ptr<kit::JourneyWorld> (*make)();
  double speedAt0, speedAt1;  // units a second at intensity 0 and 1
  double passerSec;           // how long the passer-by takes
  double overdueFirst;        // a drop comes anyway after this long (0: only on drops)
} ROSTER[] = {
    {"Verdant", make<JungleWorld>, 7, 27, 5, 0},
    {"LostValley", make<DinosWorld>, 5, 19, 3, 0},
    {"MagicalForest", make<MagicForestWorld>, 5, 19, 6, 0},
    {"VolcanoIsle", make<VolcanoWorld>, 4, 15, 8, 0},
    {"StormFront", make<StormWorld>, 7, 25, 9, 0},
    {"RiverRun", make<RiverWorld>, 8, 28, 10, 0},
    {"GoldenFields", make<FieldsWorld>, 6, 20, 9, 0},
    {"Elderwood", make<ElderwoodWorld>, 4.5, 16.5, 7, 40},
    {"PaintedCanyon", make<PaintedCanyonWorld>, 10, 34, 10, 38},
    {"AlpinePass", make<AlpineWorld>, 9, 31, 12, 45},
};

class Roster : public ::testing::TestWithParam<RosterCase> {};

TEST_P(Roster, TravelsAtItsSpeed) {
  const RosterCase& c = GetParam();
  EXPECT_NEAR(velqa::testing::firstSecond(c.make, 0), c.speedAt0, 1e-6);
  EXPECT_NEAR(velqa::testing::firstSecond(c.make, 1), c.speedAt1, 1e-6);
}

TEST_P(Roster, DropsAlternateAndAPasserByCrossesOnSectionChanges) {
  const RosterCase& c = GetParam();
  Journey j(c.make);
  // The changes are spaced so that a slow passer-by swallows one. With 12 s a crossing, the drop
  // at 5 keeps it busy until 17, the drop at 12 starts nothing, and the shift at 20 starts the
  // second. With 5 s all three changes start one, hence at least two below.
  j.world.add(5, SectionKind::Drop);
  j.world.add(12, SectionKind::Drop);
  j.world.add(20, SectionKind::Shift);
  std::vector<DropSetPieces::Piece> fired;
  int passers = 0;
  double crossing = 0;
  // The extra passerSec + 2 lets a crossing begun at 20 s finish. The longest run is 34 s, for
  // AlpinePass, and each run ends before its world's overdueFirst, so no unprompted drop joins the
  // two scripted ones.
  drive(*j.w, 0, 20 + c.passerSec + 2, renderAt(0.6), quietFrame, [&](double) {
    // The list grows on every frame that reports a piece, so the size of two below also proves
    // that fired is set for a single frame per drop.
    if (j.w->fired != DropSetPieces::Piece::None) fired.push_back(j.w->fired);
    passers += j.w->passerStarted;
    // Adds one 60 fps frame for each frame spent crossing. Divided by the number of starts, this
    // gives the mean length of a crossing, and the 0.05 s tolerance is three frames.
    crossing += j.w->passer.crossing() ? 1.0 / 60 : 0;
  });
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], DropSetPieces::Piece::A);
  EXPECT_EQ(fired[1], DropSetPieces::Piece::B);
  // Every section change (the drops too) starts a crossing unless one is under way.
  EXPECT_GE(passers, 2);
  EXPECT_FALSE(j.w->passer.crossing());
  EXPECT_NEAR(crossing / passers, c.passerSec, 0.05);
}

// `velqa render` plays the groove with a song's arrangement; the worlds' own section trackers
// hear its drops, so a 30 s render shows both set-pieces and the passer-by.
TEST_P(Roster, AThirtySecondRenderShowsBothDropsAndThePasserBy) {
  const RosterCase& c = GetParam();
  // The world is built directly instead of through Journey, so no scripted sections are attached
  // and its own tracker has to find the drops in the music. As no Journey does it here, the test
  // calls buildScene itself.
  std::unique_ptr<kit::JourneyWorld> w = c.make();
  w->buildScene();
  visual::SyntheticMusic groove;
  const auto arranged = [&](double t) {
    analysis::MusicalFrame f = groove.frame(t);
    visual::GrooveArrangement::apply(f);
    return f;
  };
  // -1 means not seen yet, so only the first time of each event is kept. An event that never comes
  // stays at -1 and fails its lower bound below.
  double a = -1, b = -1, passer = -1;
  drive(*w, 0, 30, renderAt(0.6), arranged, [&](double t) {
    if (w->fired == DropSetPieces::Piece::A && a < 0) a = t;
    if (w->fired == DropSetPieces::Piece::B && b < 0) b = t;
    if (w->passerStarted && passer < 0) passer = t;
  });
  const double first = visual::GrooveArrangement::dropTime(0);
  const double second = visual::GrooveArrangement::dropTime(1);
  // A set-piece may not come before its drop, but the tracker has up to a second to recognise it.
  // The passer-by is held to the first drop, since that is already a section change.
  EXPECT_GE(a, first);
  EXPECT_LT(a, first + 1);
  EXPECT_GE(b, second);
  EXPECT_LT(b, second + 1);
  EXPECT_GE(passer, first);
  EXPECT_LT(passer, first + 1);
}

TEST_P(Roster, LongWaitsBringTheDropSetPiecesAnyway) {
  const RosterCase& c = GetParam();
  Journey j(c.make);
  // Worlds that move only on drops get 120 s, well beyond the longest overdue wait in the table,
  // to show that waiting alone brings nothing.
  const double first = c.overdueFirst > 0 ? c.overdueFirst : 120;
  // Stops 0.2 s short of the deadline and then steps 0.2 s past it: for Elderwood the count is 0
  // at 39.8 s and 1 at 40.2 s. The returned time lets the second call carry on where the first
  // ended.
  double t = drive(*j.w, 0, first - 0.2, renderAt(0.5));
  EXPECT_EQ(j.w->drops.count(), 0);
  drive(*j.w, t, 0.4, renderAt(0.5));
  EXPECT_EQ(j.w->drops.count(), c.overdueFirst > 0 ? 1 : 0);
}

TEST_P(Roster, VoicePiecesWrapToTheirVoicesSide) {
  const RosterCase& c = GetParam();
  Journey j(c.make);
  const auto right = [](double t) {
    auto f = quietFrame(t);
    for (auto& v : f.voices) v.pan = 0.8;
    return f;
  };
  // A piece takes its voice's side when it wraps, so the ride must be long enough for all of them
  // to do so. Full intensity gives the highest speed; even VolcanoIsle, the slowest at 15 units a
  // second, covers about 450 units.
  drive(*j.w, 0, 30, renderAt(1), right);
  for (int i = 0; i < VOICE_PIECES; ++i) EXPECT_GT(j.w->pieceX(i), 0) << i;
}

TEST_P(Roster, PiecesGlowWithTheirVoices) {
  EXPECT_GT(velqa::testing::loneVoiceLead(GetParam().make), 0.3);
}

// The row's name becomes part of the test's name. GoogleTest accepts only unique names of letters,
// digits and underscores there, so the names in the table carry no spaces.
INSTANTIATE_TEST_SUITE_P(Journeys, Roster, ::testing::ValuesIn(ROSTER),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Storm Front: the lightning played by the percussion ----

analysis::SourceFrame source(const char* id, double amp, bool onset, double pan = 0) {
  analysis::SourceFrame s;
  s.id = id;
  s.amp = amp;
  s.onset = onset;
  s.pan = pan;
  return s;
}

TEST(StormFront, InstrumentStrikesPassTheirGates) {
  using S = std::vector<analysis::SourceFrame>;
  // Most rows sit just on one side of a single gate with the other inputs well clear, so a failure
  // points to that gate. The rows at the intensity and rain gates use the limit itself and expect
  // no strike: a value has to exceed the gate, not just reach it.
  const struct {
    const char* name;
    std::optional<S> sources;
    double voiceAmp;  // voice 3's onset amp (0: no onset)
    double intensity, rain;
    double downbeatConfidence;  // 0: no downbeat
    size_t strikes;
  } cases[] = {
      {"kick", S{source("kick", 0.2, true)}, 0, 0.5, 0.5, 0, 1},
      {"kick at the intensity gate", S{source("kick", 0.2, true)}, 0, 0.28, 0.9, 0, 0},
      {"kick at the rain gate", S{source("kick", 0.2, true)}, 0, 0.9, 0.3, 0, 0},
      {"kick too soft", S{source("kick", 0.16, true)}, 0, 0.5, 0.5, 0, 0},
      {"hats strike softer", S{source("hats", 0.13, true)}, 0, 0.5, 0.5, 0, 1},
      {"snare as soft does not", S{source("snare", 0.13, true)}, 0, 0.5, 0.5, 0, 0},
      {"drums and bass", S{source("drums", 0.3, true), source("bass", 0.3, true)}, 0, 0.5, 0.5, 0,
       2},
      {"vocals are not percussion", S{source("vocals", 0.9, true)}, 0, 0.5, 0.5, 0, 0},
      {"no onset", S{source("kick", 0.9, false)}, 0, 0.5, 0.5, 0, 0},
      {"sources silence the voices", S{source("kick", 0.9, false)}, 0.9, 0.5, 0.5, 0, 0},
      {"a voice without sources", std::nullopt, 0.23, 0.5, 0.5, 0, 1},
      {"a soft voice", std::nullopt, 0.22, 0.5, 0.5, 0, 0},
      {"a voice at the rain gate", std::nullopt, 0.9, 0.5, 0.3, 0, 0},
      {"a downbeat whatever the rain", std::nullopt, 0, 0.31, 0, 0.5, 1},
      {"an unsure downbeat", std::nullopt, 0, 0.9, 0.9, 0.4, 0},
      {"a downbeat in a quiet passage", std::nullopt, 0, 0.3, 0.9, 0.9, 0},
      {"a kick on the downbeat", S{source("kick", 0.5, true)}, 0, 0.5, 0.5, 0.9, 2},
  };
  for (const auto& c : cases) {
    // A fresh instance for each row, because a strike puts its source to rest and would silence
    // the same source in the next row.
    storm_front::InstrumentLightning lightning;
    WorldRandom rnd(3);
    auto f = quietFrame(1);
    // An empty optional lets the voices play the lightning. A list that is present takes over from
    // them even when nothing in it has an onset, which the row with a voice at 0.9 and no strike
    // shows.
    f.sources = c.sources;
    if (c.voiceAmp > 0) {
      f.voices[3].onset = true;
      f.voices[3].amp = c.voiceAmp;
    }
    if (c.downbeatConfidence > 0) {
      f.beat = analysis::BeatGridState{};
      f.beat->onDownbeat = true;
      f.beat->confidence = c.downbeatConfidence;
    }
    // Downbeat strikes add to those of the sources: a kick on a sure downbeat gives two.
    EXPECT_EQ(lightning.update(f, c.intensity, c.rain, 1, rnd).size(), c.strikes) << c.name;
  }
}

TEST(StormFront, EachSourceRestsAfterItStrikes) {
  const struct {
    const char* id;  // "" for voice 2 without sources
    // Onsets fall inside and outside the rest. For the kick, 1.0 comes too early, 1.5 strikes and
    // 2.0 is only 0.5 s after that, which makes two. A refused onset must not restart the rest, or
    // 1.5 would be refused as well.
    std::vector<double> onsets;
    int strikes;
  } cases[] = {
      {"kick", {0, 1.0, 1.5, 2.0}, 2},  // rests 1.4 s
      {"hats", {0, 0.4, 0.6, 1.0}, 2},  // rests 0.5 s
      {"snare", {0, 1.3, 1.45}, 2},
      {"", {0, 2.0, 2.5, 4.0, 4.95}, 3},  // a voice rests 2.4 s
  };
  for (const auto& c : cases) {
    // One instance serves the whole row, since the rest is remembered from one update to the next.
    storm_front::InstrumentLightning lightning;
    WorldRandom rnd(5);
    int strikes = 0;
    for (double t : c.onsets) {
      auto f = quietFrame(t);
      if (*c.id) {
        f.sources = std::vector{source(c.id, 0.5, true)};
      } else {
        f.voices[2].onset = true;
        f.voices[2].amp = 0.6;
      }
      strikes += static_cast<int>(lightning.update(f, 0.6, 0.6, t, rnd).size());
    }
    EXPECT_EQ(strikes, c.strikes) << c.id;
  }
}

TEST(StormFront, StrikesStandAtTheirSourcesPlaceInTheStereoField) {
  storm_front::InstrumentLightning lightning;
  WorldRandom rnd(9);
  auto f = quietFrame(1);
  f.sources = std::vector{source("snare", 0.5, true, -0.64)};
  const auto& s = lightning.update(f, 0.6, 0.6, 1, rnd);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_DOUBLE_EQ(s[0].x, spreadPan(-0.64, storm_front::sourceSlot("snare")) * 55);
  // The depth varies with the random draw, so only its range is checked, while x follows exactly
  // from the pan and the source's slot.
  EXPECT_LE(s[0].z, -60);
  EXPECT_GE(s[0].z, -130);
  // Slots stand in for voice numbers in spreadPan, so they must stay within 0 to 15. The id "x"
  // checks that an unknown source gets a valid slot too.
  for (const char* id : {"kick", "snare", "hats", "drums", "bass", "x"}) {
    EXPECT_GE(storm_front::sourceSlot(id), 0);
    EXPECT_LT(storm_front::sourceSlot(id), 16);
  }
}

TEST(StormFront, ADropStrikesThreeBoltsAndDrawsTheFunnelsInWhateverTheWeather) {
  Journey j(make<StormWorld>);
  auto& storm = static_cast<StormWorld&>(*j.w);
  j.world.add(3, SectionKind::Drop);
  const auto panned = [](double t) {
    auto f = quietFrame(t);
    f.voices[5].pan = 0.5;
    return f;
  };
  // Intensity 0 keeps the instrument lightning shut, so the strikes counted can come only from the
  // drop. The count is read at 2.9 s and again at 3.1 s, either side of the drop at 3.
  double t = drive(storm, 0, 2.9, renderAt(0), panned);
  EXPECT_EQ(storm.strikes, 0);
  t = drive(storm, t, 0.2, renderAt(0), panned);
  EXPECT_EQ(storm.strikes, 3);
  drive(storm, t, 12, renderAt(0), panned);
  EXPECT_GT(storm.closeIn, 0.5);
  WorldRandom rnd(1);
  auto f = panned(0);
  // Calls the drop's bolts directly to check their places: the second stands at voice 5's pan and
  // the third at voice 10's, which is centred here.
  const auto bolts = storm_front::dropStrikes(f, rnd);
  EXPECT_DOUBLE_EQ(bolts[1].x, spreadPan(0.5, 5) * 55);
  EXPECT_DOUBLE_EQ(bolts[2].x, spreadPan(0, 10) * 55);
}

// ---- Volcano Isle ----

TEST(VolcanoIsle, EruptionsComeOnCuesOrAfterALongQuiet) {
  using volcano_isle::Eruptions;
  {
    Eruptions e;
    // 1314 frames make 21.9 s without a cue, and the 12 frames after them reach 22.1 s, so the
    // deadline is crossed between the two counts.
    for (int i = 0; i < 60 * 21.9; ++i) e.update(false, 0, 0, 1.0 / 60, 0.5);
    EXPECT_EQ(e.count, 0);
    for (int i = 0; i < 12; ++i) e.update(false, 0, 0, 1.0 / 60, 0.5);
    EXPECT_EQ(e.count, 1);  // the first after 22 s
    EXPECT_NEAR(e.magnitude, 0.55, 1e-9);
  }
  const struct {
    double sectionMagnitude, magnitude;
  } cues[] = {{0, 0.85}, {0.2, 1.075}, {0.4, 1.3}, {0.9, 1.3}};
  // The rows fit 0.85 + 1.125 x the section's magnitude, held at 1.3: 0.2 gives 0.85 + 0.225 =
  // 1.075, 0.4 just reaches 1.3 and 0.9 stays there.
  for (const auto& c : cues) {
    Eruptions e;
    EXPECT_TRUE(e.update(true, c.sectionMagnitude, 0, 1.0 / 60, 0));
    EXPECT_NEAR(e.magnitude, c.magnitude, 1e-9) << c.sectionMagnitude;
  }
  Eruptions held;
  // Two seconds of a steady hit let the envelope settle, at 0.25 x 0.8 = 0.2.
  for (int i = 0; i < 120; ++i) held.update(false, 0, 0.8, 1.0 / 60, 0);
  EXPECT_NEAR(held.envelope, 0.2, 1e-9);  // a kick holds 0.25 x its hit
  const struct {
    double draw;
    uint32_t colour;
  } lava[] = {{0, 0xFF7A28}, {0.49, 0xFF7A28}, {0.5, 0xC8341A}, {0.84, 0xC8341A}, {0.86, 0xFFD890}};
  // The draws straddle the borders between the colours: 0.5 already belongs to the second, and the
  // third begins somewhere between 0.84 and 0.86.
  for (const auto& c : lava) EXPECT_EQ(volcano_isle::lavaColour(c.draw), c.colour) << c.draw;
  EXPECT_NEAR(volcano_isle::approachAt(0), 0, 1e-12);
  EXPECT_NEAR(volcano_isle::approachAt(42.5), 1, 1e-12);
}

TEST(VolcanoIsle, OddDropsEruptAndEvenDropsSplitTheGround) {
  Journey j(make<VolcanoWorld>);
  auto& v = static_cast<VolcanoWorld&>(*j.w);
  // Read at 2.1, 6.1 and 10.1 s, just after each drop, the eruption count goes 1, 1, 2. The run
  // ends well before the 22 s after which an eruption would come uncued.
  for (double t : {2.0, 6.0, 10.0}) j.world.add(t, SectionKind::Drop);
  double t = drive(v, 0, 2.1, renderAt(0.5));
  EXPECT_EQ(v.eruptions.count, 1);
  EXPECT_GT(v.ruptureFront, 100);
  t = drive(v, t, 4, renderAt(0.5));
  EXPECT_EQ(v.eruptions.count, 1);
  EXPECT_LT(v.ruptureFront, 20);  // the rupture runs toward the camera
  drive(v, t, 4, renderAt(0.5));
  EXPECT_EQ(v.eruptions.count, 2);
}

TEST(VolcanoIsle, EachVoiceOnsetSpoutsAFountain) {
  Journey j(make<VolcanoWorld>);
  auto& v = static_cast<VolcanoWorld&>(*j.w);
  const auto hits = [](double t) {
    auto f = quietFrame(t);
    // True for one frame around every second second, so each voice has onsets near 2 and 4 s. If
    // the soft voice 9 counted as well, there would be four fountains instead of two.
    const bool on = std::fmod(t, 2.0) < 1.0 / 60;
    f.voices[1].onset = f.voices[9].onset = on;
    f.voices[1].amp = 0.5;
    f.voices[9].amp = 0.02;  // too soft to spout
    return f;
  };
  drive(v, 0, 5, renderAt(0.5), hits);
  EXPECT_EQ(v.fountains, 2);
}

// ---- The other worlds' own rules ----

TEST(LostValley, LowHitsAndKicksThumpTheGround) {
  const struct {
    double lowHit, kickHit;
    bool thumps;
  } cases[] = {{0.81, 0, true}, {0.8, 0, false}, {0, 0.51, true}, {0, 0.5, false}};
  for (const auto& c : cases) {
    lost_valley::Thump th;
    th.update(c.lowHit, c.kickHit, 1.0 / 60);
    // The limit of 0.9 leaves room for one frame of decay, which takes a full thump to exp(-(1/60)
    // / 0.18), about 0.91.
    EXPECT_EQ(th.value > 0.9, c.thumps) << c.lowHit << " " << c.kickHit;
  }
  lost_valley::Thump th;
  // A step of zero length sets the thump without any decay, so the next step of 0.18 s, its time
  // constant, leaves exactly 1/e.
  th.update(1, 0, 0);
  th.update(0, 0, 0.18);
  EXPECT_NEAR(th.value, std::exp(-1), 1e-9);
}

TEST(MagicalForest, SporesRiseWithTheMusicTheBoostAndTheKick) {
  const struct {
    double intensity, boost, kick, rise;
  } cases[] = {{0, 0, 0, 0.25}, {1, 0, 0, 1.05}, {0, 1, 0, 3.65}, {0, 0, 1, 2.25}};
  // Each row after the first raises one input alone and so pins its share: 0.8 for intensity, 3.4
  // for the boost and 2 for the kick, on top of 0.25 at rest.
  for (const auto& c : cases)
    EXPECT_NEAR(magical_forest::sporeRise(c.intensity, c.boost, c.kick), c.rise, 1e-9);
  Journey j(make<MagicForestWorld>);
  auto& m = static_cast<MagicForestWorld&>(*j.w);
  j.world.add(1, SectionKind::Drop);
  drive(m, 0, 1.1, renderAt(0));
  EXPECT_GT(m.sporeBoost, 0.9);  // the bloom surge brings the spore boost
}

TEST(GoldenFields, WheatLeansInTravellingWavesAndTheGust) {
  using golden_fields::wheatLean;
  EXPECT_NEAR(wheatLean(0, 0, 0, 0, 0, 0, 1), 0.34, 1e-12);
  EXPECT_NEAR(wheatLean(0, 0, 0, 0, 0, 2, 0), 0, 1e-12);
  // The 50 units travelled take 0.6 x 50 = 30 off the depth of -10, so the phase is 0.42 - 4 + 2.2
  // + 0.1 = -1.28. In the last check -4 - 0.6 x 10 is again -10, hence the same lean.
  const double a = wheatLean(3, -10, 50, 1, 0.5, 1.5, 0);
  EXPECT_NEAR(a, 0.24 * std::sin(0.42 + 0.1 * (-10 - 30) + 2.2 + 0.1), 1e-12);
  // The wave pattern travels with the distance: 0.6 x the way we have come.
  EXPECT_NEAR(wheatLean(0, -10, 0, 0, 0, 1, 0), wheatLean(0, -4, 10, 0, 0, 1, 0), 1e-12);
}

TEST(RiverRun, ChurnAndTheWater) {
  const struct {
    double density, intensity, storm, bass, downbeat, churn;
  } cases[] = {{0, 0, 0, 0, 0, 0}, {0.5, 0.4, 0, 0, 0, 0.55}, {1, 1, 1, 1, 1, 1}};
  for (const auto& c : cases)
    EXPECT_NEAR(river_run::churnOf(c.density, c.intensity, c.storm, c.bass, c.downbeat), c.churn,
                1e-12);
  // Rougher water runs higher.
  double calm = 0, rough = 0;
  // Sums absolute heights over 50 points, because crests and troughs would cancel in a plain sum.
  // Only the last argument, the roughness, differs between the two.
  for (int k = 0; k < 50; ++k) {
    calm += std::abs(river_run::waterHeight(k * 0.3, -k, 10, 1, 0));
    rough += std::abs(river_run::waterHeight(k * 0.3, -k, 10, 1, 1));
  }
  EXPECT_GT(rough, calm * 3);
  Journey j(make<RiverWorld>);
  auto& river = static_cast<RiverWorld&>(*j.w);
  j.world.add(1, SectionKind::Drop);
  drive(river, 0, 1.05, renderAt(0));
  // 8 is the river's speed at intensity 0, as in the roster, so it must have more than doubled
  // 0.05 s after the drop.
  EXPECT_GT(river.speed, 8 * 2);  // the plunge speeds us up
  const auto spray = [](double t) {
    auto f = quietFrame(t);
    f.voices[6].onset = std::fmod(t, 2.0) < 1.0 / 60;
    f.voices[6].amp = 0.3;
    return f;
  };
  drive(river, 2, 3, renderAt(0), spray);
  EXPECT_EQ(river.sprays, 2);
}

TEST(Elderwood, FairiesPickTheBestOfFiveAndRetargetEveryFewSeconds) {
  std::array<double, 16> flash{};
  flash[7] = 0.9;
  flash[2] = 0.5;
  const struct {
    std::array<int, 5> picks;
    int best;
  } cases[] = {
      {{0, 1, 2, 3, 4}, 2}, {{7, 2, 0, 0, 0}, 7}, {{9, 8, 3, 7, 2}, 7}, {{1, 1, 1, 1, 1}, 1}};
  // Only voices 7 and 2 are lit, and the highest flash among the picks wins wherever it stands in
  // the list. When all picks are the same dark voice, that voice is still returned.
  for (const auto& c : cases) EXPECT_EQ(elderwood::bestPick(flash, c.picks), c.best);
  elderwood::FairyGuide guide;
  WorldRandom rnd(2);
  std::vector<double> at;
  // With gaps of at most about 7 s, 40 s has room for retargets at 0, 7, 14, 21, 28 and 35 even at
  // the slowest pace, hence more than five.
  for (int i = 0; i < 60 * 40; ++i) {
    if (guide.update(i / 60.0, flash, rnd)) at.push_back(i / 60.0);
  }
  ASSERT_GT(at.size(), 5u);
  for (size_t k = 1; k < at.size(); ++k) {
    EXPECT_GE(at[k] - at[k - 1], 3 - 1e-9);
    // A retarget can only happen on a frame, so a gap may overrun its 7 s by up to one frame.
    EXPECT_LE(at[k] - at[k - 1], 7 + 1.0 / 60);
  }
}

TEST(CurvingRoads, StartStraightAndBendAhead) {
  for (const kit::RoadCurve& c : {painted_canyon::CURVE, alpine_pass::CURVE}) {
    EXPECT_DOUBLE_EQ(c.turnAt(0), 0);
    EXPECT_DOUBLE_EQ(c.bend(0.5, 0), 0);
    // The sideways shift grows with the square of the distance ahead: at 100 units and a turn of
    // 0.5 it is 0.5 x 10000 x 0.0014 = 7 units. At the camera it is zero whatever the turn.
    EXPECT_NEAR(c.bend(0.5, -100), 0.5 * 10000 * 0.0014, 1e-12);
  }
  EXPECT_NEAR(painted_canyon::CURVE.turnAt(100), 0.8 * std::sin(0.85) * std::sin(0.36 + 0.9),
              1e-12);
  EXPECT_NEAR(alpine_pass::CURVE.turnAt(100), 0.85 * std::sin(0.8) * std::sin(0.35 + 1.1), 1e-12);
}

TEST(AlpinePass, TheSnowploughComesDownTheRoadOnTheSecondDrop) {
  Journey j(make<AlpineWorld>);
  auto& a = static_cast<AlpineWorld&>(*j.w);
  j.world.add(2, SectionKind::Drop);
  j.world.add(6, SectionKind::Drop);
  double t = drive(a, 0, 6.1, renderAt(0));
  // At 6.1 s the plough is still far off, although the first drop was 4.1 s ago. Two seconds later
  // it has come nearer than 250 units, so it is the second drop that sends it.
  EXPECT_LT(a.ploughZ, -250);
  drive(a, t, 2, renderAt(0));
  EXPECT_GT(a.ploughZ, -250);
  EXPECT_LT(a.ploughZ, 10);
}

}  // namespace
}  // namespace velqa::worlds

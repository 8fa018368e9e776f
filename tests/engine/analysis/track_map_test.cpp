// Track maps: validation reasons in check order, writing and re-reading, and the lookups.
#include "engine/analysis/track_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velqa::analysis {
namespace {

// A valid map of 10 s with beats every 0.5 s and a downbeat every 2 s, as JSON text.
const char* VALID =
    R"({"v":1,"durationSec":10,"source":"test","grid":{"bpm":120,"class":"tight",)"
    R"("beats":[0,0.5,1,1.5,2,2.5,3,3.5,4],"downbeats":[0,2,4]},)"
    R"("sections":[{"t":2,"kind":"drop"},{"t":6}],"energy":{"rateHz":1,"v":[0,50,100]}})";

// Each row feeds one JSON text to the validator and names the exact reason it must give, so
// rewording a reason breaks this table. Several rows sit on a limit: with a duration of 3 s the
// last allowed beat time is 3 + 1 = 4, so 4 passes and 4.01 fails. A downbeat may miss its beat by
// a little: 0.9985 is 1.5 ms from beat 1 and passes, while 1.003 is 3 ms off and fails.
TEST(TrackMapValidation, ReasonsInCheckOrder) {
  const struct {
    const char* name;
    const char* json;
    const char* reason;  // empty: valid
  } cases[] = {
      {"valid", VALID, ""},
      {"minimal", R"({"v":1,"durationSec":3})", ""},
      {"array", "[1,2]", "not an object"},
      {"unparsable text", "{\"v\":1,", "not an object"},
      {"version 2", R"({"v":2,"durationSec":3})", "unknown map version 2"},
      {"version as text", R"({"v":"1","durationSec":3})", "unknown map version \"1\""},
      {"version missing", R"({"durationSec":3})", "unknown map version missing"},
      {"duration 0", R"({"v":1,"durationSec":0})", "bad durationSec"},
      {"duration text", R"({"v":1,"durationSec":"3"})", "bad durationSec"},
      {"grid a list", R"({"v":1,"durationSec":3,"grid":[]})", "grid not an object"},
      {"bpm negative", R"({"v":1,"durationSec":3,"grid":{"bpm":-1,"class":"tight","beats":[0,1]}})",
       "grid.bpm invalid"},
      {"class unknown",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"wobbly","beats":[0,1]}})",
       "grid.class invalid"},
      {"one beat", R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0]}})",
       "grid.beats missing/short"},
      {"beats missing", R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"loose"}})",
       "grid.beats missing/short"},
      {"beat text", R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,"1"]}})",
       "grid.beats has non-finite entries"},
      {"beat null", R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,null]}})",
       "grid.beats has non-finite entries"},
      {"beats equal",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,1,1]}})",
       "grid.beats not strictly increasing"},
      {"beat negative",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[-0.1,1]}})",
       "grid.beats out of range"},
      {"beat after end + 1",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,4.01]}})",
       "grid.beats out of range"},
      {"beat at end + 1",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"rubato","beats":[0,4]}})", ""},
      {"downbeats not a list",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,1],"downbeats":1}})",
       "grid.downbeats invalid"},
      {"downbeats decreasing",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,1],)"
       R"("downbeats":[1,0]}})",
       "grid.downbeats invalid"},
      {"downbeat out of range",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,1],)"
       R"("downbeats":[0,5]}})",
       "grid.downbeats out of range"},
      {"downbeat 3 ms from a beat",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,1],)"
       R"("downbeats":[1.003]}})",
       "grid.downbeats not a subset of beats"},
      {"downbeat 1.5 ms before a beat",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0,1],)"
       R"("downbeats":[0.9985]}})",
       ""},
      {"downbeat before the first beat",
       R"({"v":1,"durationSec":3,"grid":{"bpm":60,"class":"tight","beats":[0.5,1],)"
       R"("downbeats":[0.1]}})",
       "grid.downbeats not a subset of beats"},
      {"sections an object", R"({"v":1,"durationSec":3,"sections":{}})", "sections not an array"},
      {"section without t", R"({"v":1,"durationSec":3,"sections":[{"kind":"drop"}]})",
       "section.t invalid"},
      {"section a number", R"({"v":1,"durationSec":3,"sections":[2]})", "section.t invalid"},
      {"sections equal", R"({"v":1,"durationSec":3,"sections":[{"t":1},{"t":1}]})",
       "sections not increasing"},
      {"energy rate 0", R"({"v":1,"durationSec":3,"energy":{"rateHz":0,"v":[1]}})",
       "energy.rateHz invalid"},
      {"energy a list", R"({"v":1,"durationSec":3,"energy":[1]})", "energy.rateHz invalid"},
      {"energy above 100", R"({"v":1,"durationSec":3,"energy":{"rateHz":1,"v":[101]}})",
       "energy.v invalid"},
      {"energy empty", R"({"v":1,"durationSec":3,"energy":{"rateHz":1,"v":[]}})",
       "energy.v invalid"},
      // Checks run in order: the grid's fault is reported before the sections'.
      {"first fault wins", R"({"v":1,"durationSec":3,"grid":{"bpm":0},"sections":{}})",
       "grid.bpm invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row goes in as raw text, so parsing is under test too: broken JSON comes back as a
    // reason, the same one that a JSON array gets.
    const TrackMapResult r = validateTrackMap(c.json);
    // c.reason is a char pointer and an empty literal is not a null pointer, so it is wrapped in
    // std::string to test its content. Success and an empty reason must go together.
    EXPECT_EQ(r.ok(), std::string(c.reason).empty());
    EXPECT_EQ(r.reason, c.reason);
  }
}

// The written text passes through the full validator again, so the writer has to meet every rule
// of the format and not merely produce JSON that parses.
TEST(TrackMapValidation, WrittenMapReadsBackTheSame) {
  const TrackMapResult r = validateTrackMap(VALID);
  // The assertion stops the test here on a failure, because the lines below dereference r.map and
  // the optional blocks inside it.
  ASSERT_TRUE(r.ok()) << r.reason;
  const TrackMapResult again = validateTrackMap(trackMapToJson(*r.map));
  ASSERT_TRUE(again.ok()) << again.reason;
  EXPECT_EQ(again.map->grid->beats, r.map->grid->beats);
  EXPECT_EQ(*again.map->grid->downbeats, *r.map->grid->downbeats);
  EXPECT_EQ(again.map->grid->gridClass, "tight");
  // Asserted rather than expected, since at(0) and at(1) below would throw on a shorter list.
  ASSERT_EQ(again.map->sections->size(), 2u);
  EXPECT_EQ(again.map->sections->at(0).kind, "drop");
  // The second section of VALID has no kind. It must come back as absent, not as an empty string.
  EXPECT_FALSE(again.map->sections->at(1).kind.has_value());
  EXPECT_EQ(again.map->energy->v, (std::vector<double>{0, 50, 100}));
  EXPECT_EQ(again.map->source, "test");
  // A record with a non-finite value is refused rather than written as a number.
  TrackMap bad = *r.map;
  // The NaN goes into a copy through the TrackMap overload of the validator, because JSON has no
  // way to spell it. The reason also fixes an order of checks: a NaN compares false with
  // everything, yet it has to be reported as non-finite and not as a break in the increasing
  // order.
  bad.grid->beats[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validateTrackMap(bad).reason, "grid.beats has non-finite entries");
}

// For a map of 200 s, a track 1.5 s longer or exactly 2 s shorter still matches, while one 3 s
// longer does not. The limit therefore includes 2 s and lies below 3 s.
TEST(TrackMapLookups, DurationTolerance) {
  TrackMap m;
  m.durationSec = 200;
  EXPECT_FALSE(mapMatchesDuration(m, 203));
  EXPECT_TRUE(mapMatchesDuration(m, 201.5));
  EXPECT_TRUE(mapMatchesDuration(m, 198));
}

// The three lookups share one convention. The index is that of the last entry at or before t, the
// next value is the first entry strictly after t, and the phase is the share of that interval
// already passed. For t = 3 the entry is 2 at index 2, the next is 4, and the phase is (3 - 2) /
// (4 - 2) = 0.5.
TEST(TrackMapLookups, IndexPhaseAndNext) {
  const std::vector<double> times = {1, 2, 2, 4};
  const struct {
    double t;
    // -1 means that t lies before the first entry.
    long index;
    // Strictly after t: at t = 1 the next value is 2, not the entry at 1 itself.
    std::optional<double> next;
    std::optional<double> phase;  // none where phaseAt has none
  } cases[] = {
      {0.5, -1, 1, std::nullopt},  // before the first
      {1, 0, 2, 0},
      {1.5, 0, 2, 0.5},
      {2, 2, 4, 0},  // the zero-length interval is skipped: index 2 holds [2, 4)
      {3, 2, 4, 0.5},
      {4, 3, std::nullopt, std::nullopt},  // at the last
      {9, 3, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(indexAtOrBefore(times, c.t), c.index);
    EXPECT_EQ(nextAfter(times, c.t), c.next);
    const auto p = phaseAt(times, c.t);
    // Presence has to agree before *c.phase is read below: once p has a value, this assertion
    // guarantees that the row has one too.
    ASSERT_EQ(p.has_value(), c.phase.has_value());
    if (p) {
      EXPECT_DOUBLE_EQ(p->phase, *c.phase);
    }
  }
  EXPECT_EQ(indexAtOrBefore({}, 1), -1);
  // Index 1 is the last entry at or before 0 and nothing follows it, so there is no interval to
  // measure and no division by its zero length.
  EXPECT_FALSE(phaseAt(std::vector<double>{0, 0}, 0));  // a zero-length interval only
}

TEST(TrackMapLookups, SectionsAndEnergy) {
  // The map is copied out of the temporary result, so m outlives this statement.
  const TrackMap m = *validateTrackMap(VALID).map;
  EXPECT_FALSE(sectionAt(m, 1.9));
  const auto s = sectionAt(m, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 0);
  EXPECT_EQ(s->section.kind, "drop");
  // nextIn counts from the time asked about, not from the start of the section: the next section
  // begins at 6, and 6 - 3 = 3.
  EXPECT_DOUBLE_EQ(*s->nextIn, 3);
  const auto last = sectionAt(m, 7);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->index, 1);
  EXPECT_FALSE(last->nextIn);

  // Energy takes the nearest sample without interpolating. At 1 Hz, 0.49 still reads sample 0
  // (interpolation would give 24.5) and 0.5 rounds up to sample 1. Times outside the curve are
  // held at its ends, so -5 reads the first sample and 60 the last.
  const struct {
    double t, value;
  } energy[] = {{-5, 0}, {0, 0}, {0.49, 0}, {0.5, 50}, {1.2, 50}, {2, 100}, {60, 100}};
  for (const auto& e : energy) EXPECT_EQ(energyAt(m, e.t), e.value) << e.t;
  // A map without a curve gives no value rather than 0, which is itself a valid reading.
  EXPECT_FALSE(energyAt(TrackMap{}, 1));
  EXPECT_FALSE(sectionAt(TrackMap{}, 1));
}

}  // namespace
}  // namespace velqa::analysis

// The map maker: refusals, silence, the lattice on a steady groove, the fallback when the
// evidence covers only the end, and the grid derivation's edge cases on hand-made records.
#include "engine/analysis/map_maker.h"
#include "engine/analysis/track_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "signal_gen.h"
#include "tests/support/beat_scoring.h"

namespace velqa::analysis {
namespace {

TEST(MapMaker, RefusesShortAudioAndBadRates) {
  const struct {
    const char* name;
    double seconds;
    double rate;
  } cases[] = {
      {"4.9 s", 4.9, 48000},
      {"rate 0", 6, 0},
      {"rate NaN", 6, std::numeric_limits<double>::quiet_NaN()},
      {"rate negative", 6, -48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> samples(static_cast<size_t>(c.seconds * 48000), 0.0f);
    EXPECT_FALSE(buildTrackMap(samples, samples, c.rate));
  }
}

TEST(MapMaker, SilenceHasNoGridAndAFlatEnergyCurve) {
  const std::vector<float> samples(8 * 48000, 0.0f);
  std::vector<double> progress;
  BuildTrackMapOptions o;
  o.onProgress = [&](double f) { progress.push_back(f); };
  const auto map = buildTrackMap(samples, samples, 48000, o);
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->grid);
  EXPECT_FALSE(map->sections);
  ASSERT_TRUE(map->energy);
  EXPECT_EQ(map->energy->v, std::vector<double>(8, 0));
  EXPECT_EQ(map->source, MAP_SOURCE);
  EXPECT_DOUBLE_EQ(map->durationSec, 8);
  ASSERT_GE(progress.size(), 8u);
  EXPECT_EQ(progress.back(), 1);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(MapMaker, SteadyGrooveGivesAnEvenLatticeFromTheStart) {
  tools::GrooveOptions go;
  go.tempo.bpm = 118;
  go.seconds = 40;
  const tools::Generated g = tools::makeGroove(go);
  const auto map = buildTrackMap(g.signal.l, g.signal.r, g.signal.sampleRate);
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->grid);
  const TrackMapGrid& grid = *map->grid;
  EXPECT_NEAR(grid.bpm, 118, 0.5);
  EXPECT_TRUE(grid.gridClass == "tight" || grid.gridClass == "steady") << grid.gridClass;
  // Evenly spaced (to the rounding of 3 decimals) from the first lattice point after 0 s,
  // including the stretch before the live grid locked, to the end.
  const double period =
      (grid.beats.back() - grid.beats.front()) / static_cast<double>(grid.beats.size() - 1);
  for (size_t i = 1; i < grid.beats.size(); ++i) {
    EXPECT_NEAR(grid.beats[i] - grid.beats[i - 1], period, 0.0011) << i;
  }
  EXPECT_LT(grid.beats.front(), period);
  EXPECT_GT(grid.beats.back(), map->durationSec - period);
  bench::ScoreWindow all;
  all.from = 0;
  EXPECT_GE(bench::beatFMeasure(g.truth.beats, grid.beats, all), 0.97);
  ASSERT_TRUE(grid.downbeats);
  EXPECT_GE(bench::beatFMeasure(g.truth.downbeats, *grid.downbeats, all), 0.9);
  EXPECT_TRUE(validateTrackMap(*map).ok());
}

TEST(MapMaker, EvidenceOnlyAtTheEndFallsBackToTheLiveBeats) {
  tools::GrooveOptions go;
  go.tempo.bpm = 120;
  go.seconds = 40;
  go.silence = std::make_pair(0.0, 32.0);
  const tools::Generated g = tools::makeGroove(go);
  const auto map = buildTrackMap(g.signal.l, g.signal.r, g.signal.sampleRate);
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->grid);
  const TrackMapGrid& grid = *map->grid;
  EXPECT_TRUE(grid.gridClass == "loose" || grid.gridClass == "rubato") << grid.gridClass;
  // Back-filled from the first confident beat toward the start.
  EXPECT_LT(grid.beats.front(), 1);
  bench::ScoreWindow end;
  end.from = 34;
  EXPECT_GE(bench::beatFMeasure(g.truth.beats, grid.beats, end), 0.9);
}

// Records of a steady beat every `period` s over `seconds`, confident from `lock` on.
MapRecords steadyRecords(double period, double seconds, double lock) {
  MapRecords r;
  r.durationSec = seconds;
  r.lockTime = lock;
  for (double t = 0.3; t < seconds; t += period) r.beats.push_back({t, t >= lock ? 0.8 : 0.1});
  for (int s = 0; s < static_cast<int>(seconds); ++s) {
    r.confPerSecond.push_back({static_cast<double>(s), s >= lock ? 0.8 : 0.1});
    if (s >= lock) r.tempo.push_back(60 / period);
  }
  return r;
}

TEST(MapMakerGrid, DerivationEdgeCases) {
  const struct {
    const char* name;
    void (*change)(MapRecords&);
    bool grid;
    const char* gridClass;  // empty: not checked
    int downbeats;          // -1: none
  } cases[] = {
      {"steady records give a tight lattice", [](MapRecords&) {}, true, "tight", -1},
      {"no lock", [](MapRecords& r) { r.lockTime = -1; }, false, "", -1},
      {"four tempo samples", [](MapRecords& r) { r.tempo.resize(4); }, false, "", -1},
      {"downbeats on slot 0",
       [](MapRecords& r) {
         for (size_t i = 20; i < 40; i += 4) r.downbeats.push_back({r.beats[i].t, 0.9});
       },
       true, "tight", 15},
      {"an exact 50/50 tie gives no downbeats",
       [](MapRecords& r) {
         for (size_t i = 20; i < 36; i += 4) r.downbeats.push_back({r.beats[i].t, 0.9});
         for (size_t i = 21; i < 37; i += 4) r.downbeats.push_back({r.beats[i].t, 0.9});
       },
       true, "tight", -1},
      {"confident only in the last 20 %: the fallback",
       [](MapRecords& r) {
         r.lockTime = 24;
         for (auto& b : r.beats) b.conf = b.t >= 24 ? 0.8 : 0.1;
         for (auto& c : r.confPerSecond) c.conf = c.t >= 24 ? 0.8 : 0.1;
       },
       true, "loose", -1},
      {"too few confident beats for any grid",
       [](MapRecords& r) {
         for (auto& b : r.beats) b.conf = b.t >= 28 ? 0.8 : 0.1;
       },
       false, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapRecords r = steadyRecords(0.5, 30, 2);
    c.change(r);
    const auto grid = deriveGrid(r);
    ASSERT_EQ(grid.has_value(), c.grid);
    if (!grid) continue;
    if (*c.gridClass) {
      EXPECT_EQ(grid->gridClass, c.gridClass);
    }
    EXPECT_EQ(grid->downbeats ? static_cast<int>(grid->downbeats->size()) : -1, c.downbeats);
    EXPECT_NEAR(grid->bpm, 120, 0.01);
    EXPECT_LT(grid->beats.front(), 0.5);  // back to the start in both paths
    TrackMap m;
    m.durationSec = r.durationSec;
    m.grid = grid;
    EXPECT_TRUE(validateTrackMap(m).ok()) << validateTrackMap(m).reason;
  }
}

TEST(MapMakerGrid, FallbackSeamAndDownbeatSnap) {
  // Confident beats only from 24 s, with bar lines 8 ms off the beats.
  MapRecords r = steadyRecords(0.5, 30, 24);
  for (double t = 24.3; t < 30; t += 2) r.downbeats.push_back({t + 0.008, 0.9});
  const auto grid = deriveGrid(r);
  ASSERT_TRUE(grid);
  ASSERT_TRUE(grid->downbeats);
  for (double d : *grid->downbeats) {
    EXPECT_GE(indexAtOrBefore(grid->beats, d), 0);
    EXPECT_DOUBLE_EQ(grid->beats[static_cast<size_t>(indexAtOrBefore(grid->beats, d))], d);
  }
  // The bar step back-fills the bar lines to the start.
  EXPECT_NEAR(grid->downbeats->front(), 0.3, 1e-9);
  EXPECT_EQ(grid->gridClass, "loose");
}

}  // namespace
}  // namespace velqa::analysis

namespace velqa::analysis {
namespace {

// A tempo step that the live grid follows only seconds late: the map has both tempi from the
// start, and played with the map the frames' beats land on the music throughout.
TEST(MapMaker, TempoStepsAreFollowedFromTheMap) {
  const struct { double from, to, at; } cases[] = {{110, 130, 15}, {128, 100, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    tools::GrooveOptions go;
    go.tempo.bpm = c.from;
    go.tempo.stepTo = c.to;
    go.tempo.stepAt = c.at;
    go.seconds = 30;
    const tools::Generated g = tools::makeGroove(go);
    const auto map = buildTrackMap(g.signal.l, g.signal.r, g.signal.sampleRate);
    ASSERT_TRUE(map && map->grid && map->grid->downbeats);
    bench::ScoreWindow w;
    EXPECT_GE(bench::beatFMeasure(g.truth.beats, map->grid->beats, w), 0.97);
    TrackAnalysisOptions live;
    live.detectSources = false;
    TrackAnalysisOptions played = live;
    played.map = map;
    const TrackAnalysis a = analyzeTrack(g.signal.l, g.signal.r, g.signal.sampleRate, live);
    const TrackAnalysis b = analyzeTrack(g.signal.l, g.signal.r, g.signal.sampleRate, played);
    const double fLive = bench::beatFMeasure(g.truth.beats, a.beats, w);
    const double fMap = bench::beatFMeasure(g.truth.beats, b.beats, w);
    EXPECT_GE(fMap, 0.95);
    EXPECT_GE(fMap, fLive);
  }
}

}  // namespace
}  // namespace velqa::analysis

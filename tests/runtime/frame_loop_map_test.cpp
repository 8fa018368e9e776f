// The frame loop's map feed: a playing file's track map drives the beat within a few bass hits
// of its start, the trace shows it, and a seek fires no mapped beat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/analysis/map_maker.h"
#include "engine/visual/engine.h"
#include "map_playback.h"
#include "runtime/frame_loop.h"
#include "runtime/trace.h"
#include "signal_gen.h"

namespace velqa::runtime {
namespace {

TEST(FrameLoopMapFeed, FileMapDrivesSoonAndASeekFiresNoBeat) {
  setEngine(makeBuiltinEngine());
  tools::GrooveOptions go;
  go.tempo.bpm = 120;
  go.seconds = 24;
  const tools::Generated g = tools::makeGroove(go);
  const auto map = analysis::buildTrackMap(g.signal.l, g.signal.r, g.signal.sampleRate);
  ASSERT_TRUE(map && map->grid && map->grid->downbeats);

  MapPlayback play(g.signal, &*map);

  double drivingFrom = -1;
  int frame = 0;
  for (; frame < 8 * 60; ++frame) {
    const double t = frame / 60.0;
    const LoopStep s = play.step(t);
    ASSERT_TRUE(s.frame.map);
    if (s.frame.map->driving && drivingFrom < 0) drivingFrom = t;
    if (frame == 8 * 60 - 1) {
      const auto line = nlohmann::json::parse(traceLine(frame, s));
      EXPECT_EQ(line["map"]["driving"], true);
    }
  }
  // Kicks fall every second: driving within about four of them after the first.
  EXPECT_GT(drivingFrom, 0);
  EXPECT_LE(drivingFrom, 5.1);

  // A seek to 15 s: the analysed audio and the position jump, the clock runs on one frame.
  play.seek(15.0);
  const double t = frame / 60.0;
  LoopStep s = play.step(15.0, t);
  ASSERT_TRUE(s.frame.beat);
  EXPECT_FALSE(s.frame.beat->onBeat);
  EXPECT_FALSE(s.frame.beat->onDownbeat);
  int beats = 0;
  for (int i = 1; i <= 120; ++i) {
    s = play.step(15.0 + i / 60.0, t + i / 60.0);
    beats += s.frame.beat && s.frame.beat->onBeat && s.frame.map && s.frame.map->driving;
  }
  EXPECT_GE(beats, 3);  // the map drives on after the seek: a beat every 0.5 s
}

// A song without drums: its only bass notes are the chord roots, one a bar, and a sustained
// note ripples with weaker onsets between the beats. With its map the follower drives within
// about four bars, keeps driving to the map's last bar line, and every beat it shows lands on
// the song's own beats.
TEST(FrameLoopMapFeed, DrumlessSongDrivesOnItsBassAndBeatsLand) {
  setEngine(makeBuiltinEngine());
  const struct {
    const char* name;
    tools::KeyTruth key;
    double bpm;
  } cases[] = {
      {"G major at 100 BPM", {7, false}, 100},
      {"A minor at 100 BPM", {9, true}, 100},
      {"G major at 120 BPM", {7, false}, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ChordOptions co;
    co.key = c.key;
    co.bpm = c.bpm;
    const tools::Generated g = tools::makeChordProgression(co);
    const auto map = analysis::buildTrackMap(g.signal.l, g.signal.r, g.signal.sampleRate);
    ASSERT_TRUE(map && map->grid && map->grid->downbeats);
    const double lastBar = map->grid->downbeats->back();

    MapPlayback play(g.signal, &*map);
    double drivingFrom = -1;
    int dropouts = 0;
    std::vector<double> shown;
    for (int frame = 0; frame < static_cast<int>(g.signal.seconds() * 60); ++frame) {
      const double t = frame / 60.0;
      const LoopStep s = play.step(t);
      ASSERT_TRUE(s.frame.map);
      const bool driving = s.frame.map->driving;
      if (driving && drivingFrom < 0) drivingFrom = t;
      if (!driving && drivingFrom >= 0 && t < lastBar) ++dropouts;
      if (driving && s.frame.beat && s.frame.beat->onBeat) shown.push_back(t);
    }
    // One bass note a bar: driving by the fifth bar line.
    ASSERT_GT(drivingFrom, 0);
    EXPECT_LE(drivingFrom, g.truth.downbeats.at(4) + 0.1);
    EXPECT_EQ(dropouts, 0);
    // Every shown beat is a true beat, and nearly every true beat while driving is shown.
    size_t expected = 0;
    for (double tb : g.truth.beats) expected += tb > drivingFrom && tb < lastBar;
    size_t landed = 0;
    for (double t : shown) {
      landed += std::any_of(g.truth.beats.begin(), g.truth.beats.end(),
                            [t](double tb) { return std::abs(t - tb) <= 0.07; });
    }
    EXPECT_EQ(landed, shown.size());
    EXPECT_GE(static_cast<double>(shown.size()), 0.95 * static_cast<double>(expected));
  }
}

}  // namespace
}  // namespace velqa::runtime

// The frame loop's map feed: a playing file's track map drives the beat within a few bass hits
// of its start, the trace shows it, and a seek fires no mapped beat.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/analysis/map_maker.h"
#include "engine/visual/engine.h"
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

  analysis::StereoAnalyser stereo;
  stereo.attachSamples(g.signal.sampleRate);
  std::vector<float> pending;
  FrameLoop loop("", {});
  loop.setAnalyser(&stereo, &pending);
  double position = 0;
  loop.setMapFeed([&] {
    MapFeed feed;
    feed.generation = 1;
    feed.map = &*map;
    feed.durationSec = g.signal.seconds();
    feed.positionSec = position;
    feed.playing = true;
    return feed;
  });
  size_t fed = 0;
  const auto playTo = [&](double sec) {
    const size_t until = static_cast<size_t>(std::llround(sec * g.signal.sampleRate));
    for (; fed < until && fed < g.signal.l.size(); ++fed) {
      pending.push_back(g.signal.l[fed]);
      pending.push_back(g.signal.r[fed]);
    }
    position = static_cast<double>(fed) / g.signal.sampleRate;
  };

  double drivingFrom = -1;
  int frame = 0;
  for (; frame < 8 * 60; ++frame) {
    const double t = frame / 60.0;
    playTo(t);
    const LoopStep s = loop.step(t);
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
  fed = static_cast<size_t>(15.0 * g.signal.sampleRate);
  const double t = frame / 60.0;
  playTo(15.0);
  LoopStep s = loop.step(t);
  ASSERT_TRUE(s.frame.beat);
  EXPECT_FALSE(s.frame.beat->onBeat);
  EXPECT_FALSE(s.frame.beat->onDownbeat);
  int beats = 0;
  for (int i = 1; i <= 120; ++i) {
    playTo(15.0 + i / 60.0);
    s = loop.step(t + i / 60.0);
    beats += s.frame.beat && s.frame.beat->onBeat && s.frame.map && s.frame.map->driving;
  }
  EXPECT_GE(beats, 3);  // the map drives on after the seek: a beat every 0.5 s
}

}  // namespace
}  // namespace velqa::runtime

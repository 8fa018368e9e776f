// The map follower (trust, driving, tempo agreement, seeks, crossings on the confirmed clock)
// and the musical analyzer's map feed (freshness and extrapolation).
#include "engine/analysis/map_follower.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/musical_analyzer.h"

namespace velqa::analysis {
namespace {

// 120 BPM for 60 s: a beat every 0.5 s, a downbeat every 2 s, sections at 20 s and 40 s.
TrackMap steadyMap(bool downbeats = true, const char* gridClass = "steady") {
  TrackMap m;
  m.durationSec = 60;
  TrackMapGrid g;
  g.bpm = 120;
  g.gridClass = gridClass;
  for (int k = 0; k <= 120; ++k) g.beats.push_back(k * 0.5);
  if (downbeats) {
    std::vector<double> d;
    for (int k = 0; k <= 30; ++k) d.push_back(k * 2.0);
    g.downbeats = d;
  }
  m.grid = g;
  m.sections = std::vector<TrackMapSection>{{20, "drop"}, {40, std::nullopt}};
  m.energy = TrackMapEnergy{1, std::vector<double>(60, 10)};
  m.energy->v[14] = 90;
  return m;
}

constexpr double DT = 1.0 / 60;

// Plays the follower at 60 frames per second from `from` (a map beat) for `seconds`, with
// clock = position and a bass onset every 30 frames (every map beat), `offsetFrames` late;
// returns the last update.
FollowerUpdate play(MapFollower& f, double from, double seconds, int offsetFrames = 0) {
  FollowerUpdate u;
  const int frames = static_cast<int>(std::lround(seconds / DT));
  for (int i = 0; i < frames; ++i) {
    const double t = from + i * DT;
    const bool onset = (i - offsetFrames) % 30 == 0;
    u = f.update(t, t, onset, 0.6, false, std::nullopt);
  }
  return u;
}

TEST(MapFollower, FourBassHitsStartDriving) {
  MapFollower f;
  ASSERT_TRUE(f.setMap(steadyMap()));
  EXPECT_DOUBLE_EQ(f.trust(), TRUST_START);
  const double expected[] = {0.472, 0.535, 0.591, 0.640};
  for (int hit = 0; hit < 4; ++hit) {
    const double t = 1.0 + 0.5 * hit;
    // A weak-bass onset does not vote, nor do frames without onsets.
    f.update(t - 0.1, t - 0.1, true, 0.2, false, std::nullopt);
    const FollowerUpdate u = f.update(t, t, true, 0.5, false, std::nullopt);
    EXPECT_NEAR(u.reading.trust, expected[hit], 0.0006) << hit;
    EXPECT_EQ(u.reading.driving, hit == 3) << hit;
    EXPECT_EQ(u.beat.has_value(), hit == 3);
  }
}

TEST(MapFollower, OffBeatOnsetsAreMisses) {
  MapFollower f;
  f.setMap(steadyMap());
  // Onsets half a beat off the map lower the trust toward 0.
  const FollowerUpdate u = play(f, 1, 4, 15);
  EXPECT_LT(u.reading.trust, 0.2);
  EXPECT_FALSE(u.reading.driving);
}

// Each map beat takes one bass vote: the onsets around a beat (a note on it, the ripples of a
// sustained note or a figure between the beats) count once, as a hit when any lands on it.
TEST(MapFollower, EachMapBeatTakesOneVote) {
  const double KEEP = 1 - TRUST_ONSET_RATE;
  const struct {
    const char* name;
    std::vector<double> phases;  // where the bass onsets fall within every beat, 0..1
    double trustAfter;           // after the onsets of nine beats from 0.5 s, and a beat more
  } cases[] = {
      {"on the beat", {0}, 1 - 0.6 * std::pow(KEEP, 9)},
      {"on the beat with ripples between", {0, 0.25, 0.5, 0.75}, 1 - 0.6 * std::pow(KEEP, 9)},
      {"two onsets on one beat", {0, 0.1}, 1 - 0.6 * std::pow(KEEP, 9)},
      // The onsets of the ninth beat fall after the last frame with onsets.
      {"half a beat off", {0.5}, 0.4 * std::pow(KEEP, 8)},
      {"a figure after the beat", {0.25, 0.35}, 0.4 * std::pow(KEEP, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFollower f;
    f.setMap(steadyMap());
    for (int i = 0; i < 9 * 30; ++i) {
      const double t = 0.5 + i * DT;
      bool onset = false;
      for (double p : c.phases) {
        onset |= i <= 8 * 30 && i % 30 == static_cast<int>(std::lround(p * 30));
      }
      f.update(t, t, onset, 0.6, false, std::nullopt);
    }
    EXPECT_NEAR(f.trust(), c.trustAfter, 1e-9);
  }
}

TEST(MapFollower, LiveTempoAgreementFoldsOctaves) {
  const struct {
    const char* name;
    double liveBpm;
    double confidence;
    bool liveActive;
    double trustAfter;
  } cases[] = {
      {"same tempo", 120, 0.8, true, 0.4 + 0.6 * TRUST_AGREE_RATE},
      {"half tempo", 60, 0.8, true, 0.4 + 0.6 * TRUST_AGREE_RATE},
      {"double tempo", 240, 0.8, true, 0.4 + 0.6 * TRUST_AGREE_RATE},
      {"quadruple tempo", 480, 0.8, true, 0.4 + 0.6 * TRUST_AGREE_RATE},
      {"11 % faster", 133.2, 0.8, true, 0.4 + 0.6 * TRUST_AGREE_RATE},
      {"13 % slower", 104.4, 0.8, true, 0.4 * (1 - TRUST_GRID_VETO_RATE)},
      {"three halves", 180, 0.8, true, 0.4 * (1 - TRUST_GRID_VETO_RATE)},
      {"coasting grid", 90, 0.8, false, 0.4},
      {"unsure grid", 90, 0.4, true, 0.4},
      {"no tempo", 0, 0.8, true, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFollower f;
    f.setMap(steadyMap());
    BeatGridState live;
    live.bpm = c.liveBpm;
    live.confidence = c.confidence;
    const FollowerUpdate u = f.update(3.1, 3.1, false, 0, c.liveActive, live);
    EXPECT_NEAR(u.reading.trust, c.trustAfter, 1e-12);
  }
}

TEST(MapFollower, LiveGridLaggingBehindAMapTempoChangeDoesNotVeto) {
  // 120 BPM to 20 s, then 150 BPM.
  TrackMap m = steadyMap();
  std::vector<double> beats;
  for (double t = 0; t < 20 - 1e-9; t += 0.5) beats.push_back(t);
  for (double t = 20; t <= 60; t += 0.4) beats.push_back(t);
  m.grid->beats = beats;
  m.grid->downbeats = std::vector<double>{0, 2, 4};
  BeatGridState live;
  live.bpm = 120;
  live.confidence = 0.8;
  const struct {
    double pos;
    double trust;
  } cases[] = {
      {19, 0.4 + 0.6 * TRUST_AGREE_RATE},      // same tempo
      {22, 0.4 + 0.6 * TRUST_AGREE_RATE},      // the old tempo 2 s after the change
      {25, 0.4 * (1 - TRUST_GRID_VETO_RATE)},  // 5 s after: the live grid is wrong now
  };
  for (const auto& c : cases) {
    MapFollower f;
    f.setMap(m);
    EXPECT_NEAR(f.update(c.pos, c.pos, false, 0, true, live).reading.trust, c.trust, 1e-12)
        << c.pos;
  }
}

TEST(MapFollower, DrivingBeatStateComesFromTheMap) {
  const struct {
    const char* gridClass;
    double cap;
  } cases[] = {{"tight", 0.95}, {"steady", 0.9}, {"loose", 0.6}, {"rubato", 0.3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gridClass);
    MapFollower f;
    f.setMap(steadyMap(true, c.gridClass));
    play(f, 0.5, 10.75);
    const FollowerUpdate u = f.update(11.25, 11.25, false, 0, false, std::nullopt);
    ASSERT_TRUE(u.beat);
    EXPECT_TRUE(u.reading.driving);
    EXPECT_DOUBLE_EQ(u.beat->bpm, 120);
    EXPECT_NEAR(u.beat->confidence, c.cap * u.reading.trust, 1e-12);
    EXPECT_DOUBLE_EQ(u.beat->beatPhase, 0.5);
    EXPECT_DOUBLE_EQ(u.beat->barPhase, 1.25 / 2);
    EXPECT_EQ(u.beat->barIndex, 5);
    EXPECT_FALSE(u.beat->onBeat);
    EXPECT_NEAR(*u.reading.nextDownbeatIn, 0.75, 1e-9);
    ASSERT_TRUE(u.reading.nextSection);
    EXPECT_NEAR(u.reading.nextSection->in, 8.75, 1e-9);
    EXPECT_EQ(u.reading.nextSection->kind, "drop");
    EXPECT_EQ(u.reading.energyAhead, 10);
  }
}

TEST(MapFollower, ReadingAheadOfSectionsAndEnergy) {
  MapFollower f;
  f.setMap(steadyMap());
  // 10.2 s: energy 4 s ahead is second 14; the next section is the drop.
  FollowerUpdate u = f.update(10.2, 10.2, false, 0, false, std::nullopt);
  EXPECT_EQ(u.reading.energyAhead, 90);
  // After the drop the next section has no kind.
  u = f.update(30, 30, false, 0, false, std::nullopt);
  ASSERT_TRUE(u.reading.nextSection);
  EXPECT_EQ(u.reading.nextSection->kind, "unknown");
  EXPECT_NEAR(u.reading.nextSection->in, 10, 1e-9);
  u = f.update(45, 45, false, 0, false, std::nullopt);
  EXPECT_FALSE(u.reading.nextSection);
}

TEST(MapFollower, BeatsFireOncePerMapBeatWhileDriving) {
  MapFollower f;
  f.setMap(steadyMap());
  play(f, 0.5, 3);  // drives from here
  int beats = 0, downs = 0;
  for (int i = 0; i < 8 * 60; ++i) {  // 8 s
    const double t = 3.5 + i * DT;
    const FollowerUpdate u = f.update(t, t, false, 0, false, std::nullopt);
    ASSERT_TRUE(u.beat);
    beats += u.beat->onBeat;
    downs += u.beat->onDownbeat;
  }
  EXPECT_EQ(beats, 16);
  EXPECT_EQ(downs, 4);
}

TEST(MapFollower, SeekNeverFiresAMappedBeat) {
  const struct {
    const char* name;
    double jumpTo;
  } cases[] = {{"10 s ahead", 14.0}, {"back to the start", 0.75}, {"onto a downbeat", 20.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFollower f;
    f.setMap(steadyMap());
    play(f, 0.5, 3);
    const double clock = 3.5;
    FollowerUpdate u = f.update(clock - DT, clock - DT, false, 0, false, std::nullopt);
    ASSERT_TRUE(u.reading.driving);
    u = f.update(c.jumpTo, clock, false, 0, false, std::nullopt);
    ASSERT_TRUE(u.beat);
    EXPECT_FALSE(u.beat->onBeat);
    EXPECT_FALSE(u.beat->onDownbeat);
    // Playing on from there fires the next map beat.
    int beats = 0;
    for (int i = 1; i <= 40; ++i) {
      u = f.update(c.jumpTo + i * DT, clock + i * DT, false, 0, false, std::nullopt);
      beats += u.beat && u.beat->onBeat;
    }
    EXPECT_GE(beats, 1);
  }
}

TEST(MapFollower, ExtrapolatedPositionWaitsForTheConfirmedOne) {
  MapFollower f;
  f.setMap(steadyMap());
  play(f, 0.5, 3);
  f.update(3.9, 3.9, false, 0, false, std::nullopt, 3.9);
  // Extrapolated past the beat at 4.0, confirmed before it: no beat yet.
  FollowerUpdate u = f.update(4.05, 3.95, false, 0, false, std::nullopt, 3.95);
  ASSERT_TRUE(u.beat);
  EXPECT_FALSE(u.beat->onBeat);
  EXPECT_GT(u.beat->beatPhase, 0);  // the phase follows the extrapolated position
  u = f.update(4.06, 4.01, false, 0, false, std::nullopt, 4.01);
  EXPECT_TRUE(u.beat->onBeat);
  EXPECT_TRUE(u.beat->onDownbeat);
}

TEST(MapFollower, HysteresisAndDownbeatlessMaps) {
  MapFollower f;
  f.setMap(steadyMap());
  play(f, 0.5, 3);
  ASSERT_TRUE(f.driving());
  // Misses pull the trust down; driving continues until it falls below 0.5.
  bool stoppedAbove = false;
  for (int i = 0; i < 30 && f.driving(); ++i) {
    const double t = 4.25 + 0.5 * i;
    f.update(t, t, true, 0.9, false, std::nullopt);
    if (!f.driving() && f.trust() >= TRUST_EXIT) stoppedAbove = true;
  }
  EXPECT_FALSE(f.driving());
  EXPECT_FALSE(stoppedAbove);
  EXPECT_LT(f.trust(), TRUST_EXIT);

  // Without downbeats a map only reads, however trusted.
  MapFollower g;
  g.setMap(steadyMap(false));
  const FollowerUpdate u = play(g, 0.5, 10);
  EXPECT_GT(u.reading.trust, 0.9);
  EXPECT_FALSE(u.reading.driving);
  EXPECT_FALSE(u.beat);
}

TEST(MapFollower, LoadingChecksTheDuration) {
  const struct {
    double audio;
    bool loaded;
  } cases[] = {{203, false}, {201.5, true}, {198, true}, {197.9, false}};
  for (const auto& c : cases) {
    MapFollower f;
    TrackMap m = steadyMap();
    m.durationSec = 200;
    EXPECT_EQ(f.setMap(m, c.audio), c.loaded) << c.audio;
    EXPECT_EQ(f.active(), c.loaded);
  }
  MapFollower f;
  f.setMap(steadyMap());
  EXPECT_FALSE(f.setMap(std::nullopt));
  EXPECT_FALSE(f.active());
  // No map, or a position before the track: no trust, no beat.
  const FollowerUpdate u = f.update(1, 1, true, 1, false, std::nullopt);
  EXPECT_EQ(u.reading.trust, 0);
  MapFollower h;
  h.setMap(steadyMap());
  EXPECT_EQ(h.update(-1, 1, true, 1, false, std::nullopt).reading.trust, 0);
}

TEST(AnalyzerMapFeed, FreshnessAndExtrapolation) {
  const struct {
    const char* name;
    bool playing;
    bool repeatPosition;  // the same position fed twice: frozen
    double age;
    std::optional<double> nextDownbeatIn;  // none: the map stays dormant
  } cases[] = {
      {"fresh", true, false, 0, 1.0},
      {"extrapolated", true, false, 0.1, 0.9},
      {"extrapolation capped", true, false, 0.25, 0.85},
      {"stale", true, false, 0.31, std::nullopt},
      {"paused", false, false, 0.2, 1.0},
      {"frozen position", true, true, 0.2, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MusicalAnalyzer a;
    ASSERT_TRUE(a.setTrackMap(steadyMap(), 60.5));
    EXPECT_FALSE(a.silentFrame(99).map);  // no position fed yet
    if (c.repeatPosition) {
      a.setPlaybackPosition(5, true);
      a.silentFrame(99.5);
    }
    a.setPlaybackPosition(5, c.playing);
    const MusicalFrame first = a.silentFrame(100);  // stamps the feed
    ASSERT_TRUE(first.map);
    const MusicalFrame f = a.silentFrame(100 + c.age);
    ASSERT_EQ(f.map.has_value(), c.nextDownbeatIn.has_value());
    if (f.map) {
      EXPECT_NEAR(*f.map->nextDownbeatIn, *c.nextDownbeatIn, 1e-9);
    }
  }
  MusicalAnalyzer a;
  EXPECT_FALSE(a.setTrackMap(steadyMap(), 70));
  a.setPlaybackPosition(5);
  EXPECT_FALSE(a.silentFrame(1).map);
}

}  // namespace
}  // namespace velqa::analysis

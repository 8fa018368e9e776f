#include "engine/visual/synthetic_music.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velqa::visual {
namespace {

constexpr double BEAT = 60.0 / 124;

int countVoice(const analysis::MusicalFrame& f, int voice) {
  int n = 0;
  for (const auto& e : f.panEvents) n += e.voice == voice;
  return n;
}

TEST(SyntheticMusic, FirstCallNeverProducesEvents) {
  for (double t : {0.0, BEAT, 4 * BEAT, 100.0}) {
    SyntheticMusic g;
    const auto f = g.frame(t);
    EXPECT_TRUE(f.panEvents.empty()) << t;
    EXPECT_FALSE(f.beat->onBeat);
    EXPECT_FALSE(f.beat->onDownbeat);
    for (const auto& v : f.voices) EXPECT_FALSE(v.onset);
  }
}

TEST(SyntheticMusic, KickOnlyWhenABeatLineIsCrossed) {
  const struct {
    double t0;
    bool kick;
  } cases[] = {
      {BEAT - 1.0 / 120, true},  // the line lies between the two calls
      {BEAT + 0.01, false},
      {0.1, false},
      {3 * BEAT - 0.001, true},
  };
  for (const auto& c : cases) {
    SyntheticMusic g;
    g.frame(c.t0);
    const auto f = g.frame(c.t0 + 1.0 / 60);
    EXPECT_EQ(countVoice(f, 0) == 1, c.kick) << c.t0;
    EXPECT_EQ(f.beat->onBeat, c.kick) << c.t0;
    EXPECT_EQ(f.voices[0].onset, c.kick);
    if (c.kick) {
      EXPECT_DOUBLE_EQ(f.voices[0].onsetStrength, 0.9);
    }
  }
}

TEST(SyntheticMusic, AGapGivesAtMostOneEventPerLine) {
  SyntheticMusic g;
  g.frame(1.0);
  const auto f = g.frame(3.0);  // about 4.1 beats later
  EXPECT_EQ(countVoice(f, 0), 1);
  EXPECT_LE(countVoice(f, 5), 1);
  EXPECT_EQ(countVoice(f, 11), 1);
  EXPECT_EQ(countVoice(f, 7), 1);
  EXPECT_TRUE(f.beat->onDownbeat);
  // The events carry the newest index: beats 2.07 -> 6.2, so the kick is beat 6 (even: no snare).
  EXPECT_EQ(countVoice(f, 5), 0);
  for (const auto& e : f.panEvents) EXPECT_EQ(e.timeSec, 3.0);
}

TEST(SyntheticMusic, SnareFallsOnTwoAndFourAlternatingSides) {
  SyntheticMusic g;
  g.frame(0);
  std::vector<std::pair<long long, double>> snares;  // beat index, pan
  for (int i = 1; i <= 60 * 5; ++i) {
    const double t = i / 60.0;
    const auto f = g.frame(t);
    for (const auto& e : f.panEvents) {
      if (e.voice == 5) snares.emplace_back(static_cast<long long>(std::floor(t / BEAT)), e.pan);
    }
  }
  ASSERT_GE(snares.size(), 4u);
  for (const auto& [beat, pan] : snares) {
    EXPECT_EQ(beat % 2, 1);
    EXPECT_EQ(pan, beat % 4 == 1 ? 0.3 : -0.3);
  }
}

TEST(SyntheticMusic, FrameValuesFollowTheGroove) {
  SyntheticMusic g;
  const auto f = g.frame(0);
  EXPECT_EQ(f.buildArc, 0);
  EXPECT_EQ(f.cal.brightness, 0.5);
  EXPECT_EQ(f.voices.size(), 16u);
  EXPECT_EQ(f.activeVoices, 10);
  EXPECT_EQ(f.key.tonic, 9);
  EXPECT_EQ(f.key.mode, "minor");
  EXPECT_EQ(f.chroma[9], 1);
  EXPECT_EQ(f.chroma[4], 0.7);
  EXPECT_EQ(f.chroma[0], 0.6);
  EXPECT_EQ(f.chroma[1], 0.2);
  EXPECT_NEAR(f.energy, 0.45 + 0.18, 1e-12);  // kick envelope 1 at phase 0
  EXPECT_EQ(f.beat->bpm, 124);
  EXPECT_EQ(f.beat->confidence, 1);
  EXPECT_FALSE(f.detected.has_value());
  EXPECT_FALSE(f.sources.has_value());
  for (const auto& v : f.voices) {
    EXPECT_GE(v.amp, 0);
    EXPECT_LE(v.amp, 1);
    EXPECT_DOUBLE_EQ(v.freq, v.index / 16.0);
  }

  SyntheticMusic h;
  const double t = 6.0;  // a quarter of the 24 s swell: build = 1
  const auto p = h.frame(t);
  const double beats = t * 124 / 60;
  EXPECT_NEAR(p.buildArc, 0.6, 1e-12);
  EXPECT_NEAR(p.cal.brightness, 0.75, 1e-12);
  EXPECT_NEAR(p.cal.onsetDensity, 0.7, 1e-12);
  EXPECT_NEAR(p.beat->beatPhase, beats - std::floor(beats), 1e-12);
  EXPECT_NEAR(p.beat->barPhase, std::fmod(beats / 4, 1), 1e-12);
  EXPECT_EQ(p.beat->barIndex, static_cast<int>(std::floor(beats / 4)));
}

}  // namespace
}  // namespace velqa::visual

/*
 * Checks the neutral values the analysis gives when there is no sound, and the small numeric
 * helpers for clamping and frame timing. A silent frame leaves its optional parts unset instead of
 * zero-filled, so a reader can tell "no data" from a measured zero. Each test builds its own
 * values and depends on no other.
 */
#include "engine/analysis/frame.h"

#include <gtest/gtest.h>

#include "engine/analysis/numeric.h"

namespace velqa::analysis {
namespace {

TEST(MusicalFrame, SilentFrameHasNoVoicesAndNeutralValues) {
  const MusicalFrame f = silentFrame(12.5);
  EXPECT_EQ(f.timeSec, 12.5);
  EXPECT_TRUE(f.voices.empty());
  EXPECT_TRUE(f.panEvents.empty());
  for (double v : {f.energy, f.width, f.bass, f.brightness, f.panSpread, f.dynamics, f.onsetDensity,
                   f.buildArc}) {
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(f.activeVoices, 0);
  EXPECT_DOUBLE_EQ(f.tonality, 1.78);
  for (double c : f.chroma) EXPECT_EQ(c, 0);
  // The silent calibrated values.
  EXPECT_EQ(f.cal.energy, 0);
  EXPECT_EQ(f.cal.dynamics, 0);
  EXPECT_EQ(f.cal.voices, 0);
  // Raw bass, width, brightness, pan spread and onset density are 0 above, yet their calibrated
  // forms rest at 0.5.
  for (double v : {f.cal.panSpread, f.cal.onsetDensity, f.cal.tonality, f.cal.brightness,
                   f.cal.bass, f.cal.width}) {
    EXPECT_EQ(v, 0.5);
  }
  EXPECT_FALSE(f.beat.has_value());
  EXPECT_FALSE(f.detected.has_value());
  EXPECT_FALSE(f.sources.has_value());
  EXPECT_FALSE(f.stems.has_value());
  EXPECT_FALSE(f.map.has_value());
}

TEST(MusicalFrame, SilentFrameKeepsAGivenBeat) {
  BeatGridState b;
  b.bpm = 120;
  b.confidence = 0.4;
  const MusicalFrame f = silentFrame(1, b);
  ASSERT_TRUE(f.beat.has_value());
  EXPECT_EQ(f.beat->bpm, 120);
}

TEST(MusicalFrame, IdleBeatIsAllZero) {
  EXPECT_EQ(IDLE_BEAT.bpm, 0);
  EXPECT_EQ(IDLE_BEAT.confidence, 0);
  EXPECT_FALSE(IDLE_BEAT.onBeat);
  EXPECT_FALSE(IDLE_BEAT.onDownbeat);
  EXPECT_EQ(IDLE_BEAT.barIndex, 0);
}

TEST(AudioFrame, EmptyFrameCarriesOnlyItsTime) {
  const AudioFrame f = emptyAudioFrame(3);
  EXPECT_EQ(f.timeSec, 3);
  EXPECT_FALSE(f.beat || f.onset || f.downbeat);
  EXPECT_EQ(f.bpm, 0);
  EXPECT_EQ(f.energy, 0);
  EXPECT_EQ(f.bands.rms, 0);
  EXPECT_EQ(f.onsets.kick, 0);
  EXPECT_EQ(emptyAudioFrame().timeSec, 0);
}

TEST(StemId, OnlyTheSixStemsAreValid) {
  for (const char* id : STEM_IDS) EXPECT_TRUE(isStemId(id)) << id;
  for (const char* id : {"", "Drums", "kick", "voice"}) EXPECT_FALSE(isStemId(id)) << id;
}

TEST(Numeric, Clamp01AndFrameClock) {
  EXPECT_EQ(clamp01(-1), 0);
  EXPECT_EQ(clamp01(2), 1);
  EXPECT_EQ(clamp01(0.25), 0.25);
  // NaN fails every ordered comparison, so a clamp built on them can let it through, depending on
  // operand order.
  EXPECT_EQ(clamp01(std::nan("")), 0);

  // One clock takes all steps, so their order matters. The first call has no predecessor and gives
  // 1/60; the repeated 5.0 and the jump back to 4.0 give the floor of 1/240; the 0.5 s gap is cut
  // to 0.1.
  const struct {
    double t;
    double dt;
  } steps[] = {{5.0, 1.0 / 60}, {5.0, 1.0 / 240}, {5.5, 0.1}, {5.51, 0.01}, {4.0, 1.0 / 240}};
  FrameClock clock;
  for (const auto& s : steps) EXPECT_NEAR(clock.step(s.t), s.dt, 1e-12) << s.t;
}

}  // namespace
}  // namespace velqa::analysis

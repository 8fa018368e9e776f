// The kit's plain pieces: the light wave, the alternating drop set-pieces with their overdue
// clock, the passer-by, the section flip, the downbeat flare, the voice lanes and the road
// curve.
#include "worlds/kit/pieces.h"

#include <gtest/gtest.h>

#include <cmath>

#include "worlds/three_world.h"

namespace velqa::worlds::kit {
namespace {

TEST(LightWave, WaitsForThePreviousFrontAndFallsOffWithSigma) {
  LightWave wave(170, 12, 280);
  EXPECT_TRUE(wave.trigger(0.9, 0));  // none running
  for (int i = 0; i < 35; ++i) wave.advance(1.0 / 60);
  EXPECT_NEAR(wave.front(), 35 * 170 / 60.0, 1e-9);
  const struct {
    double lowHit, kickHit;
    bool starts;
  } early[] = {{0.9, 0}, {0.8, 0.4}, {0.1, 0.6}};
  for (const auto& c : early)
    EXPECT_FALSE(wave.trigger(c.lowHit, c.kickHit)) << c.lowHit << " " << c.kickHit;
  for (int i = 0; i < 70; ++i) wave.advance(1.0 / 60);  // past 280
  EXPECT_FALSE(wave.trigger(0.85, 0.5));                // both thresholds are strict
  EXPECT_TRUE(wave.trigger(0.1, 0.6));
  EXPECT_EQ(wave.front(), 0);
  EXPECT_DOUBLE_EQ(wave.at(0), 1);
  EXPECT_NEAR(wave.at(-12), std::exp(-0.5), 1e-12);  // one sigma away
  LightWave lowKick(150, 14, 260, 0.55);
  EXPECT_FALSE(lowKick.trigger(0, 0.52));  // a world may ask for a harder kick
}

TEST(DropSetPieces, AlternateAFirstAndDecayWithTheirOwnTau) {
  using Piece = DropSetPieces::Piece;
  DropSetPieces p(2.4, 2.8);
  EXPECT_EQ(p.update(true, 2.4), Piece::A);
  EXPECT_NEAR(p.a(), std::exp(-1.0), 1e-12);
  EXPECT_EQ(p.b(), 0);
  EXPECT_EQ(p.update(false, 100), Piece::None);  // no overdue clock: drops only
  EXPECT_EQ(p.update(true, 2.8), Piece::B);
  EXPECT_NEAR(p.b(), std::exp(-1.0), 1e-12);
  EXPECT_EQ(p.update(true, 0), Piece::A);
  EXPECT_EQ(p.count(), 3);
}

TEST(DropSetPieces, ALongWaitFiresTheNextPieceAndTheFirstWaitStartsPartWay) {
  using Piece = DropSetPieces::Piece;
  DropSetPieces p(3, 4, Overdue{70, 32});
  EXPECT_EQ(p.update(false, 38), Piece::None);  // 70 s exactly is not yet overdue
  EXPECT_EQ(p.update(false, 0.1), Piece::A);
  EXPECT_EQ(p.update(false, 69.9), Piece::None);
  EXPECT_EQ(p.update(true, 0.1), Piece::B);  // a drop resets the wait
  EXPECT_EQ(p.waited(), 0);
}

TEST(PasserBy, CrossesOnceAtATime) {
  PasserBy p(5);
  EXPECT_FALSE(p.crossing());
  EXPECT_TRUE(p.update(true, 1));
  EXPECT_NEAR(p.progress(), 0.2, 1e-12);
  EXPECT_FALSE(p.update(true, 1));  // one already crossing
  EXPECT_NEAR(p.progress(), 0.4, 1e-12);
  p.update(false, 3);
  EXPECT_FALSE(p.crossing());
  EXPECT_EQ(p.progress(), -1);
  EXPECT_TRUE(p.update(true, 0.5));
  EXPECT_EQ(p.count(), 2);

  // With a wait: the first comes 35 s in, then 55 s after the last start.
  PasserBy train(8, Overdue{55, 20});
  EXPECT_FALSE(train.update(false, 35));
  EXPECT_TRUE(train.update(false, 0.1));
  EXPECT_FALSE(train.update(false, 54.8));  // the wait counts from the last start
  EXPECT_TRUE(train.update(false, 0.3));
}

TEST(SectionFlip, FlipsOnlyAfterTheDwell) {
  SectionFlip flip{35};
  const struct {
    bool change;
    double t;
    bool flips;
    int target;
  } steps[] = {{false, 40, false, 0},
               {true, 30, false, 0},
               {true, 36, true, 1},
               {true, 70, false, 1},
               {true, 71.5, true, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(flip.onSection(s.change, s.t), s.flips) << s.t;
    EXPECT_EQ(flip.target, s.target) << s.t;
  }
}

analysis::MusicalFrame beatFrame(bool downbeat, double confidence, bool withSources) {
  analysis::MusicalFrame f;
  f.energy = 0.5;
  analysis::BeatGridState b;
  b.confidence = confidence;
  b.onBeat = b.onDownbeat = downbeat;
  f.beat = b;
  if (withSources) {
    analysis::SourceFrame s;
    s.id = "kick";
    f.sources = std::vector<analysis::SourceFrame>{s};
  }
  return f;
}

TEST(DownbeatFlare, StrikesOnConfidentDownbeatsBehindItsGate) {
  const struct {
    FlareGate gate;
    double confidence;
    bool sources;
    bool strikes;
  } cases[] = {{FlareGate::SourcesAndBeat, 0.9, true, true},
               {FlareGate::SourcesAndBeat, 0.9, false, false},
               {FlareGate::SourcesAndBeat, 0.4, true, false},
               {FlareGate::Beat, 0.9, false, true},
               {FlareGate::Beat, 0.3, false, false}};
  for (const auto& c : cases) {
    SourceReactor reactor;
    DownbeatFlare flare(0.4, c.gate);
    const auto frame = beatFrame(true, c.confidence, c.sources);
    reactor.update(frame, 0.1);
    const double v = flare.update(reactor, frame, 0.1);
    EXPECT_NEAR(v, c.strikes ? std::exp(-0.25) : 0, 1e-12) << c.confidence << " " << c.sources;
  }
}

TEST(VoiceLane, PlacesPiecesBesideThePath) {
  const struct {
    VoiceLane lane;
    double pan;
    int i;
    double draw;
    double x;
  } cases[] = {
      // Offset: the margin, plus the pan's share of the width on its side.
      {{4, 11.6, VoiceLane::Mode::Offset}, 0, 0, 0, -(11.6 + 0.3 * 4)},
      {{4, 11.6, VoiceLane::Mode::Offset}, 0.64, 3, 0, 11.6 + 0.8 * 4},
      // Push: spreadPan x width, out to at least the margin.
      {{34, 6, VoiceLane::Mode::Push}, 0.64, 0, 0, 0.8 * 34},
      {{34, 6, VoiceLane::Mode::Push}, -0.01, 0, 0, -0.3 * 34},
      {{10, 6, VoiceLane::Mode::Push, 10}, 0.09, 0, 0.5, 6 + 5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(c.lane.place(c.pan, c.i, c.draw), c.x, 1e-9) << c.pan << " " << c.i;
}

TEST(RoadCurve, StartsStraightAndNeverBendsAtTheCamera) {
  const RoadCurve curve{0.9, 0.009, 0.0037, 1.3, 0.0014};
  EXPECT_DOUBLE_EQ(curve.turnAt(0), 0);
  for (double turn : {-0.9, 0.3, 0.9}) {
    EXPECT_DOUBLE_EQ(curve.bend(turn, 0), 0);
    EXPECT_DOUBLE_EQ(curve.slope(turn, 0), 0);
  }
  EXPECT_DOUBLE_EQ(curve.bend(1, -40), 1600 * 0.0014);
}

TEST(OwnSky, MovesItsBaseTowardThePaletteBackground) {
  visual::RenderParams render;
  render.bg = {255, 0, 0};
  const OwnSky sky{gfx::Color{0, 0, 0}, 0.25, 0.01};
  const gfx::Color c = sky.colour(render);
  EXPECT_FLOAT_EQ(c.r, 0.25f);
  EXPECT_FLOAT_EQ(c.g, 0);
  gfx::Scene scene;
  sky.apply(scene, c);
  ASSERT_TRUE(scene.fog.has_value());
  EXPECT_FLOAT_EQ(scene.fog->density, 0.01f);
  EXPECT_EQ(scene.background->r, c.r);
}

}  // namespace
}  // namespace velqa::worlds::kit

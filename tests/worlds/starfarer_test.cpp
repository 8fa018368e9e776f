// Starfarer's logic on the CPU: the set-piece timing, the beat layer without sources, planet
// placement, warp figures and comets.
#include "worlds/starfarer/starfarer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace starfarer;
using analysis::SectionKind;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;
using velqa::testing::ScriptedSections;

// The script is declared before the world, so it is built first and destroyed last, and the world
// never outlives the sections it reads. The source is set before the scene is built.
struct Flight {
  ScriptedSections sections;
  StarfarerWorld w;
  Flight() {
    w.setSectionSource(sections.source());
    w.buildScene();
  }
};

// Runs until `seconds`, noting the time of every set-piece.
std::vector<std::pair<double, SetPiece>> setPiecesUntil(Flight& f, double seconds) {
  std::vector<std::pair<double, SetPiece>> seen;
  int warps = 0, novas = 0;
  drive(f.w, 0, seconds, renderAt(0.5), quietFrame, [&](double t) {
    // A set-piece is noticed by its count differing from the previous frame's, so the time noted
    // is that of the frame on which it started.
    if (f.w.setPieceCount(SetPiece::Warp) != warps) seen.emplace_back(t, SetPiece::Warp);
    if (f.w.setPieceCount(SetPiece::Nova) != novas) seen.emplace_back(t, SetPiece::Nova);
    warps = f.w.setPieceCount(SetPiece::Warp);
    novas = f.w.setPieceCount(SetPiece::Nova);
  });
  return seen;
}

TEST(Starfarer, WithoutDropsWarpComesAt49AndNovaAt124) {
  Flight f;
  // The first wait is 49 s and the next 75 s, which puts the nova at 49 + 75 = 124. The tolerance
  // of 1/30 s is two frames.
  const auto seen = setPiecesUntil(f, 130);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, SetPiece::Warp);
  EXPECT_NEAR(seen[0].first, 49, 1.0 / 30);
  EXPECT_EQ(seen[1].second, SetPiece::Nova);
  EXPECT_NEAR(seen[1].first, 124, 1.0 / 30);
}

TEST(Starfarer, ADropSoonAfterAWarpStartsTheNovaAndRestartsTheWait) {
  Flight f;
  // The drop comes 10 s after the warp that started unprompted at 49 s. It takes the next piece in
  // turn, the nova, and the 75 s wait counts from it, so the following warp comes at 134 s and not
  // at 124.
  f.sections.add(59, SectionKind::Drop);
  const auto seen = setPiecesUntil(f, 140);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].second, SetPiece::Nova);
  EXPECT_NEAR(seen[1].first, 59, 1.0 / 30);
  EXPECT_EQ(seen[2].second, SetPiece::Warp);
  EXPECT_NEAR(seen[2].first, 59 + 75, 1.0 / 30);
}

TEST(Starfarer, SetPieceClockAlternates) {
  using Piece = kit::DropSetPieces::Piece;
  kit::DropSetPieces c = makeSetPieceClock();
  EXPECT_EQ(c.update(true, 0.1), Piece::A);  // the warp
  // The time since the last piece adds up to 74.9 s, still short of the 75 s wait, and the next
  // 0.2 s carry it over. A drop then fires at once, however short the wait has been.
  EXPECT_EQ(c.update(false, 74.9), Piece::None);
  EXPECT_EQ(c.update(false, 0.2), Piece::B);  // the nova
  EXPECT_EQ(c.update(true, 0), Piece::A);
  EXPECT_EQ(c.count(), 3);
}

TEST(Starfarer, TheBeatGridAloneDrivesFlareAndPump) {
  Flight f;
  const auto gridOnly = [](double t) {
    auto fr = quietFrame(t);
    fr.energy = 0.03;
    analysis::BeatGridState b;
    b.confidence = 0.5;
    // The only beat falls on the last frame of the run, so the envelopes are read as it lands. The
    // comparison has a tolerance because frame times carry rounding.
    b.onBeat = b.onDownbeat = std::abs(t - 1) < 1e-9;
    fr.beat = b;
    return fr;
  };
  drive(f.w, 0, 1, renderAt(0), gridOnly);
  // The flare has already decayed by one frame, to about 0.967 with its time constant of 0.5 s,
  // while beatGated still stands at its full 1.
  EXPECT_NEAR(f.w.envelopes().downbeatFlare, std::exp(-(1.0 / 60) / 0.5), 1e-9);
  EXPECT_NEAR(f.w.envelopes().beatGated, 1, 1e-9);
  EXPECT_EQ(f.w.envelopes().kickHit, 0);
  // The pump speeds the flight: 16 units/s at rest plus 8 from the pump.
  EXPECT_NEAR(f.w.speed, 16 + 8, 1e-9);
}

TEST(Starfarer, PlanetsLandBesideThePathByPan) {
  // (pan, voice, radius): a voice far enough out stays, one inside 2R + 12 is pushed out.
  const struct {
    double pan;
    int i;
    double radius;
  } cases[] = {{0, 15, 5}, {0, 0, 5}, {0, 1, 3.5}, {-0.25, 4, 10.5}, {0.01, 2, 10}};
  for (const auto& c : cases) {
    const PlanetPlace p = placePlanet(c.pan, c.i, c.radius, 0.5, 0.75);
    const double raw = spreadPan(c.pan, c.i) * 70;
    // A planet of radius 5 needs 2 x 5 + 12 = 22 units of clearance. If its voice's place is
    // nearer, it goes to 27 on the same side, and a place of exactly 0 counts as right.
    const double expected =
        std::abs(raw) < 2 * c.radius + 12 ? (raw < 0 ? -1 : 1) * (2 * c.radius + 12 + 5) : raw;
    EXPECT_NEAR(p.x, expected, 1e-9) << c.i;
    EXPECT_GE(std::abs(p.x), 2 * c.radius + 12);
    EXPECT_NEAR(p.y, 12.5, 1e-9);
  }
}

TEST(Starfarer, AWrappedPlanetWithACentredVoiceKeepsClearOfThePath) {
  Flight f;
  // Puts every planet behind the camera, so that the single frame below wraps them all with their
  // voices centred.
  for (int i = 0; i < PLANETS; ++i) f.w.sendPlanetBehind(i);
  drive(f.w, 0, 1.0 / 60, renderAt(0));
  for (int i = 0; i < PLANETS; ++i) {
    const double raw = std::abs(spreadPan(0, i) * 70);
    const double x = f.w.planetPosition(i).x;
    EXPECT_EQ(x < 0, i % 2 == 0) << i;
    // The bound is the larger of the voice's own place and the clearance, since a planet already
    // far enough out is not pushed.
    EXPECT_GE(std::abs(x) + 1e-4, std::max(raw, 2 * f.w.planetRadius(i) + 12)) << i;
  }
}

TEST(Starfarer, WarpFigures) {
  Flight f;
  f.w.warp = 1;
  const auto frame = quietFrame(0.001);
  // The step of a microsecond leaves the warp set above no time to fade, so the figures are those
  // of full warp.
  f.w.update({frame, renderAt(0), 1e-6, 0.001, 640, 360});
  EXPECT_NEAR(f.w.speed, 64, 1e-9);
  EXPECT_NEAR(f.w.camera->fov, 69, 1e-4);
  EXPECT_NEAR(f.w.stretch, 1 + 3.2 + 40, 1e-3);
}

TEST(Starfarer, OneCometAtATime) {
  Flight f;
  f.sections.add(1, SectionKind::Shift);
  f.sections.add(3, SectionKind::Breakdown);
  double t = drive(f.w, 0, 1.1, renderAt(0.5));
  EXPECT_TRUE(f.w.cometVisible());
  t = drive(f.w, t, 2.2, renderAt(0.5));
  // The breakdown at 3 s must not restart the comet: begun at 1 s it is 2.3 / 8 = 0.29 of the way,
  // where a restart would show 0.04. At 9.3 s its 8 s are over, while a second comet begun at 3
  // would still be visible.
  EXPECT_NEAR(f.w.comet.progress(), (3.3 - 1) / 8, 0.01);
  t = drive(f.w, t, 6, renderAt(0.5));
  EXPECT_FALSE(f.w.cometVisible());
  EXPECT_EQ(f.w.comet.progress(), -1);
}

TEST(Starfarer, WarpBrightensSpace) {
  Flight f;
  drive(f.w, 0, 0.1, renderAt(0));
  const gfx::Color calm = f.w.background();
  f.w.warp = 1;
  // A single frame follows the warp, so the change in blue comes from the warp and not from time
  // passing.
  drive(f.w, 0.1, 1.0 / 60, renderAt(0));
  // Tinted, never lifted to a grey wash.
  EXPECT_GT(f.w.background().b, calm.b + 0.04f);
  EXPECT_LT(f.w.background().b, calm.b + 0.15f);
}

}  // namespace
}  // namespace velqa::worlds

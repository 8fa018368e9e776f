// Night Drive 3D's logic on the CPU: travel, the bend, the city/forest clock, sign placement,
// the drop set-pieces, the light wave and the source layer.
#include "worlds/night_drive/night_drive.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace nightdrive;
using analysis::SectionKind;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;

using Drive = velqa::testing::RigRide<CityRideWorld>;

TEST(NightDrive, SpeedFollowsIntensity) {
  // The drive lasts one second, so the distance equals the speed. The three rows lie on one
  // straight line, 14 + 30 * intensity, which gives 29 at 0.5.
  for (const auto& [intensity, perSecond] : {std::pair{0.0, 14.0}, {1.0, 44.0}, {0.5, 29.0}}) {
    Drive d;
    drive(d.w, 0, 1, renderAt(intensity));
    EXPECT_NEAR(d.w.dist, perSecond, 1e-6) << intensity;
  }
}

TEST(NightDrive, TheRoadStartsStraightAndNeverBendsAtTheCamera) {
  EXPECT_DOUBLE_EQ(turnAt(0), 0);
  for (double turn : {-1.1, 0.3, 1.1}) {
    EXPECT_DOUBLE_EQ(bendAt(turn, 0), 0);
    EXPECT_DOUBLE_EQ(bendSlope(turn, 0), 0);
  }
  // The bend grows with the square of the distance: 40 units ahead at turn 1 gives 1600 * 0.0016 =
  // 2.56.
  EXPECT_DOUBLE_EQ(bendAt(1, -40), 1 * 1600 * 0.0016);
}

TEST(NightDrive, SectionChangesTurnTheDriveIntoForestSlotBySlot) {
  Drive d;
  // One section change is not enough. At 31 s the first has passed and the target is still 0; the
  // second, at 36 s, moves it to 1 by the next check at 37 s.
  d.world.add(30, SectionKind::Shift);
  d.world.add(36, SectionKind::Shift);
  double t = drive(d.w, 0, 31, renderAt(1));
  EXPECT_EQ(d.w.biome.target, 0);
  t = drive(d.w, t, 6, renderAt(1));
  EXPECT_EQ(d.w.biome.target, 1);
  // One full loop later every slot has wrapped into the forest.
  t = drive(d.w, t, 13, renderAt(1));
  for (const auto& b : d.w.buildings()) EXPECT_EQ(b.biome, 1);
  for (const auto& tr : d.w.trees()) EXPECT_EQ(tr.biome, 1);
  for (int biome : d.w.lampBiomes()) EXPECT_EQ(biome, 1);
  EXPECT_GT(d.w.biomeMix, 0.8);
  // Buildings are not removed in the forest, their instances are shrunk to almost nothing, so the
  // count stays at BUILDINGS and the scale is what tells.
  for (int i = 0; i < BUILDINGS; ++i) {
    EXPECT_LT(d.w.buildingMesh().matrixAt(i).maxScaleOnAxis(), 0.01f) << "building " << i;
  }
  // Rain still falls, but in the forest it is snow.
  EXPECT_GT(d.w.sky.rain, 0.2);
  EXPECT_GT(d.w.snow().material->opacity, 0.1f);
  EXPECT_LT(d.w.rig()->rainRig->lines->material->opacity, 0.05f);
}

TEST(NightDrive, CentredVoicesPlaceSignsLeftAndRightByIndex) {
  Drive d;
  drive(d.w, 0, 12, renderAt(1));
  // Both have wrapped at least once (sign 15 starts 480 units out).
  EXPECT_NEAR(d.w.signX(0), -(11.6 + 0.3 * 4), 1e-9);
  // A centred voice has no side of its own, so the index decides: sign 0 goes left at 12.8, sign
  // 15 goes right at 15.4, both beyond the 11.6 base.
  EXPECT_NEAR(d.w.signX(0), -12.8, 1e-9);
  EXPECT_NEAR(d.w.signX(15), 15.4, 1e-9);
}

TEST(NightDrive, PannedVoicesPlaceSignsOnTheirSide) {
  Drive d;
  const auto panned = [](double t) {
    auto f = quietFrame(t);
    // The expected offset factor of 0.8 is the square root of this pan. Every voice leans right,
    // so sign 0, which stands on the left when centred, must change sides.
    for (int i = 0; i < 16; ++i) f.voices[i].pan = 0.64;
    return f;
  };
  drive(d.w, 0, 12, renderAt(1), panned);
  EXPECT_NEAR(d.w.signX(0), 11.6 + 0.8 * 4, 1e-9);
  EXPECT_NEAR(d.w.signX(15), 11.6 + 0.8 * 4, 1e-9);
}

TEST(NightDrive, TheRigsDropsAlternateSurgeAndBlitz) {
  // In the world the rig's section tracker brings the drops.
  Drive d;
  d.rig.add(1, SectionKind::Drop);
  // The shift between the drops must not take a turn in the alternation: at 8.5 s the count is 2
  // and the second drop raises b.
  d.rig.add(5, SectionKind::Shift);
  d.rig.add(8, SectionKind::Drop);
  double t = drive(d.w, 0, 1.5, renderAt(0.5));
  EXPECT_GT(d.w.drops.a(), 0.7);  // the sign surge
  EXPECT_EQ(d.w.drops.b(), 0);
  t = drive(d.w, t, 7, renderAt(0.5));
  EXPECT_EQ(d.w.drops.count(), 2);
  EXPECT_GT(d.w.drops.b(), 0.7);  // the billboard blitz
}

TEST(NightDrive, WithoutSourcesTheSourceLayerStaysSilent) {
  Drive d;
  // Beat, energy and voices are all strong here, so a layer that fell back on them would show. The
  // checks run in the per-frame callback, which also catches a value that rises and dies away
  // again.
  const auto beatOnly = [](double t) {
    auto f = quietFrame(t);
    f.energy = 0.5;
    analysis::BeatGridState b;
    b.confidence = 0.9;
    b.onBeat = b.onDownbeat = std::fmod(t, 0.5) < 1.0 / 60;
    f.beat = b;
    for (auto& v : f.voices) {
      v.amp = 0.6;
      v.onset = b.onBeat;
      v.onsetStrength = 1;
    }
    return f;
  };
  drive(d.w, 0, 3, renderAt(0.8), beatOnly, [&](double) {
    EXPECT_EQ(d.w.envelopes().downbeatFlare, 0);
    EXPECT_EQ(d.w.envelopes().kickHit, 0);
    EXPECT_EQ(d.w.bassGlow, 0);
    EXPECT_EQ(d.w.envelopes().airSparkle, 0);
    EXPECT_EQ(d.w.envelopes().beatPump, 0);
  });
}

TEST(NightDrive, SourcesDriveTheDownbeatFlareAndTheWindows) {
  Drive d;
  const auto withSources = [](double t) {
    auto f = quietFrame(t);
    f.energy = 0.5;
    analysis::BeatGridState b;
    b.confidence = 0.9;
    // The single beat falls on the last frame of the drive. The tolerance is there because t is a
    // sum of frame steps and may miss 1 by a rounding error.
    b.onBeat = b.onDownbeat = std::abs(t - 1) < 1e-9;
    f.beat = b;
    analysis::SourceFrame kick;
    kick.id = "kick";
    kick.amp = 0.8;
    kick.onset = b.onBeat;
    kick.onsetStrength = 1;
    f.sources = std::vector<analysis::SourceFrame>{kick};
    return f;
  };
  drive(d.w, 0, 1, renderAt(0.5), withSources);
  // The flare has already decayed by one frame when it is read, to about 0.959, while the kick hit
  // still stands at 1 and the beat pump equals the grid's confidence of 0.9.
  EXPECT_NEAR(d.w.envelopes().downbeatFlare, std::exp(-(1.0 / 60) / 0.4), 1e-9);
  EXPECT_NEAR(d.w.envelopes().kickHit, 1.0, 1e-9);
  EXPECT_NEAR(d.w.envelopes().beatPump, 0.9, 1e-9);
  // Darkness scales the glow from 0.15 in full daylight to 1 at night. Before pulse and flare the
  // first factor is 0.95.
  const double glow =
      (0.7 + 0.5 * 0.5 + d.w.envelopes().pulse * 0.25 + d.w.envelopes().downbeatFlare * 0.3) *
      (0.15 + d.w.sky.darkness * 0.85);
  EXPECT_NEAR(d.w.windowMaterial().emissiveIntensity, glow, 1e-5);
}

TEST(NightDrive, DayComesAfterAboutFiftySecondsAtHalfIntensity) {
  Drive d;
  drive(d.w, 0, 50, renderAt(0.5));
  EXPECT_NEAR(d.w.sky.dayPhase, 0.25, 1e-3);
  // The second drive carries on from 50 s with the same world, so daylight is read at 75 s.
  drive(d.w, 50, 25, renderAt(0.5));
  EXPECT_GT(d.w.sky.daylight, 0.5);
}

}  // namespace
}  // namespace velqa::worlds

// Midnight Drive's logic on the CPU: travel and the bend, the outskirts flip, the drop that
// re-lights the city and locks the searchlight, the set-pieces on their clocks, the signal
// cycle, the apartment windows and the billboards.
#include "worlds/midnight_drive/midnight_drive.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/worlds/world_test_support.h"

namespace velqa::worlds {
namespace {

using namespace midnight;
using analysis::SectionKind;
using velqa::testing::drive;
using velqa::testing::quietFrame;
using velqa::testing::renderAt;

using Ride = velqa::testing::RigRide<NightCityWorld>;

TEST(MidnightDrive, SpeedFollowsIntensityAndTheRoadStartsStraight) {
  for (const auto& [intensity, perSecond] : {std::pair{0.0, 12.0}, {1.0, 38.0}}) {
    Ride r;
    drive(r.w, 0, 1, renderAt(intensity));
    EXPECT_NEAR(r.w.dist, perSecond, 1e-6) << intensity;
  }
  EXPECT_DOUBLE_EQ(CURVE.turnAt(0), 0);
}

TEST(MidnightDrive, SignalsCycleGreenAmberRed) {
  const struct {
    double t;
    Signal s;
  } cases[] = {{0, Signal::Green}, {5.9, Signal::Green}, {6.1, Signal::Amber},
               {7.6, Signal::Red}, {13.4, Signal::Red},  {13.6, Signal::Green}};
  for (const auto& c : cases) EXPECT_EQ(signalAt(c.t), c.s) << c.t;
}

TEST(MidnightDrive, ADropRelightsTheCityLocksTheSearchlightAndResetsTheSignals) {
  Ride r;
  r.rig.add(10, SectionKind::Drop);
  double t = drive(r.w, 0, 9.9, renderAt(0.5));
  EXPECT_EQ(r.w.facadeVariant, 0);
  EXPECT_GT(r.w.signalClock, 9);
  t = drive(r.w, t, 0.2, renderAt(0.5));
  EXPECT_EQ(r.w.facadeVariant, 1);
  EXPECT_GT(r.w.searchLock, 0.9);
  EXPECT_LT(r.w.signalClock, 0.2);
  EXPECT_EQ(r.w.emergency.count(), 1);  // a drop sends the emergency vehicle too
  EXPECT_TRUE(r.w.emergency.crossing());
}

TEST(MidnightDrive, SetPiecesComeOnTheirOwnClocksWithoutCues) {
  Ride r;
  double t = drive(r.w, 0, 29.9, renderAt(0.5));
  EXPECT_EQ(r.w.emergency.count(), 0);
  EXPECT_EQ(r.w.train.count(), 0);
  t = drive(r.w, t, 0.2, renderAt(0.5));
  EXPECT_EQ(r.w.emergency.count(), 1);  // first after 30 s
  t = drive(r.w, t, 5, renderAt(0.5));
  EXPECT_EQ(r.w.train.count(), 1);  // first after 35 s
  drive(r.w, t, 70, renderAt(0.5));
  EXPECT_EQ(r.w.emergency.count(), 2);  // then every 70 s
  EXPECT_EQ(r.w.train.count(), 2);      // and every 55 s
}

TEST(MidnightDrive, SectionChangesFortySecondsApartTurnTheCityIntoTheOutskirts) {
  Ride r;
  r.world.add(30, SectionKind::Shift);
  r.world.add(41, SectionKind::Shift);
  double t = drive(r.w, 0, 31, renderAt(1));
  EXPECT_EQ(r.w.outskirts.target, 0);
  drive(r.w, t, 11, renderAt(1));
  EXPECT_EQ(r.w.outskirts.target, 1);
}

TEST(MidnightDrive, VoicesLightTheirWindowsAndFlipTheirBillboards) {
  Ride r;
  const auto hits = [](double t) {
    auto f = quietFrame(t);
    const bool on = std::fmod(t, 1.0) < 1.0 / 60;
    for (int i : {3, 7}) {
      f.voices[i].onset = on;
      f.voices[i].onsetStrength = 1;
      f.voices[i].amp = 0.5;
    }
    return f;
  };
  drive(r.w, 0, 4.05, renderAt(0.5), hits);
  EXPECT_GT(r.w.windowLit[3], 0.9);
  EXPECT_EQ(r.w.windowLit[4], 0);
  // Voice 7 drives the second billboard: four hits a second apart, but a 2.5 s rest.
  EXPECT_EQ(r.w.billboardFlips[1], 2);
  EXPECT_EQ(r.w.billboardFlips[0], 0);
}

TEST(MidnightDrive, TheWetRoadMirrorsMoreInRain) {
  Ride r;
  drive(r.w, 0, 2, renderAt(0.5));
  const double wet = r.w.roadMetalness();
  EXPECT_NEAR(wet, 0.25 + 0.3 * r.w.sky.rain + 0.14 * quietFrame(0).cal.bass, 1e-5);
  EXPECT_GT(r.w.sky.rain, 0.5);  // it rains from the start
}

}  // namespace
}  // namespace velqa::worlds

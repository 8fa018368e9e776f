// The TV render policies without a GPU: options, pacer, render size, one world per song,
// the detection switch and an empty pool.
#include "tv/render_policy.h"

#include <gtest/gtest.h>

namespace velqa::tv {
namespace {

// Values come either as the next argument or after an equals sign. Numbers out of range are
// clamped without an error: --res 100 gives 480, --q 2 gives 1 and --q=0.1 gives 0.3, --detail 0
// gives 0.2, --pace 99 gives 60. Text that is no number, an unknown option and a missing value
// each give an error message.
TEST(TvOptions, ParsesAndClamps) {
  const struct {
    std::vector<std::string> args;
    std::string error;
    int res;
    // Empty when no --q was given, which stays distinct from an explicit quality of 1.
    std::optional<double> q;
    double detail, pace;
    bool audible, detect, postfx;
  } cases[] = {
      {{}, "", 1920, std::nullopt, 0.6, 0, true, true, true},
      {{"--res", "100", "--q", "2", "--detail", "0", "--pace", "99"},
       "",
       480,
       1.0,
       0.2,
       60,
       true,
       true,
       true},
      {{"--res=720", "--q=0.1", "--detail=0.9", "--pace=20", "--audible", "0", "--detect=0",
        "--postfx", "0"},
       "",
       720,
       0.3,
       0.9,
       20,
       false,
       false,
       false},
      {{"--res", "big"}, "bad --res big", 1920, std::nullopt, 0.6, 0, true, true, true},
      {{"--colour", "red"},
       "unknown option --colour",
       1920,
       std::nullopt,
       0.6,
       0,
       true,
       true,
       true},
      {{"--ws"}, "--ws needs a value", 1920, std::nullopt, 0.6, 0, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const TvOptionsResult r = parseTvOptions(c.args);
    EXPECT_EQ(r.error, c.error);
    // After an error only the message is checked; the remaining columns of those rows are not
    // compared.
    if (!r.error.empty()) continue;
    EXPECT_EQ(r.options.longestSide, c.res);
    EXPECT_EQ(r.options.quality, c.q);
    EXPECT_DOUBLE_EQ(r.options.detail, c.detail);
    EXPECT_DOUBLE_EQ(r.options.pace, c.pace);
    EXPECT_EQ(r.options.audible, c.audible);
    EXPECT_EQ(r.options.detect, c.detect);
    EXPECT_EQ(r.options.postfx, c.postfx);
  }
}

// Both switches are off by default and need exactly "1" here: "yes" leaves the sender surface off
// and is not reported as an error.
TEST(TvOptions, SenderSurfaceAndDiagnostics) {
  const struct {
    std::vector<std::string> args;
    bool sender, diag;
  } cases[] = {
      {{}, false, false},
      {{"--sender", "1"}, true, false},
      {{"--sender=0", "--diag=1"}, false, true},
      {{"--diag", "0", "--sender", "yes"}, false, false},
  };
  for (const auto& c : cases) {
    const TvOptionsResult r = parseTvOptions(c.args);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.sender, c.sender);
    EXPECT_EQ(r.options.diag, c.diag);
  }
}

// At 20 fps the period is 50 ms, which is three refreshes of a 60 Hz screen, so one second of 60
// refreshes renders 20 times.
TEST(TvPacer, TwentyOnSixtyHertz) {
  Pacer p(20);
  int rendered = 0;
  std::vector<int> renderedAt;
  for (int i = 0; i < 60; ++i) {
    if (p.shouldRender(i * (1000.0 / 60))) {
      ++rendered;
      renderedAt.push_back(i);
    }
  }
  EXPECT_EQ(rendered, 20);
  // The count alone would also accept uneven steps of two and four refreshes; equal steps of three
  // are what makes motion look steady.
  for (size_t i = 1; i < renderedAt.size(); ++i) EXPECT_EQ(renderedAt[i] - renderedAt[i - 1], 3);
  // A loop that fell far behind renders once, then keeps the period from there.
  EXPECT_TRUE(p.shouldRender(5000));
  // The late frame at 5000 restarts the schedule, so the next is due at 5050. Frames missed during
  // the stall are not made up in a burst.
  EXPECT_FALSE(p.shouldRender(5000 + 16.7));
  EXPECT_FALSE(p.shouldRender(5000 + 33.3));
  EXPECT_TRUE(p.shouldRender(5000 + 50));
  // A rate of 0 turns pacing off: even two calls at the same time both render.
  Pacer off(0);
  EXPECT_TRUE(off.shouldRender(0));
  EXPECT_TRUE(off.shouldRender(0));
}

// The size is fitted to the longest side first, then scaled by quality: 1920x1080 at 720 gives
// 720x405, and quality 0.5 makes that 360x202.5, rounded to 360x203. A smaller window is never
// enlarged, a portrait one is limited by its height, and an empty one still gives 1x1 so that no
// render target has a zero side.
TEST(TvRenderSize, LongestSideAndQuality) {
  const struct {
    int w, h;
    double q;
    int longest;
    RenderSize want;
  } cases[] = {
      {1920, 1080, 1, 720, {720, 405}},  {1920, 1080, 0.5, 720, {360, 203}},
      {1280, 720, 1, 1920, {1280, 720}}, {1080, 1920, 0.6, 1920, {648, 1152}},
      {0, 0, 1, 1920, {1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tvRenderSize(c.w, c.h, c.q, c.longest), c.want) << c.w << "x" << c.h << " " << c.q;
}

// A gap needs both low energy and enough time. At energy 0.03 even 0.9 s is no dip at all; at
// 0.01, 0.5 s is logged as a near miss and 0.2 s is ignored. A long silence of 2 s still advances
// the index only once.
TEST(TvSongBoundary, GapsAdvanceOnce) {
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> steps;  // (energy, seconds it lasts)
    size_t index;
    int boundaryLogs, nearMissLogs;
  } cases[] = {
      {"crossfade never dips", {{0.5, 60}, {0.03, 0.9}, {0.5, 60}}, 0, 0, 0},
      {"one second gap", {{0.5, 30}, {0.0, 1.0}, {0.5, 30}}, 1, 1, 0},
      {"short dip is a near miss", {{0.5, 30}, {0.01, 0.5}, {0.5, 30}}, 0, 0, 1},
      {"tiny dip is nothing", {{0.5, 30}, {0.01, 0.2}, {0.5, 30}}, 0, 0, 0},
      {"two gaps", {{0.5, 5}, {0.0, 1.0}, {0.5, 5}, {0.0, 2.0}, {0.5, 1}}, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int boundaries = 0, nearMisses = 0;
    // The counts depend on these phrases in the log lines, so rewording the logs means changing
    // this test too.
    SongBoundary s([&](const std::string& line) {
      if (line.find("track boundary:") != std::string::npos) ++boundaries;
      if (line.find("near-miss gap") != std::string::npos) ++nearMisses;
    });
    const double dt = 1.0 / 15;  // a 15 fps box
    for (const auto& [energy, seconds] : c.steps) {
      // The small margin keeps rounding in the summed t from adding an extra update: one second is
      // meant to be 15 steps of 1/15 s.
      for (double t = 0; t < seconds - 1e-9; t += dt) s.update(energy, dt);
    }
    EXPECT_EQ(s.index(), c.index);
    EXPECT_EQ(boundaries, c.boundaryLogs);
    EXPECT_EQ(nearMisses, c.nearMissLogs);
  }
}

// An empty pool gives a null pointer, which callers must check before reading. Otherwise the index
// wraps: 4 in a pool of three is entry 1, the value 20.
TEST(TvPool, EmptyPoolKeepsTheFallback) {
  const std::vector<int> empty;
  EXPECT_EQ(poolAt(empty, 7), nullptr);
  const std::vector<int> three = {10, 20, 30};
  EXPECT_EQ(*poolAt(three, 4), 20);
}

// Each flag says whether that frame has cast sources. A change is reported only on the frame where
// the flag flips, and detection starts on, so a first frame without sources reports nothing. If
// detection is not allowed, cast sources going away must not turn it on.
TEST(TvDetection, SwitchesWithCastSources) {
  using C = DetectionSwitch::Change;
  const struct {
    bool allowed;
    std::vector<bool> frames;
    std::vector<C> want;
  } cases[] = {
      {true,
       {false, true, true, false, false, true},
       {C::None, C::TurnOff, C::None, C::TurnOn, C::None, C::TurnOff}},
      {false, {false, true, false}, {C::None, C::None, C::None}},
  };
  for (const auto& c : cases) {
    DetectionSwitch d(c.allowed);
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(d.frame(c.frames[i]), c.want[i]) << i;
  }
}

TEST(TvBackgrounding, SilentBehindOtherWindows) {
  using E = Backgrounding::Event;
  // An event returns a value only when the state changes: on means just gone to the background,
  // off means back in front, and none means no change.
  const std::optional<bool> none, off = false, on = true;
  const struct {
    const char* name;
    bool fullscreen;
    std::vector<E> events;
    std::vector<std::optional<bool>> want;  // the change each event makes
  } cases[] = {
      {"minimised and restored", false, {E::Hidden, E::Hidden, E::Shown}, {on, none, off}},
      {"windowed focus moves on", false, {E::FocusLost, E::FocusGained}, {none, none}},
      {"full screen behind the launcher", true, {E::FocusLost, E::FocusGained}, {on, off}},
      {"hidden then focus back",
       true,
       {E::Hidden, E::FocusLost, E::FocusGained, E::Shown},
       {on, none, none, off}},
      {"shown without focus",
       true,
       {E::FocusLost, E::Hidden, E::Shown, E::FocusGained},
       {on, none, none, off}},
      {"shown while never hidden", false, {E::Shown, E::FocusGained}, {none, none}},
  };
  // Losing focus counts only in full screen; hiding counts in either mode. The two causes are held
  // separately, so the state clears only when both are gone: after Hidden and FocusLost,
  // FocusGained alone changes nothing and Shown then returns off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backgrounding b;
    ASSERT_EQ(c.events.size(), c.want.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(b.event(c.events[i], c.fullscreen), c.want[i]) << i;
    }
    // Every sequence ends visible and, where it matters, focused, so a cause left set would show
    // up here.
    EXPECT_FALSE(b.backgrounded());
  }
}

// The arrow and second name appear only while a next world is given, and the Director mark only
// when the flag is set.
TEST(TvLabel, Text) {
  EXPECT_EQ(worldLabel("Starfarer", std::nullopt, false), "Starfarer");
  EXPECT_EQ(worldLabel("A", std::string("B"), true), "A \u2192 B  \u00b7  Director");
}

// With true the holds are 55 to 150 s, the same range tv_loop_test.cpp expects from
// tvDirectorOptions for a low-end box.
TEST(TvDirector, Timing) {
  EXPECT_EQ(tvDirectorTiming(false).transitionSec, 1.8);
  EXPECT_EQ(tvDirectorTiming(true).minHoldSec, 55);
  EXPECT_EQ(tvDirectorTiming(true).maxHoldSec, 150);
}

}  // namespace
}  // namespace velqa::tv

/*
 * Feeds grids of probe colours through an exposure control and judges the gain it returns by the
 * 8-bit picture that gain would yield. Cells go to update(), the gain goes through the tone
 * rolloff into pixels, and these are either averaged for brightness or passed to a flash counter.
 * Control and counter both carry state from frame to frame, so each scenario builds its own and
 * feeds frames in time order.
 */
#include "engine/visual/exposure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace velqa::visual {
namespace {

// A 48 by 27 grid, 1296 cells, has the 16:9 shape of a wide frame.
constexpr int CELLS = 48 * 27;

std::vector<ProbeCell> uniform(float r, float g, float b) {
  return std::vector<ProbeCell>(CELLS, ProbeCell{r, g, b, 1});
}

// The frame the composite sends for a probe and a gain, as 8-bit pixels (one per cell).
std::vector<std::uint8_t> finished(const std::vector<ProbeCell>& cells, double gain) {
  std::vector<std::uint8_t> px;
  for (const ProbeCell& c : cells) {
    for (float v : {c.r, c.g, c.b}) {
      // Gain comes before the rolloff and the vignette after it; clamping last keeps the rounded
      // value within 0 to 255.
      const double d = std::clamp(toneRolloff(v * gain, rolloffFor(gain)) * c.vignette, 0.0, 1.0);
      px.push_back(static_cast<std::uint8_t>(std::lround(d * 255)));
    }
  }
  return px;
}

// Weights the three bytes of each cell by the Rec. 709 luma coefficients and returns a mean from 0
// to 1. The probe must not be empty, since the sum is divided by the cell count.
double meanDisplay(const std::vector<ProbeCell>& cells, double gain) {
  const auto px = finished(cells, gain);
  double sum = 0;
  for (size_t i = 0; i < px.size(); i += 3) {
    sum += (0.2126 * px[i] + 0.7152 * px[i + 1] + 0.0722 * px[i + 2]) / 255;
  }
  return sum / (px.size() / 3);
}

TEST(ExposureControl, TheFirstFrameLandsInTheBandAtOnce) {
  const ExposureOptions o;
  const struct {
    const char* name;
    float level;
    double lo, hi;
  } cases[] = {
      {"dark world", 0.05f, o.targetLow - 0.01, o.targetLow + 0.01},
      {"lit world", 0.35f, 0.2, 0.45},
      {"blown-out world", 1.0f, o.targetHigh - 0.01, o.targetHigh + 0.01},
  };
  for (const auto& c : cases) {
    ExposureControl ec;
    const auto cells = uniform(c.level, c.level, c.level);
    // A single update on a new control has to reach the band, with no frames to settle in.
    const double gain = ec.update(cells, 1.0, 1.0 / 30);
    const double m = meanDisplay(cells, gain);
    EXPECT_GE(m, c.lo) << c.name;
    EXPECT_LE(m, c.hi) << c.name;
  }
}

TEST(ExposureControl, ExposureFollowsSlowlySoTheBeatSurvives) {
  // A mid-dark world whose brightness jumps 40 % on every kick (2 Hz) at 30 fps: the
  // automatic exposure lifts it into the band but leaves each kick's rise standing.
  ExposureControl ec;
  std::vector<double> rises;
  double gain = 0;
  std::vector<double> means;
  for (int f = 0; f < 30 * 12; ++f) {
    const double sinceKick = std::fmod(f / 30.0, 0.5);
    const float level = static_cast<float>(0.04 * (1 + 0.4 * std::exp(-sinceKick / 0.08)));
    const auto cells = uniform(level, level, level);
    gain = ec.update(cells, 1.0, 1.0 / 30);
    means.push_back(meanDisplay(cells, gain));
  }
  // A kick falls on every 15th frame, so each step compares a kick frame with the one two frames
  // earlier, in the tail of the previous kick. The input goes from about 0.040 to 0.056 there, a
  // 40 % rise. Starting at frame 60 skips the first two seconds.
  for (int f = 60; f + 1 < static_cast<int>(means.size()); f += 15) {
    rises.push_back(means[f] / means[f - 2] - 1);
  }
  std::sort(rises.begin(), rises.end());
  // The median keeps a few odd kicks from deciding the result; at least 15 % of the rise must
  // survive.
  EXPECT_GE(rises[rises.size() / 2], 0.15);
  double sum = 0;
  for (size_t i = 30; i < means.size(); ++i) sum += means[i];
  EXPECT_GE(sum / (means.size() - 30), 0.11);
}

TEST(ExposureControl, OffLeavesTheCompositesOwnExposure) {
  // With both features off, update() must return the base gain of 0.97 exactly, even for black,
  // overbright input and jumps between them.
  ExposureControl ec({.autoExposure = false, .flashGuard = false});
  for (float level : {0.0f, 0.02f, 1.0f, 0.0f, 5.0f}) {
    EXPECT_DOUBLE_EQ(ec.update(uniform(level, level, level), 0.97, 1.0 / 60), 0.97);
  }
}

// Strobes fed through the control at 60 fps, the output counted as a photosensitivity check
// counts it.
struct Strobe {
  const char* name;
  std::function<std::vector<ProbeCell>(int frame)> frame;
};

const Strobe STROBES[] = {
    {"white every other frame",
     [](int f) { return f % 2 ? uniform(1.5f, 1.5f, 1.5f) : uniform(0.02f, 0.02f, 0.03f); }},
    {"kick strobe at 8 Hz",
     [](int f) {
       // Peaks at 1.35 and decays to about 0.16 by the last of its 8 frames, then jumps back up.
       const float v = static_cast<float>(0.15 + 1.2 * std::exp(-(f % 8) / 1.5));
       return uniform(v, v, v);
     }},
    {"saturated red at 10 Hz",
     [](int f) { return f % 6 < 3 ? uniform(1.2f, 0.02f, 0.02f) : uniform(0.02f, 0.02f, 0.02f); }},
    {"half the frame flashing",
     [](int f) {
       auto cells = uniform(0.05f, 0.05f, 0.08f);
       // Two frames on and two off, with 648 of the 1296 cells lit.
       if (f % 4 < 2) {
         for (size_t i = 0; i < cells.size() / 2; ++i) cells[i] = {2, 2, 2, 1};
       }
       return cells;
     }},
};

TEST(FlashGuard, StrobesReachTheScreenAtMostThreeTimesASecond) {
  for (const Strobe& s : STROBES) {
    // Both paths see identical cells and differ only in the guard, so the unguarded count proves
    // that the input really flashes.
    FlashCounter guarded(60), open(60);
    ExposureControl on;
    ExposureControl off({.autoExposure = true, .flashGuard = false});
    for (int f = 0; f < 240; ++f) {
      const auto cells = s.frame(f);
      // The 3 matches the three bytes per cell that finished() writes.
      guarded.add(finished(cells, on.update(cells, 1.0, 1.0 / 60)), 3);
      open.add(finished(cells, off.update(cells, 1.0, 1.0 / 60)), 3);
    }
    EXPECT_GT(open.worstPerSecond(), 3) << s.name << ": the strobe itself must flash";
    EXPECT_LE(guarded.worstPerSecond(), 3) << s.name;
    // The guard must have stepped in itself, so a low count cannot come from the automatic
    // exposure alone.
    EXPECT_GT(on.guardedFrames(), 0) << s.name;
  }
}

TEST(FlashGuard, ASteadyOrSlowlyChangingPictureIsLeftAlone) {
  ExposureControl ec;
  FlashCounter counter(30);
  for (int f = 0; f < 300; ++f) {
    // A slow swell and small moving highlights: nothing for the guard to hold back.
    const float v = static_cast<float>(0.3 + 0.1 * std::sin(f / 30.0));
    auto cells = uniform(v, v * 0.8f, v * 1.1f);
    // The 40 highlights are 31 cells apart and span less than the grid, so they never overlap;
    // they cover about 3 % of it and shift by 7 cells a frame.
    for (int k = 0; k < 40; ++k) cells[(f * 7 + k * 31) % CELLS] = {3, 3, 3, 1};
    counter.add(finished(cells, ec.update(cells, 1.0, 1.0 / 30)), 3);
  }
  EXPECT_EQ(ec.guardedFrames(), 0);
  EXPECT_EQ(counter.total(), 0);
}

// One on/off cycle holds a rise and a fall, which make one flash: a 10-frame period at 60 fps
// gives 6 a second. A 20 % share stays under the quarter and should count none.
TEST(FlashCounter, CountsPairsOfOpposingChangesOverAQuarterOfTheFrame) {
  const auto frame = [](std::uint8_t v, double share) {
    std::vector<std::uint8_t> px(100 * 4, 10);
    for (int i = 0; i < static_cast<int>(100 * share); ++i) {
      px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = v;
    }
    return px;
  };
  const struct {
    const char* name;
    double share;
    int period;  // frames per full on/off cycle at 60 fps
    int expectWorst;
  } cases[] = {
      {"whole frame at 6 Hz", 1.0, 10, 6},
      {"a third of the frame at 5 Hz", 0.34, 12, 5},
      {"a fifth of the frame at 10 Hz", 0.2, 6, 0},
      {"whole frame at 2 Hz", 1.0, 30, 2},
  };
  for (const auto& c : cases) {
    FlashCounter counter(60);
    for (int f = 0; f < 180; ++f)
      counter.add(frame(f % c.period < c.period / 2 ? 255 : 10, c.share));
    // The tolerance of 1 allows for where the one-second window falls against the cycle.
    EXPECT_NEAR(counter.worstPerSecond(), c.expectWorst, 1) << c.name;
  }
}

}  // namespace
}  // namespace velqa::visual

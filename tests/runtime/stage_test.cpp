/*
 * Checks which frame-rate band and quality floor a renderer name and refresh rate select, and how
 * a slider scales a director state. The first test compares the options, then feeds two governors
 * identical frame times. The second builds a fresh state per case, so gains never compound.
 */
#include "runtime/stage.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velqa::runtime {
namespace {

TEST(PerfGovernor, SoftwareRenderersGoLowerAndAimAtTheDisplayRate) {
  // Software bands are 95% and 99% of the refresh rate, so 144 Hz gives 136.8 and 142.56; a
  // refresh of 0 counts as 60.
  const struct {
    const char* renderer;
    double refreshHz, floor, lowFps, highFps;
  } cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", 60, 0.25, 57, 59.4},
               {"llvmpipe (LLVM 15.0.6, 256 bits)", 144, 0.25, 136.8, 142.56},
               {"llvmpipe (LLVM 15.0.6, 256 bits)", 0, 0.25, 57, 59.4},  // refresh unknown
               {"Mesa Intel(R) UHD Graphics 620", 60, 0.6, 50, 57},
               {"", 144, 0.6, 50, 57}};
  for (const auto& c : cases) {
    const visual::PerfGovernorOptions o = governorForRenderer(c.renderer, c.refreshHz);
    EXPECT_DOUBLE_EQ(o.floor, c.floor) << c.renderer << ' ' << c.refreshHz;
    EXPECT_NEAR(o.lowFps, c.lowFps, 1e-9) << c.renderer << ' ' << c.refreshHz;
    EXPECT_NEAR(o.highFps, c.highFps, 1e-9) << c.renderer << ' ' << c.refreshHz;
  }
  // A steady 55 fps on a 60 Hz display: the default band keeps it (and its stutter), the
  // software options lower the resolution until every refresh gets a frame.
  visual::PerfGovernor gpu(governorForRenderer("Mesa Intel(R) UHD Graphics 620", 60));
  visual::PerfGovernor soft(governorForRenderer("llvmpipe (LLVM 15.0.6, 256 bits)", 60));
  // Five seconds of frames: 55 lies inside the 50 to 57 band but below the software low of 57.
  for (int i = 0; i < 55 * 5; ++i) {
    gpu.tick(1.0 / 55);
    soft.tick(1.0 / 55);
  }
  EXPECT_EQ(gpu.quality(), 1);
  EXPECT_LT(soft.quality(), 0.9);
}

TEST(Sensitivity, ScalesOnlyTheRenderIntensityAndDensity) {
  // The gains fit 1 + 2 * (slider - 0.55), held at 0.2 or more: 0.1 would otherwise give 0.1.
  const struct { double slider, gain; } cases[] = {{0.55, 1}, {0.1, 0.2}, {0.9, 1.7}, {0.3, 0.5}};
  for (const auto& c : cases) {
    EXPECT_NEAR(sensitivityGain(c.slider), c.gain, 1e-12);
    visual::DirectorState s;
    s.intensity = 0.5;
    s.density = 0.4;
    s.render.intensity = 0.5;
    s.render.density = 0.8;
    applySensitivity(s, c.slider);
    EXPECT_NEAR(s.render.intensity, std::min(1.0, 0.5 * c.gain), 1e-12);
    // At slider 0.9 this reaches the cap: 0.8 * 1.7 = 1.36 becomes 1.
    EXPECT_NEAR(s.render.density, std::min(1.0, 0.8 * c.gain), 1e-12);
    EXPECT_EQ(s.intensity, 0.5);
    EXPECT_EQ(s.density, 0.4);
  }
}

}  // namespace
}  // namespace velqa::runtime

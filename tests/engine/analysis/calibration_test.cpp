// Percentile mapping and the self-adapting normaliser.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/calibration.h"

namespace velqa::analysis {
namespace {

// Checks the mapping of a raw value onto 0 to 1 through three anchors, and the normaliser that
// moves such anchors toward its input. The mapping is tested as a plain table; the AdaptiveNorm
// tests start from a CORPUS entry, feed updates and read lo, mid and hi back. Update changes the
// state while peek must not, so the order and number of updates decide the expected values.
TEST(MapPercentile, AnchorsClampAndDegenerateRange) {
  const struct {
    const char* name;
    double v, lo, mid, hi, out;
  } cases[] = {
      {"lo maps to 0", 1, 1, 2, 4, 0},
      {"mid maps to 0.5", 2, 1, 2, 4, 0.5},
      {"hi maps to 1", 4, 1, 2, 4, 1},
      {"lower half is linear", 1.5, 1, 2, 4, 0.25},
      {"upper half is linear", 3, 1, 2, 4, 0.75},
      {"below lo clamps", -5, 1, 2, 4, 0},
      {"above hi clamps", 50, 1, 2, 4, 1},
      {"hi equal to lo", 3, 2, 2, 2, 0.5},
      {"hi below lo", 0, 5, 3, 1, 0.5},
      {"mid equal to lo does not divide by zero", 1.5, 1, 1, 2, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(mapPercentile(c.v, c.lo, c.mid, c.hi), c.out, 1e-9);
  }
  EXPECT_EQ(clamp01(std::nan("")), 0);
  EXPECT_EQ(clamp01(-1), 0);
  EXPECT_EQ(clamp01(2), 1);
}

TEST(AdaptiveNorm, ConstantInputSettlesAtTheMinimumSpread) {
  const PercentileAnchors a = CORPUS.tonality;  // 1.54 / 1.78 / 2.11
  AdaptiveNorm n(a);
  const double v = 3.0;
  double out = 0;
  for (int i = 0; i < 5000; ++i) out = n.update(v);
  // The spread has a floor, or a constant input would pull lo and hi together. Here half is (2.11
  // - 1.54) * 0.25 = 0.1425, so the anchors settle near 2.8575 and 3.1425.
  const double half = (a.p95 - a.p5) * 0.25;
  EXPECT_NEAR(n.mid(), v, 1e-6);
  EXPECT_NEAR(out, 0.5, 1e-3);
  EXPECT_NEAR(n.lo(), v - half, 1e-3);
  EXPECT_NEAR(n.hi(), v + half, 1e-3);
}

TEST(AdaptiveNorm, LouderPassageReadsHighThenDriftsBack) {
  AdaptiveNorm n(CORPUS.energy);
  for (int i = 0; i < 600; ++i) n.update(0.15);
  const double first = n.update(0.6);
  EXPECT_GT(first, 0.95);
  double later = first;
  for (int i = 0; i < 600; ++i) later = n.update(0.6);
  EXPECT_LT(later, 0.6);
  EXPECT_GT(later, 0.4);
  // Expansion toward a new extreme is four times the median rate; relaxing is slower.
  AdaptiveNorm e(CORPUS.energy);
  const double hi0 = e.hi();
  e.update(1.45);
  // With hi0 at 0.45 the step is 1.0 * 0.08, giving 0.53.
  EXPECT_NEAR(e.hi(), hi0 + (1.45 - hi0) * 0.02 * 4, 1e-12);
  AdaptiveNorm r(CORPUS.energy);
  r.update(0.3);  // below hi: hi relaxes at a quarter of the rate
  EXPECT_NEAR(r.hi(), 0.45 + (0.3 - 0.45) * 0.02 * 0.25, 1e-12);
}

TEST(AdaptiveNorm, PeekNeverChangesLaterResults) {
  AdaptiveNorm a(CORPUS.bass), b(CORPUS.bass);
  for (int i = 0; i < 100; ++i) {
    const double v = 0.1 + 0.3 * std::abs(std::sin(i * 0.37));
    // The peeks lie above and below the real input, so a leak into either end would break the
    // exact equality with b.
    a.peek(v * 3);
    a.peek(-v);
    EXPECT_EQ(a.update(v), b.update(v));
  }
  EXPECT_EQ(a.peek(0.2), b.peek(0.2));
}

TEST(AdaptiveNorm, NonFiniteInputLeavesTheAnchorsAlone) {
  AdaptiveNorm n(CORPUS.width);
  const double lo = n.lo(), mid = n.mid(), hi = n.hi();
  // A NaN blended into an anchor would never leave it, hence the neutral 0.5 and exact
  // comparisons.
  EXPECT_EQ(n.update(std::nan("")), 0.5);
  EXPECT_EQ(n.update(INFINITY), 0.5);
  EXPECT_EQ(n.lo(), lo);
  EXPECT_EQ(n.mid(), mid);
  EXPECT_EQ(n.hi(), hi);
}

}  // namespace
}  // namespace velqa::analysis

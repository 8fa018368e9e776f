// The FFT kernel and the analyser maths: live channel analyser, offline simulator, stereo
// read-outs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/analysis/fft.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {
namespace {

// Feeds synthetic signals whose spectra can be worked out by hand through the FFT and the
// analysers built on it, then compares levels, bands and stereo read-outs with those values. Most
// inputs are sines placed by bin: the frequency is scaled by FFT_SIZE and not by n, so a tone
// keeps its bin whatever its length. The analysers hold state between calls, so the order of
// writes, updates and reads is part of what each test checks. Random inputs use fixed seeds, which
// keeps failures repeatable.
std::vector<float> sine(size_t n, double bin, double amp, size_t offset = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(
        amp * std::sin(2 * M_PI * bin * static_cast<double>(i + offset) / FFT_SIZE));
  }
  return v;
}

TEST(Radix2Fft, MatchesADirectTransform) {
  for (size_t n : {2u, 8u, 64u, 256u}) {
    SCOPED_TRACE(n);
    // Seeding with n gives each size its own input and the same one on each run.
    std::mt19937 gen(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> x(n);
    for (double& v : x) v = u(gen);
    Radix2Fft fft(n);
    std::vector<double> mag(n / 2);
    fft.magnitudes(x, mag);
    for (size_t k = 0; k < n / 2; ++k) {
      std::complex<double> s = 0;
      for (size_t i = 0; i < n; ++i)
        s += x[i] * std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
      // Only the lower n/2 bins are compared, and the reference sum is divided by n because
      // magnitudes() returns normalised values.
      EXPECT_NEAR(mag[k], std::abs(s) / double(n), 1e-12);
    }
  }
  // 12 is not a power of two, so a radix-2 transform cannot split it and the constructor has to
  // throw.
  EXPECT_THROW(Radix2Fft(12), std::invalid_argument);
}

TEST(SpectrumSim, SilenceSineAndByteMapping) {
  SpectrumSim sim;
  const std::vector<float>& silent = sim.update(std::vector<float>(FFT_SIZE, 0.0f));
  EXPECT_EQ(*std::max_element(silent.begin(), silent.end()), 0);
  // A missing tail reads as silence too.
  EXPECT_EQ(*std::max_element(sim.update({}).begin(), sim.update({}).end()), 0);

  // A bin-centred sine of amplitude A: |X|/N = 0.42·A/2 at its bin; with no smoothing the byte
  // level is round((20·log10(0.21·A) + 100) / 70 × 255).
  SpectrumSim raw(0);
  const double a = 0.001;
  const std::vector<float>& s = raw.update(sine(FFT_SIZE, 100, a));
  // For a = 0.001 the magnitude is 0.00021, or −73.56 dB; (−73.56 + 100) / 70 × 255 = 96.33 rounds
  // to 96, so the expected level is 96/255 ≈ 0.376.
  const double expected = std::round((20 * std::log10(0.21 * a) + 100) / 70 * 255) / 255;
  EXPECT_NEAR(s[100], expected, 1e-6);
  EXPECT_EQ(std::max_element(s.begin(), s.end()) - s.begin(), 100);
  // Far from the sine the Blackman leakage is below the range.
  EXPECT_EQ(s[400], 0);
}

TEST(SpectrumSim, SmoothingDecaysOverUpdates) {
  SpectrumSim smooth;  // 0.6
  const std::vector<float> tone = sine(FFT_SIZE, 50, 0.01);
  // The smoothed magnitude approaches its limit as 0.6 to the power of the update count; after 30
  // updates about 2e-7 of the gap is left, so the next read is steady.
  for (int i = 0; i < 30; ++i) smooth.update(tone);
  const float steady = smooth.update(tone)[50];
  // After the tone stops each update multiplies the magnitude by 0.6: −4.44 dB, about
  // 16 byte levels.
  const float once = smooth.update(std::vector<float>(FFT_SIZE, 0.0f))[50];
  // The fall is 4.44 / 70 × 255 ≈ 16.2 levels. Both readings are already rounded to whole levels,
  // so their difference may be off by up to one, hence the tolerance of 1.01.
  EXPECT_NEAR((steady - once) * 255, 20 * std::log10(1 / 0.6) / 70 * 255, 1.01);
  SpectrumSim none(0);
  none.update(tone);
  EXPECT_EQ(none.update(std::vector<float>(FFT_SIZE, 0.0f))[50], 0);
}

TEST(ChannelAnalyser, TruncatesWhereTheSimulatorRounds) {
  ChannelAnalyser live;
  SpectrumSim sim;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<float> block(FFT_SIZE);
  for (float& v : block) v = u(gen);
  live.write(block);
  const std::array<uint8_t, BIN_COUNT> bytes = live.readBytes();
  const std::vector<float>& rounded = sim.update(block);
  int differ = 0;
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    // The simulator returns level / 255 as a float; scaling and rounding recovers the whole byte
    // so it can be compared with the live one.
    const int simByte = static_cast<int>(std::lround(rounded[k] * 255));
    // Truncating and rounding the same value differ by 0 or 1, and the rounded one is never lower:
    // 96.7 gives 96 live and 97 simulated.
    ASSERT_GE(simByte, bytes[k]);
    ASSERT_LE(simByte - bytes[k], 1);
    differ += simByte != bytes[k];
  }
  // Without a lower bound the test would also pass if both sides converted levels the same way.
  EXPECT_GT(differ, 100);  // about half the levels round up
}

TEST(ChannelAnalyser, SecondReadInOneQuantumDoesNotSmoothAgain) {
  const std::vector<float> tone = sine(FFT_SIZE + 256, 40, 0.02);
  ChannelAnalyser twice, once;
  for (ChannelAnalyser* a : {&twice, &once}) a->write(std::span<const float>(tone).first(FFT_SIZE));
  twice.readBytes();
  once.readBytes();
  // Silence arrives; the twice-read analyser reads two times within the same quantum.
  const std::vector<float> quiet(RENDER_QUANTUM, 0.0f);
  // One quantum of silence moves the window on, so the next read has a new spectrum to blend with
  // the smoothed state from the first read.
  twice.write(quiet);
  once.write(quiet);
  const auto a = twice.readBytes();
  const auto b = twice.readBytes();
  const auto c = once.readBytes();
  EXPECT_EQ(a, b);
  // The analyser read once is the control: if the extra read had advanced the smoothing, the two
  // would no longer agree.
  EXPECT_EQ(b, c);
  // The next quantum smooths again.
  twice.write(quiet);
  EXPECT_NE(twice.readBytes(), b);
}

TEST(ChannelAnalyser, NonFiniteSamplesDoNotStick) {
  ChannelAnalyser a;
  std::vector<float> bad(FFT_SIZE, NAN);
  // Smoothing mixes the old state into the new one, and any multiple of NaN is NaN, so a single
  // bad block kept in the state would spoil every later read.
  a.write(bad);
  const auto poisoned = a.readBytes();
  EXPECT_EQ(*std::max_element(poisoned.begin(), poisoned.end()), 0);
  a.write(sine(FFT_SIZE, 30, 0.05));
  const auto healed = a.readBytes();
  // Unsmoothed, this tone would sit near level 220 (0.21 × 0.05 is −39.6 dB); 150 leaves room for
  // a first read that smoothing holds down.
  EXPECT_GT(healed[30], 150);
}

TEST(StereoAnalyser, AttachDetachAndBandLayout) {
  StereoAnalyser s;
  EXPECT_FALSE(s.readChannels());
  EXPECT_TRUE(s.read(16).amp.empty());
  EXPECT_FALSE(s.readFeatures());

  const struct {
    int band;
    size_t lo, hi;
  } layout[] = {{0, 0, 4}, {1, 4, 14}, {15, 547, 614}};
  // hi is exclusive, so neighbouring bands meet without a gap or overlap: band 0 ends at 4, where
  // band 1 starts. Bands widen with frequency, from 4 bins to 67 here.
  for (const auto& c : layout) {
    SCOPED_TRACE(c.band);
    const BinRange r = readBandRange(c.band, 16, BIN_COUNT);
    EXPECT_EQ(r.lo, c.lo);
    EXPECT_EQ(r.hi, c.hi);
  }

  s.attachSamples(48000);
  // A tone in the left channel only: full-left pan in its band, width 1.
  const std::vector<float> left = sine(FFT_SIZE, 20, 0.2);
  const std::vector<float> right(FFT_SIZE, 0.0f);
  s.write(left, right);
  const std::optional<ChannelSpectra> ch = s.readChannels();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->sampleRate, 48000);
  EXPECT_GT(ch->l[20], 0.9);
  EXPECT_EQ(ch->r[20], 0);
  const StereoBandReading r = s.read(16);
  ASSERT_EQ(r.amp.size(), 16u);
  EXPECT_EQ(r.pan[2], -1);  // bins 14..29 hold the tone
  EXPECT_NEAR(r.width, 1, 1e-12);
  EXPECT_GT(r.flat[2], 0);

  const std::optional<FeatureReading> f = s.readFeatures();
  ASSERT_TRUE(f);
  // Reading the features is what feeds the chroma accumulator, so this check has to follow
  // readFeatures().
  EXPECT_GT(*std::max_element(s.chromaAccum().begin(), s.chromaAccum().end()), 0);
  // Detaching forgets everything, including the accumulated chroma.
  s.detach();
  EXPECT_FALSE(s.readChannels());
  // Attaching again without writing shows that no samples, smoothing or chroma survive from the
  // earlier session.
  s.attachSamples(44100);
  EXPECT_EQ(*std::max_element(s.chromaAccum().begin(), s.chromaAccum().end()), 0);
  const std::optional<ChannelSpectra> fresh = s.readChannels();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*std::max_element(fresh->l.begin(), fresh->l.end()), 0);
}

TEST(StereoAnalyser, InterleavedWritesEqualSplitWrites) {
  StereoAnalyser a, b;
  a.attachSamples(48000);
  b.attachSamples(48000);
  // The channels get different bins and amplitudes, so swapped or mixed channels would change the
  // spectra.
  const std::vector<float> l = sine(1000, 33, 0.1), r = sine(1000, 71, 0.05);
  std::vector<float> inter;
  for (size_t i = 0; i < l.size(); ++i) {
    inter.push_back(l[i]);
    inter.push_back(r[i]);
  }
  a.write(l, r);
  b.writeInterleaved(inter);
  const auto ca = a.readChannels();
  const auto cb = b.readChannels();
  ASSERT_TRUE(ca && cb);
  EXPECT_TRUE(std::equal(ca->l.begin(), ca->l.end(), cb->l.begin()));
  EXPECT_TRUE(std::equal(ca->r.begin(), ca->r.end(), cb->r.begin()));
}

}  // namespace
}  // namespace velqa::analysis

namespace velqa::analysis {
namespace {

TEST(CopyWindow, EdgesReadAsSilence) {
  const std::vector<float> s = {1, 2, 3, 4, 5};
  const struct {
    long long end;
    std::vector<float> block;
  } cases[] = {{3, {0, 1, 2, 3}}, {5, {2, 3, 4, 5}},  {7, {4, 5, 0, 0}},
               {0, {0, 0, 0, 0}}, {-2, {0, 0, 0, 0}}, {20, {0, 0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // Prefilling with 9 exposes any element the copy leaves untouched, since silence must be
    // written as zeros.
    std::vector<float> b(4, 9.0f);
    // The block covers the indices from end − 4 up to but not including end. With end = 7 these
    // are 3 to 6: 4 and 5 exist, the other two lie past the data and become 0.
    copyWindowEndingAt(s, c.end, b);
    EXPECT_EQ(b, c.block);
  }
}

}  // namespace
}  // namespace velqa::analysis

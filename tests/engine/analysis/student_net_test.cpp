// The student network: the weights file's rules, the mel filterbank, the network's maths on
// weights the test writes, peak picking, refusals and cancellation, the student's records.
#include "engine/analysis/student_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/analysis/map_maker.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {
namespace {

// Writes a weights file: header fields as given, then `params` (all zero when empty, of the
// length the shape needs).
struct WeightsSpec {
  const char* magic = "VELS";
  uint32_t version = 1, ch = 4, bands = 8;
  std::vector<uint32_t> dils = {1};
  std::vector<float> params;
};

void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

std::vector<uint8_t> writeWeights(const WeightsSpec& s) {
  std::vector<uint8_t> b(s.magic, s.magic + 4);
  putU32(b, s.version);
  putU32(b, s.ch);
  putU32(b, s.bands);
  putU32(b, static_cast<uint32_t>(s.dils.size()));
  for (uint32_t d : s.dils) putU32(b, d);
  std::vector<float> params = s.params;
  if (params.empty()) params.resize(studentParamCount(s.ch, s.bands, s.dils.size()), 0.0f);
  for (float f : params) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(b, bits);
  }
  return b;
}

TEST(StudentWeights, ParserRules) {
  const size_t exact = 20 + 4 + 4 * studentParamCount(4, 8, 1);
  const struct {
    const char* name;
    WeightsSpec spec;
    long sizeChange;  // bytes added (+) or cut (-) at the end
    bool ok;
  } cases[] = {
      {"exact length", {}, 0, true},
      {"one byte longer", {}, +1, false},
      {"one byte shorter", {}, -1, false},
      {"wrong magic", {.magic = "VELZ"}, 0, false},
      {"version 2", {.version = 2}, 0, false},
      {"ch 6 is not a multiple of 4", {.ch = 6}, 0, false},
      {"ch 516", {.ch = 516}, 0, false},
      {"bands 7", {.bands = 7}, 0, false},
      {"bands 257", {.bands = 257}, 0, false},
      {"dilation 0", {.dils = {1, 0}}, 0, false},
      {"dilation 4097", {.dils = {4097}}, 0, false},
      {"dilation 4096", {.dils = {4096}}, 0, true},
      {"no blocks", {.dils = {}}, 0, false},
      {"33 blocks", {.dils = std::vector<uint32_t>(33, 1)}, 0, false},
      {"48 bands, 3 blocks", {.ch = 8, .bands = 48, .dils = {1, 2, 4}}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = writeWeights(c.spec);
    if (c.sizeChange > 0) b.push_back(0);
    if (c.sizeChange < 0) b.pop_back();
    const auto m = parseStudentWeights(b);
    EXPECT_EQ(m.has_value(), c.ok);
  }
  EXPECT_EQ(writeWeights({}).size(), exact);

  // Short buffers, a header longer than the buffer, and a non-finite parameter.
  std::vector<uint8_t> b = writeWeights({});
  EXPECT_FALSE(parseStudentWeights(std::span(b).first(19)));
  std::vector<uint8_t> header = writeWeights({.dils = std::vector<uint32_t>(32, 1)});
  header.resize(24);
  EXPECT_FALSE(parseStudentWeights(header));
  WeightsSpec nan;
  nan.params.resize(studentParamCount(4, 8, 1), 0.0f);
  nan.params[17] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(parseStudentWeights(writeWeights(nan)));
  nan.params[17] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(parseStudentWeights(writeWeights(nan)));
}

TEST(StudentNetwork, ZeroWeightsGiveOneHalfAndPeaksEverywhere) {
  const auto m = parseStudentWeights(writeWeights({.dils = {1, 3}}));
  ASSERT_TRUE(m);
  const size_t n = 50;
  std::vector<float> bands(n * 8);
  for (size_t i = 0; i < bands.size(); ++i) bands[i] = static_cast<float>(i % 7) / 7;
  const auto act = runStudent(*m, bands, n);
  ASSERT_TRUE(act);
  for (size_t t = 0; t < n; ++t) {
    EXPECT_FLOAT_EQ(act->beat[t], 0.5f);
    EXPECT_FLOAT_EQ(act->down[t], 0.5f);
  }
  // Every frame not lower than its neighbours and spaced far enough is a peak.
  const auto peaks = pickPeaks(act->beat, 0.3f, 15);
  ASSERT_EQ(peaks.size(), 4u);
  EXPECT_EQ(peaks[0].frame, 1u);
  EXPECT_EQ(peaks[1].frame, 16u);
  EXPECT_EQ(peaks[3].frame, 46u);
  EXPECT_TRUE(pickPeaks(act->beat, 0.6f, 1).empty());
}

// A network of 4 channels over 8 bands whose channel 0 copies band 3 and whose beat head reads
// channel 0; the down head reads channel 1, which stays 0.
WeightsSpec passBand3(float blockScale, float copyInBlock) {
  WeightsSpec s;
  s.dils = {2};
  s.params.assign(studentParamCount(4, 8, 1), 0.0f);
  const size_t ch = 4, bands = 8;
  s.params[(0 * bands + 3) * 3 + 1] = 1;  // input conv: out 0 <- band 3, centre tap
  size_t at = ch * bands * 3 + ch;
  s.params[at + (0 * ch + 0) * 3 + 1] = copyInBlock;  // block conv: out 0 <- channel 0
  at += ch * ch * 3 + ch;
  s.params[at + 0] = blockScale;  // scale of channel 0
  at += 2 * ch;
  s.params[at + 0] = 10;          // beat head weight of channel 0
  s.params[at + 2 * ch] = -5;     // beat bias
  s.params[at + 2 * ch + 1] = 0;  // down bias
  return s;
}

TEST(StudentNetwork, HandBuiltNetworkPassesOneBandThrough) {
  const auto m = parseStudentWeights(writeWeights(passBand3(0, 0)));
  ASSERT_TRUE(m);
  const size_t n = 100;
  std::vector<float> bands(n * 8, 0.0f);
  for (size_t t : {10, 40, 70}) bands[t * 8 + 3] = 1;
  bands[55 * 8 + 2] = 1;  // another band is ignored
  const auto act = runStudent(*m, bands, n);
  ASSERT_TRUE(act);
  const auto peaks = pickPeaks(act->beat, 0.3f, 5);
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_EQ(peaks[0].frame, 10u);
  EXPECT_EQ(peaks[1].frame, 40u);
  EXPECT_EQ(peaks[2].frame, 70u);
  EXPECT_NEAR(act->beat[10], 1 / (1 + std::exp(-5.0)), 1e-6);
  EXPECT_NEAR(act->beat[11], 1 / (1 + std::exp(5.0)), 1e-6);
  EXPECT_FLOAT_EQ(act->down[40], 0.5f);
}

TEST(StudentNetwork, GroupNormEluAndResidual) {
  // Two frames, band 3 = [1, 3]: the block copies channel 0 (alone in its group), normalises
  // it to about [-1, 1], scales by 1, applies ELU and adds it back.
  const auto m = parseStudentWeights(writeWeights(passBand3(1, 1)));
  ASSERT_TRUE(m);
  std::vector<float> bands(2 * 8, 0.0f);
  bands[0 * 8 + 3] = 1;
  bands[1 * 8 + 3] = 3;
  const auto act = runStudent(*m, bands, 2);
  ASSERT_TRUE(act);
  const double s = 1 / std::sqrt(1 + 1e-5);
  const double a0 = 1 + std::expm1(-s), a1 = 3 + s;
  EXPECT_NEAR(act->beat[0], 1 / (1 + std::exp(-(10 * a0 - 5))), 1e-5);
  EXPECT_NEAR(act->beat[1], 1 / (1 + std::exp(-(10 * a1 - 5))), 1e-5);
}

TEST(StudentNetwork, RefusesUnreasonableWorkAndStopsWhenCancelled) {
  StudentModel huge;
  huge.ch = 512;
  huge.bands = 48;
  huge.dils.assign(32, 1);  // 25 million multiply-adds per frame
  EXPECT_FALSE(studentWorkAcceptable(huge, 1));
  EXPECT_FALSE(runStudent(huge, std::vector<float>(48), 1));  // refused before touching weights

  const auto m = parseStudentWeights(writeWeights({.ch = 8, .bands = 48, .dils = {1, 2}}));
  ASSERT_TRUE(m);
  EXPECT_TRUE(studentWorkAcceptable(*m, 60 * 600));
  EXPECT_FALSE(studentWorkAcceptable(*m, static_cast<size_t>(STUDENT_MAX_ACTIVATIONS / 8) + 1));
  const std::vector<float> bands(100 * 48, 0.1f);
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(runStudent(*m, bands, 100, &cancel));
  cancel = false;
  EXPECT_TRUE(runStudent(*m, bands, 100, &cancel));
  EXPECT_FALSE(runStudent(*m, bands, 101));  // the input does not hold 101 frames
}

TEST(StudentMel, FilterbankShape) {
  const std::vector<float> fb = melFilterbank(48000);
  ASSERT_EQ(fb.size(), STUDENT_BANDS * BIN_COUNT);
  const double binHz = 48000.0 / FFT_SIZE;
  for (size_t b = 0; b < STUDENT_BANDS; ++b) {
    double sum = 0;
    for (size_t k = 0; k < BIN_COUNT; ++k) sum += fb[b * BIN_COUNT + k];
    EXPECT_TRUE(std::abs(sum - 1) < 1e-5 || sum == 0) << b;
  }
  // The first filter peaks at about 68 Hz.
  size_t peak = 0;
  for (size_t k = 0; k < BIN_COUNT; ++k) {
    if (fb[k] > fb[peak]) peak = k;
  }
  EXPECT_NEAR(static_cast<double>(peak) * binHz, 68, binHz);
  // The last ends at 16 kHz.
  const float* last = fb.data() + (STUDENT_BANDS - 1) * BIN_COUNT;
  const size_t edge = static_cast<size_t>(16000 / binHz);
  EXPECT_GT(last[edge - 2], 0);
  EXPECT_EQ(last[edge + 1], 0);
  // Bands are quantised to byte levels.
  std::vector<float> spectrum(BIN_COUNT, 0.3f), out(STUDENT_BANDS);
  melBands(fb, spectrum, out);
  for (float v : out) EXPECT_FLOAT_EQ(v, std::round(v * 255) / 255);
  EXPECT_NEAR(out[20], 0.3, 1.0 / 255);
}

TEST(StudentRecords, PeaksBecomeBeatsTempoAndLock) {
  // Beat peaks every 30 frames (0.5 s at 60 fps) from 2 s on; downbeat peaks every 4th.
  const size_t n = 20 * 60;
  StudentActivations act;
  act.beat.assign(n, 0.05f);
  act.down.assign(n, 0.05f);
  for (size_t f = 120; f + 1 < n; f += 30) {
    act.beat[f] = 0.9f;
    if ((f - 120) % 120 == 0) act.down[f] = 0.5f;
  }
  const MapRecords r = studentRecords(act, 1.0 / 60, 20, {});
  EXPECT_EQ(r.lockTime, 2);
  ASSERT_FALSE(r.beats.empty());
  EXPECT_NEAR(r.beats.front().t, 2, 1e-9);
  EXPECT_EQ(r.confPerSecond.size(), 20u);
  EXPECT_FLOAT_EQ(static_cast<float>(r.confPerSecond[1].conf), 0.05f);
  ASSERT_GE(r.tempo.size(), 10u);
  EXPECT_NEAR(r.tempo.front(), 120, 1e-6);
  ASSERT_GE(r.downbeats.size(), 4u);
  EXPECT_NEAR(r.downbeats[1].t, 4, 1e-9);
  // Enough confident live downbeats are kept instead of the network's.
  const std::vector<TimedConfidence> live = {{1, 0.5}, {3, 0.5}, {5, 0.5}, {7, 0.5}};
  EXPECT_EQ(studentRecords(act, 1.0 / 60, 20, live).downbeats.size(), 4u);
  const auto grid = deriveGrid(r);
  ASSERT_TRUE(grid);
  EXPECT_NEAR(grid->bpm, 120, 0.01);
}

}  // namespace
}  // namespace velqa::analysis

// Bands, onsets, AudioFrame builders, reactive bindings and spectral features.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/analysis/bands.h"
#include "engine/analysis/features.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {
namespace {

std::vector<float> filled(size_t n, float v) {
  return std::vector<float>(n, v);
}

TEST(AudioBands, BordersAndScaling) {
  std::vector<float> bassOnly(1024, 0.0f);
  for (size_t i = 0; i < 81; ++i) bassOnly[i] = 0.5f;  // bins below the bass border (81)
  std::vector<float> trebleOnly(1024, 0.0f);
  for (size_t i = 358; i < 1024; ++i) trebleOnly[i] = 0.2f;
  const struct {
    const char* name;
    std::vector<float> fft;
    double bass, mid, treble, rms;
  } cases[] = {
      {"empty", {}, 0, 0, 0, 0},
      {"all ones clip to 1", filled(1024, 1.0f), 1, 1, 1, 1},
      {"bass bins only", bassOnly, 0.75, 0, 0, std::sqrt(81 * 0.25 / 1024) * 3},
      {"treble bins only", trebleOnly, 0, 0, 0.3, std::min(1.0, std::sqrt(666 * 0.04 / 1024) * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CoarseBands b = computeAudioBands(c.fft);
    EXPECT_NEAR(b.bass, c.bass, 1e-6);
    EXPECT_NEAR(b.mid, c.mid, 1e-6);
    EXPECT_NEAR(b.treble, c.treble, 1e-6);
    EXPECT_NEAR(b.rms, c.rms, 1e-6);
  }
}

TEST(BeatDetector, ThresholdFloorAndRefractory) {
  BeatDetector d;
  // Quiet bass never beats, however sudden.
  EXPECT_FALSE(d.detect(0.15, 0.0));
  // A jump well above the running average beats...
  EXPECT_TRUE(d.detect(0.8, 1.0));
  // ...but not again within 0.18 s, even when louder.
  EXPECT_FALSE(d.detect(1.0, 1.1));
  // A steady level stops beating once the average catches up.
  int beats = 0;
  for (int i = 0; i < 200; ++i) beats += d.detect(0.5, 2.0 + i * 0.2) ? 1 : 0;
  EXPECT_LT(beats, 20);
}

TEST(SpectralFlux, FirstCallLengthChangeAndBounds) {
  SpectralFlux flux;
  const OnsetStrengths first = flux.compute(filled(1024, 0.2f));
  EXPECT_EQ(first.kick + first.snare + first.hats, 0);
  // A rise gives positive, capped strengths.
  const OnsetStrengths rise = flux.compute(filled(1024, 0.9f));
  EXPECT_DOUBLE_EQ(rise.kick, 1);
  EXPECT_DOUBLE_EQ(rise.snare, 1);
  EXPECT_DOUBLE_EQ(rise.hats, 1);
  // A decreasing spectrum has no positive flux anywhere.
  const OnsetStrengths fall = flux.compute(filled(1024, 0.1f));
  EXPECT_EQ(fall.kick + fall.snare + fall.hats, 0);
  // A length change restarts: zeros, whatever the content.
  const OnsetStrengths changed = flux.compute(filled(512, 1.0f));
  EXPECT_EQ(changed.kick + changed.snare + changed.hats, 0);
  // A smaller rise than the remembered peak reads below 1.
  flux.compute(filled(512, 0.0f));
  flux.compute(filled(512, 1.0f));
  flux.compute(filled(512, 0.0f));
  const OnsetStrengths half = flux.compute(filled(512, 0.5f));
  EXPECT_NEAR(half.kick, 0.5 / 0.999 / 0.999, 1e-3);
  EXPECT_LE(half.kick, 1);
}

TEST(AudioFrames, FromSpectrumAndSynthetic) {
  const AudioFrame f = toAudioFrame(filled(1024, 1.0f), 3.5, true, OnsetStrengths{0.1, 0.2, 0.3});
  EXPECT_TRUE(f.beat);
  EXPECT_TRUE(f.onset);
  EXPECT_FALSE(f.downbeat);
  EXPECT_EQ(f.bpm, 0);
  EXPECT_EQ(f.energy, 1);
  EXPECT_EQ(f.bands.lowMid, 1);
  EXPECT_EQ(f.onsets.snare, 0.2);
  EXPECT_EQ(f.timeSec, 3.5);

  const double beat = 60.0 / 124;
  const struct {
    const char* name;
    double t;
    bool beat, downbeat;
    double kick, snare;
  } cases[] = {
      {"bar start", 0, true, true, 1, 0},
      {"mid beat", 0.5 * beat, false, false, std::pow(0.5, 6), 0},
      {"second beat is a snare beat", 1.5 * beat, false, false, std::pow(0.5, 6), std::pow(0.5, 8)},
      {"fifth beat is a downbeat", 4 * beat, true, true, 1, 0},
      {"third beat is not", 2 * beat, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioFrame s = syntheticAudioFrame(c.t + 1e-9);
    EXPECT_EQ(s.beat, c.beat);
    EXPECT_EQ(s.downbeat, c.downbeat);
    EXPECT_NEAR(s.onsets.kick, c.kick, 1e-6);
    EXPECT_NEAR(s.onsets.snare, c.snare, 1e-6);
    EXPECT_EQ(s.bpm, 124);
  }
}

TEST(ReactiveRuntime, AttackReleaseAndSumming) {
  ReactiveRuntime rt({ReactiveBinding{"bass", "zoom", 1.0},
                      ReactiveBinding{"beat", "zoom", 0.5, "pulse"},
                      ReactiveBinding{"kick", "nosuchTarget", 1.0}});
  AudioFrame a;
  a.bands.bass = 0.8;
  a.beat = true;
  ParamMap p = rt.evaluate(a);
  EXPECT_EQ(p.size(), defaultTargets().size());  // unknown targets add no key
  EXPECT_NEAR(p["zoom"], 1 + 0.8 + 0.5, 1e-12);  // both bindings on top of the default 1
  // The bass drops to 0.5: the value falls no faster than the release, never below target.
  a.bands.bass = 0.5;
  a.beat = false;
  p = rt.evaluate(a);
  EXPECT_NEAR(p["zoom"], 1 + 0.8 * 0.85 + 0.5 * 0.85, 1e-12);
  a.bands.bass = 0.7;
  p = rt.evaluate(a);
  EXPECT_NEAR(p["zoom"], 1 + 0.7 + 0.5 * 0.85 * 0.85, 1e-12);
  // A tuning overrides the binding's own release and scales the gain.
  a.bands.bass = 0;
  p = rt.evaluate(a, ReactiveTuning{2.0, std::nullopt, 0.5});
  EXPECT_NEAR(p["zoom"], 1 + 0.7 * 0.5 + 0.5 * 0.85 * 0.85 * 0.5, 1e-12);
}

TEST(ReactiveRuntime, Curves) {
  const struct {
    const char* curve;
    double x, y;
  } cases[] = {{"exp", 0.5, 0.25}, {"log", 0.25, 0.5},           {"smoothstep", 0.5, 0.5},
               {"pulse", 1, 1},    {"linear", -0.3, -0.3},       {"whatever", 0.7, 0.7},
               {"exp", -0.5, 0},   {"smoothstep", 0.25, 0.15625}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve);
    EXPECT_NEAR(applyCurve(c.curve, c.x), c.y, 1e-12);
  }
  AudioFrame a;
  EXPECT_EQ(reactiveInput(a, "noSuchBand"), 0);
  a.bands.highMid = 0.4;
  EXPECT_EQ(reactiveInput(a, "highMid"), 0.4);
}

TEST(Chroma, PitchClassesAndLimits) {
  // 1024 bins at 48 kHz: bin i is i × 23.4375 Hz. Bin 19 (445 Hz) rounds to A.
  std::vector<float> a(1024, 0.0f);
  a[19] = 1;
  Chroma c = computeChroma(a, 48000);
  EXPECT_EQ(c[9], 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), 0.0), 11);
  // Bins below 55 Hz and above 5 kHz are ignored; a zero rate gives zeros.
  std::vector<float> outside(1024, 0.0f);
  outside[2] = 1;    // 47 Hz
  outside[214] = 1;  // 5016 Hz
  c = computeChroma(outside, 48000);
  EXPECT_EQ(*std::max_element(c.begin(), c.end()), 0);
  c = computeChroma(a, 0);
  EXPECT_EQ(*std::max_element(c.begin(), c.end()), 0);
}

TEST(Chroma, DominantPitch) {
  Chroma zero{};
  EXPECT_EQ(dominantPitch(zero).pc, -1);
  EXPECT_EQ(dominantPitch(zero).strength, 0);
  Chroma tie{};
  tie[4] = 1;
  tie[7] = 1;
  const DominantPitch d = dominantPitch(tie);
  EXPECT_EQ(d.pc, 4);  // the first of equals
  EXPECT_NEAR(d.strength, (1 - 2.0 / 12) / 1.000001, 1e-9);
}

TEST(SpectralShape, CentroidRolloffFlatness) {
  std::vector<float> flat(11, 1.0f);
  std::vector<float> top(11, 0.0f);
  top[10] = 1;
  std::vector<float> low(11, 0.0f);
  low[0] = 1;
  const struct {
    const char* name;
    std::vector<float> mag;
    double centroid, rolloff, flatness;
  } cases[] = {
      {"flat", flat, 0.5, 0.9, 1},
      {"top bin", top, 1, 1,
       std::pow(1e-6, 0.9) * std::pow(1.000001, 0.1) / ((9e-6 + 1.000001) / 10)},
      {"lowest bin", low, 0, 0, 1},  // flatness skips bin 0: all the rest are equal
      {"single bin", {1.0f}, 0, 0, 0},
      {"silent", filled(11, 0), 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(spectralCentroid(c.mag), c.centroid, 1e-9);
    EXPECT_NEAR(spectralRolloff(c.mag), c.rolloff, 1e-9);
    EXPECT_NEAR(spectralFlatness(c.mag), c.flatness, 1e-6);
  }
}

Chroma rotatedProfile(const std::array<double, 12>& profile, int tonic) {
  Chroma c{};
  for (int i = 0; i < 12; ++i)
    c[static_cast<size_t>((i + tonic) % 12)] = profile[static_cast<size_t>(i)];
  return c;
}

TEST(KeyEstimate, ProfilesTiesAndSilence) {
  Chroma single{};
  single[7] = 1;
  const struct {
    const char* name;
    Chroma chroma;
    int tonic;
    const char* mode;
    double minStrength, maxStrength;
  } cases[] = {
      {"all zero is C major at strength 0", Chroma{}, 0, "major", 0, 0},
      {"D major profile", rotatedProfile(KS_MAJOR, 2), 2, "major", 0.9999, 1},
      {"A minor profile", rotatedProfile(KS_MINOR, 9), 9, "minor", 0.9999, 1},
      {"F# minor profile", rotatedProfile(KS_MINOR, 6), 6, "minor", 0.9999, 1},
      {"one pitch class picks it as tonic", single, 7, "major", 0.1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyEstimate k = estimateKey(c.chroma);
    EXPECT_EQ(k.tonic, c.tonic);
    EXPECT_EQ(k.mode, c.mode);
    EXPECT_GE(k.strength, c.minStrength);
    EXPECT_LE(k.strength, c.maxStrength);
  }
  EXPECT_EQ(pearson(std::vector<double>{1, 1, 1}, std::vector<double>{1, 2, 3}), 0);
  EXPECT_NEAR(pearson(std::vector<double>{1, 2, 3}, std::vector<double>{3, 2, 1}), -1, 1e-12);
}

TEST(PeakChroma, FindsTheNotesOfATriad) {
  // A C major triad (C4, E4, G4) with two harmonics each, through the analyser maths.
  SpectrumSim sim;
  std::vector<float> block(FFT_SIZE);
  for (size_t i = 0; i < FFT_SIZE; ++i) {
    double v = 0;
    for (double f : {261.63, 329.63, 392.0}) {
      v += 0.1 * std::sin(2 * M_PI * f * i / 48000) + 0.05 * std::sin(4 * M_PI * f * i / 48000);
    }
    block[i] = static_cast<float>(v);
  }
  const std::vector<float>& levels = sim.update(block);
  const Chroma c = computePeakChroma(levels, 48000);
  std::array<int, 12> order{};
  for (int i = 0; i < 12; ++i) order[static_cast<size_t>(i)] = i;
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return c[static_cast<size_t>(a)] > c[static_cast<size_t>(b)]; });
  std::vector<int> top(order.begin(), order.begin() + 3);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<int>{0, 4, 7}));
  const KeyEstimate k = estimateKey(c);
  EXPECT_EQ(k.tonic, 0);
  EXPECT_EQ(k.mode, "major");
}

}  // namespace
}  // namespace velqa::analysis

namespace velqa::analysis {
namespace {

TEST(PeakChroma, HarmonicsDoNotOutvoteTheirNote) {
  // A2 (110 Hz) with strong harmonics: the third (E) and fifth (C#) are not notes of their own.
  SpectrumSim sim;
  std::vector<float> block(FFT_SIZE);
  for (size_t i = 0; i < FFT_SIZE; ++i) {
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += 0.12 / h * std::sin(2 * M_PI * 110.0 * h * i / 48000);
    block[i] = static_cast<float>(v);
  }
  const Chroma c = computePeakChroma(sim.update(block), 48000);
  EXPECT_EQ(c[9], 1.0);
  EXPECT_LT(c[4], 0.5);
  EXPECT_LT(c[1], 0.5);
}

}  // namespace
}  // namespace velqa::analysis

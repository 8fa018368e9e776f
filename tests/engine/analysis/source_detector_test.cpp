// The source detector, its medians and the source tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/analysis/source_detector.h"
#include "engine/analysis/sources.h"
#include "engine/analysis/spectrum.h"
#include "signal_gen.h"

namespace velqa::analysis {
namespace {

TEST(SourceDetector, BandBinsAt48kHz) {
  const struct {
    const char* id;
    size_t lo, hi;
  } cases[] = {{"kick", 1, 6},  {"snare", 5, 94},    {"hats", 93, 683},
               {"bass", 1, 12}, {"harmony", 11, 94}, {"air", 93, 683}};
  // The cases must follow the order of DETECTOR_BANDS, because the index pairs them. Later tests
  // rely on the same order: 0 to 2 are the percussive bands, 3 to 5 the harmonic ones.
  for (size_t b = 0; b < DETECTOR_BANDS.size(); ++b) {
    SCOPED_TRACE(cases[b].id);
    EXPECT_STREQ(DETECTOR_BANDS[b].id, cases[b].id);
    // At 48 kHz the 1024 bins span 24000 Hz, so the kick's upper edge of 130 Hz lies at 5.55 and
    // rounds up to bin 6. With the fallback rate below it lies at 6.04 and gives bin 7. Both ends
    // are inclusive, and neighbouring bands overlap by a bin or two.
    const InclusiveBins r = detectorBandBins(DETECTOR_BANDS[b], 48000, 1024);
    EXPECT_EQ(r.lo, cases[b].lo);
    EXPECT_EQ(r.hi, cases[b].hi);
  }
  // A non-positive rate falls back to a 22050 Hz Nyquist frequency.
  EXPECT_EQ(detectorBandBins(DETECTOR_BANDS[0], 0, 1024).hi,
            static_cast<size_t>(std::ceil(130 / 22050.0 * 1024)));
}

TEST(SortedWindow, MedianMatchesAFullSort) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> level(0, 12);  // few levels: many equal values
  SortedWindow w(19);
  std::vector<float> ref;
  for (int step = 0; step < 2000; ++step) {
    // Fills the window to 10 values, then inserts or removes at random, and always removes at 19,
    // the size given to the constructor. The size therefore moves between 9 and 19, covering both
    // odd and even counts.
    const bool grow = ref.size() < 10 || (ref.size() < 19 && (gen() & 1));
    if (grow) {
      const float v = static_cast<float>(level(gen)) / 12.0f;
      w.insert(v);
      ref.push_back(v);
    } else {
      const size_t i = gen() % ref.size();
      // The window removes by value and the reference by position. With duplicates it does not
      // matter which equal copy goes, as the remaining values are the same. This must come before
      // the erase, after which ref[i] is another value or out of range.
      w.remove(ref[i]);
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::vector<float> sorted = ref;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(w.size(), ref.size());
    // For an even count the median is the upper of the two middle values, not their mean: with 10
    // values it is index 5, the sixth smallest.
    ASSERT_EQ(w.median(), sorted[sorted.size() / 2]) << "step " << step;
  }
}

// The masks computed the slow, obvious way: full sorts of the time and frequency windows.
void referenceMasks(const std::vector<std::vector<float>>& history, std::vector<float>& harm,
                    std::vector<float>& perc) {
  // The newest entry is the frame being split, so the caller must append it to the history before
  // calling.
  const std::vector<float>& mono = history.back();
  const size_t bins = mono.size();
  // The time window is the last 15 frames including the current one, and shorter while the history
  // is still filling.
  const size_t from = history.size() > 15 ? history.size() - 15 : 0;
  harm.assign(bins, 0);
  perc.assign(bins, 0);
  for (size_t i = 0; i < bins; ++i) {
    std::vector<float> t;
    for (size_t k = from; k < history.size(); ++k) t.push_back(history[k][i]);
    std::sort(t.begin(), t.end());
    // The frequency window is 9 bins to each side, 19 in all, cut off at the ends of the spectrum:
    // bin 0 sees bins 0 to 9. The extra 1 makes the end iterator exclusive.
    std::vector<float> f(mono.begin() + static_cast<std::ptrdiff_t>(i >= 9 ? i - 9 : 0),
                         mono.begin() + static_cast<std::ptrdiff_t>(std::min(bins - 1, i + 9) + 1));
    std::sort(f.begin(), f.end());
    // A steady tone keeps the median over time high, and a broadband hit keeps the median over
    // frequency high, so h speaks for harmonic and p for percussive content.
    const double h = t[t.size() / 2], p = f[f.size() / 2];
    // The small constant avoids 0 / 0 where both medians are zero. With h = 0.6 and p = 0.2 the
    // sum is 0.4, so the bin is shared out as 0.9 harmonic and 0.1 percussive.
    const double d = h * h + p * p + 1e-9;
    harm[i] = static_cast<float>(mono[i] * h * h / d);
    perc[i] = static_cast<float>(mono[i] * p * p / d);
  }
}

TEST(SourceDetector, MediansMatchAFullSortReference) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> byte(0, 255);
  SourceDetector d;
  std::vector<std::vector<float>> history;
  // Running 24 frames passes the 15 frame window, so the last nine also test that old values leave
  // the detector's medians.
  for (int frame = 0; frame < 24; ++frame) {
    std::vector<float> l(64), r(64), mono(64);
    for (size_t i = 0; i < 64; ++i) {
      l[i] = static_cast<float>(byte(gen) / 255.0);
      r[i] = static_cast<float>(byte(gen) / 255.0);
      mono[i] = (l[i] + r[i]) / 2;
    }
    history.push_back(mono);
    d.update(l, r, 48000, frame / 60.0);
    std::vector<float> harm, perc;
    referenceMasks(history, harm, perc);
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_FLOAT_EQ(d.harmonic()[i], harm[i]) << "frame " << frame << " bin " << i;
      ASSERT_FLOAT_EQ(d.percussive()[i], perc[i]) << "frame " << frame << " bin " << i;
    }
  }
}

// Runs a generated signal through the analyser maths and the detector; returns per band the
// mean amp over the second half and the onset count.
struct BandStats {
  // Holds a sum while the frames run and becomes a mean only at the end of runDetector.
  std::array<double, 6> amp{};
  std::array<int, 6> onsets{};
};

// The hop of 800 samples and the rate of 48000 are fixed here, so the signal must be at 48 kHz and
// at least one frame long, or the mean would divide by zero. Amps count only from the second half,
// which leaves out the attack, while onsets count from the start.
BandStats runDetector(const tools::StereoSignal& s) {
  SourceDetector d;
  SpectrumSim simL, simR;
  BandStats st;
  std::vector<float> bl(FFT_SIZE), br(FFT_SIZE);
  const size_t frames = static_cast<size_t>(s.seconds() * 60);
  int counted = 0;
  for (size_t k = 0; k < frames; ++k) {
    copyWindowEndingAt(s.l, static_cast<long long>(k * 800), bl);
    copyWindowEndingAt(s.r, static_cast<long long>(k * 800), br);
    const std::vector<DetectedSource>& out =
        d.update(simL.update(bl), simR.update(br), 48000, k / 60.0);
    for (size_t b = 0; b < 6; ++b) {
      st.onsets[b] += out[b].onset ? 1 : 0;
      if (k >= frames / 2) st.amp[b] += out[b].amp;
    }
    if (k >= frames / 2) ++counted;
  }
  for (double& a : st.amp) a /= counted;
  return st;
}

TEST(SourceDetector, TonesAreHarmonicAndClicksPercussive) {
  const struct {
    tools::Instrument kind;
    // An index into DETECTOR_BANDS: 2 is hats, 3 bass, 4 harmony and 5 air.
    size_t loud;  // the band that should carry the signal
    bool percussive;
  } cases[] = {
      {tools::Instrument::BassTone, 3, false},
      {tools::Instrument::PadTone, 4, false},
      {tools::Instrument::AirTone, 5, false},
      {tools::Instrument::Clicks, 2, true},
  };
  for (const auto& c : cases) {
    const tools::Generated g = tools::makeInstrument(c.kind, 4);
    SCOPED_TRACE(g.truth.name);
    const BandStats st = runDetector(g.signal);
    if (!c.percussive) {
      // A sustained tone: its harmonic band is the loudest, and after the attack no
      // percussive band keeps firing.
      EXPECT_GT(st.amp[c.loud], 0.5);
      // Compares with all other bands, percussive ones included, so a tone that leaks as strongly
      // into a drum band fails.
      for (size_t b = 0; b < 6; ++b) {
        if (b != c.loud) {
          EXPECT_LT(st.amp[b], st.amp[c.loud]) << DETECTOR_BANDS[b].id;
        }
      }
      EXPECT_LE(st.onsets[0] + st.onsets[1] + st.onsets[2], 3);
    } else {
      // Eight clicks: each percussive band fires on most of them, no harmonic band does.
      for (size_t b = 0; b < 3; ++b) EXPECT_GE(st.onsets[b], 5) << DETECTOR_BANDS[b].id;
      // A ratio rather than zero, so stray harmonic onsets are tolerated: with the minimum of 15
      // percussive onsets, up to 4 harmonic ones pass.
      EXPECT_GT(st.onsets[0] + st.onsets[1] + st.onsets[2],
                3 * (st.onsets[3] + st.onsets[4] + st.onsets[5]));
    }
  }
}

TEST(SourceDetector, RefractoryGateAndSensitivity) {
  // Alternating loud and quiet frames at 240 fps: flux every other frame (every 8.3 ms),
  // but a band fires at most once per 0.05 s.
  SourceDetector d(SourceDetectorOptions{1.0});
  std::vector<float> loud(1024, 0.8f), quiet(1024, 0.3f);
  std::vector<double> fired;
  for (int k = 0; k < 240; ++k) {
    const std::vector<float>& s = k % 2 ? loud : quiet;
    // Index 0 is the kick band. Rises come on odd k, 2/240 s apart, so without the refractory time
    // the gaps would be about 0.0083 s.
    if (d.update(s, s, 48000, k / 240.0)[0].onset) fired.push_back(k / 240.0);
  }
  // Makes sure the loop below has several gaps to compare instead of passing on an empty list.
  ASSERT_GT(fired.size(), 5u);
  for (size_t i = 1; i < fired.size(); ++i) EXPECT_GT(fired[i] - fired[i - 1], 0.05);

  // Very quiet material keeps the gate shut: no onsets, amps near 0.
  SourceDetector q;
  std::vector<float> a(1024, 0.0f), b(1024, 0.0f);
  // Every seventh bin at 0.03 against plain silence still gives a rise every other frame, so the
  // onsets have to be stopped by the gate and not by a lack of change.
  for (size_t i = 0; i < 1024; ++i) b[i] = (i % 7 == 0) ? 0.03f : 0.0f;
  for (int k = 0; k < 120; ++k) {
    const std::vector<DetectedSource>& out =
        q.update(k % 2 ? a : b, k % 2 ? a : b, 48000, k / 60.0);
    // Checked from the first frame on, so the gate must start out shut and not close only after a
    // while.
    EXPECT_LT(q.gate(), 0.5);
    for (const DetectedSource& s : out) {
      EXPECT_FALSE(s.onset);
      EXPECT_LT(s.amp, 0.5);
    }
  }
  // Empty spectra give an empty list, not six silent bands, so callers may not index the result
  // before checking its size.
  EXPECT_TRUE(q.update({}, {}, 48000, 3.0).empty());
  d.setSensitivity(7);
  EXPECT_EQ(d.sensitivity(), 1);
}

TEST(Sources, TablesAndConversions) {
  const struct {
    const char* id;
    const char* label;
    // The expected hue when -1 is passed as fallback. Kick has a real hue of 0, so 0 could not
    // show that the fallback was used. The unknown theremin returns -1, and its label is just the
    // id with a capital.
    double hue;
  } labels[] = {{"vocals", "Vocals", 0.12},
                {"kick", "Kick", 0},
                {"air", "Air", 0.52},
                {"theremin", "Theremin", -1},
                {"", "", -1}};
  for (const auto& c : labels) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(labelFor(c.id), c.label);
    EXPECT_EQ(sourceHue(c.id, -1), c.hue);
  }
  // The amps fall on either side of the activity threshold: the kick at 0.7 is active with
  // confidence 0.6, the harmony at 0.04 is inactive with 0.32.
  std::vector<DetectedSource> det = {{"kick", "perc", 0.7, -0.2, 0.01, true, 0.9},
                                     {"harmony", "harm", 0.04, 0.1, 0.3, false, 0}};
  const std::vector<SourceFrame> s = sourcesFromDetected(det);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].provenance, "estimated-band");
  EXPECT_EQ(s[0].kind, "kick");
  EXPECT_EQ(s[0].label, "Kick");
  EXPECT_EQ(s[0].confidence, 0.6);
  EXPECT_TRUE(s[0].active);
  EXPECT_FALSE(s[1].active);
  EXPECT_EQ(s[1].confidence, 0.32);
  EXPECT_EQ(s[0].brightness, 0.01);
  // An estimated source is drawn from its confidence, here 0.45 + 0.128 = 0.578.
  EXPECT_NEAR(sourceSolidity(s[1]), 0.45 + 0.32 * 0.4, 1e-12);

  const std::vector<SourceFrame> st =
      sourcesFromStems({StemFrame{"vocals", 0.3, 0.1, 0.2, 0.6, true, 0.5}});
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].provenance, "real-stem");
  EXPECT_EQ(st[0].confidence, 0.92);
  EXPECT_EQ(st[0].hue, 0.12);
  // A real stem is fully solid whatever its confidence; the formula for estimated sources would
  // give only 0.818 for 0.92.
  EXPECT_EQ(sourceSolidity(st[0]), 1);
}

TEST(Sources, FuseDetectedToVoices) {
  const FusedVoices empty = fuseDetectedToVoices({}, 1.0);
  // Without any source the layout still has all 16 voices, silent, so code that walks the slots
  // needs no special case.
  ASSERT_EQ(empty.voices.size(), 16u);
  EXPECT_TRUE(empty.panEvents.empty());
  for (const Voice& v : empty.voices) EXPECT_EQ(v.amp, 0);

  // The snare is listed first on purpose of order: the events below must come out by slot, bass
  // before snare, and not in input order.
  std::vector<DetectedSource> det = {{"snare", "perc", 0.6, 0.3, 0.2, true, 0.8},
                                     {"bass", "harm", 0.5, -0.4, 0.05, true, 0.7}};
  const FusedVoices f = fuseDetectedToVoices(det, 2.5);
  // One event per firing source, at its first slot: bass at 0, snare at 5.
  ASSERT_EQ(f.panEvents.size(), 2u);
  EXPECT_EQ(f.panEvents[0].voice, 0);
  EXPECT_EQ(f.panEvents[1].voice, 5);
  EXPECT_EQ(f.panEvents[1].timeSec, 2.5);
  // The frequency is the slot's place on a scale from 0 to 1, its index over 15.
  EXPECT_NEAR(f.panEvents[1].freq, 5 / 15.0, 1e-12);
  // A source fills several slots with the same amp and onset, but only its first slot raises a pan
  // event, so one hit is not counted several times.
  EXPECT_EQ(f.voices[7].amp, 0.6);  // another snare slot
  EXPECT_TRUE(f.voices[7].onset);
  EXPECT_EQ(f.voices[7].tonal, 0.18);
  EXPECT_EQ(f.voices[7].logCrest, 1.54);
  EXPECT_EQ(f.voices[2].logCrest, 2.11);  // a bass slot
  EXPECT_EQ(f.voices[1].amp, 0);          // kick is missing: silent slot
}

}  // namespace
}  // namespace velqa::analysis

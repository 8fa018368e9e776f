// The musical analyzer: silent frames, the voice layout, the silence gate, the detector
// switch, every frame member on real material, and beats and keys on generated music.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/spectrum.h"
#include "engine/analysis/track_analysis.h"
#include "signal_gen.h"
#include "tests/support/beat_scoring.h"

namespace velqa::analysis {
namespace {

// Shared check for a frame without signal. It covers the descriptors but not the key, and it asks
// only that the beat is present, so a caller that expects the tempo to coast through silence
// compares the beat and key values itself. Silence does not mean 0 throughout: the calibrated pan
// spread and bass sit at 0.5, and tonality at 1.78.
void expectSilentDescriptors(const MusicalFrame& f) {
  EXPECT_TRUE(f.voices.empty());
  EXPECT_TRUE(f.panEvents.empty());
  EXPECT_EQ(f.energy, 0);
  EXPECT_EQ(f.width, 0);
  EXPECT_EQ(f.bass, 0);
  EXPECT_EQ(f.brightness, 0);
  EXPECT_EQ(f.panSpread, 0);
  EXPECT_EQ(f.dynamics, 0);
  EXPECT_EQ(f.onsetDensity, 0);
  EXPECT_EQ(f.activeVoices, 0);
  EXPECT_EQ(f.buildArc, 0);
  EXPECT_EQ(f.tonality, 1.78);
  EXPECT_EQ(*std::max_element(f.chroma.begin(), f.chroma.end()), 0);
  EXPECT_EQ(f.cal.energy, 0);
  EXPECT_EQ(f.cal.panSpread, 0.5);
  EXPECT_EQ(f.cal.voices, 0);
  EXPECT_EQ(f.cal.bass, 0.5);
  EXPECT_FALSE(f.detected);
  EXPECT_FALSE(f.sources);
  EXPECT_TRUE(f.beat);
}

TEST(MusicalAnalyzer, ZeroLengthSpectraAndNoSourceGiveTheSilentFrame) {
  // One analyzer takes both routes into silence, empty spectra and an analyser with no source, and
  // each must end in the same frame.
  MusicalAnalyzer a(MusicalAnalyzerOptions{16, 0.5, true});
  expectSilentDescriptors(a.update({}, {}, 48000, 1.0));
  StereoAnalyser unattached;
  expectSilentDescriptors(a.updateFromAnalyser(unattached, 1.1));
}

TEST(MusicalAnalyzer, VoiceLayoutAt1024Bins) {
  // Each pair is the lo and hi bin of one voice. From voice 1 on, a range starts at the bin where
  // the one before it ends; only voices 0 and 1 overlap, at 3 to 6 and 4 to 14. The top voice ends
  // at bin 614, well below the 1024 bins available.
  const size_t expected[16][2] = {{3, 6},     {4, 14},    {14, 30},   {30, 50},
                                  {50, 75},   {75, 105},  {105, 138}, {138, 176},
                                  {176, 218}, {218, 263}, {263, 312}, {312, 366},
                                  {366, 422}, {422, 483}, {483, 547}, {547, 614}};
  for (int v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    const VoiceBins b = voiceBins(v, 16, 1024);
    EXPECT_EQ(b.lo, expected[v][0]);
    EXPECT_EQ(b.hi, expected[v][1]);
  }
  // The requested count is a double, so fractions and NaN can reach the constructor: 2 is raised
  // to 4, 7.9 is cut to 7 rather than rounded, and NaN gives 16.
  const struct {
    double requested;
    int used;
  } counts[] = {{16, 16}, {2, 4}, {7.9, 7}, {NAN, 16}};
  for (const auto& c : counts)
    EXPECT_EQ(MusicalAnalyzer(MusicalAnalyzerOptions{c.requested}).voiceCount(), c.used);
}

TEST(MusicalAnalyzer, ShortSpectraStayInsideTheirBins) {
  MusicalAnalyzer a;
  // Five bins are far fewer than the upper voices reach for at full size, where voice 15 starts at
  // bin 547. Ranges must be kept inside the spectrum, and a voice left with no bins must not
  // divide by zero, which would show as a non-finite amp.
  std::vector<float> tiny(5, 0.5f);
  const MusicalFrame f = a.update(tiny, tiny, 48000, 0);
  EXPECT_EQ(f.voices.size(), 16u);
  for (const Voice& v : f.voices) EXPECT_TRUE(std::isfinite(v.amp));
}

// A frame of flat spectra at `level` with a rising pulse on every 30th frame.
MusicalFrame pulseFrame(MusicalAnalyzer& a, int k, float level) {
  // At 60 frames per second a pulse every 30 frames is one every 0.5 s, or 120 BPM. The pulse
  // scales with the level: 0.6 over 0.2 in the loud part, 0.006 over 0.002 in the quiet one.
  const float v = k % 30 == 0 ? level * 3 : level;
  const std::vector<float> l(1024, v), r(1024, v);
  // The time comes from k alone, so a caller that runs several stretches must carry k on, or the
  // analyzer's clock would jump back.
  return a.update(l, r, 48000, k / 60.0);
}

TEST(MusicalAnalyzer, ClosedGateMeansNoOnsetsButARunningBeat) {
  MusicalAnalyzer a;
  // Loud pulses lock a tempo...
  for (int k = 0; k < 600; ++k) pulseFrame(a, k, 0.2f);
  // ...then the level falls far below the gate: onsets stop, the beat keeps running.
  int onsets = 0, events = 0, beats = 0;
  // Starts at 1 so that the final check fails unless the loop has stored a real, low energy.
  double gateEnergy = 1;
  for (int k = 600; k < 1200; ++k) {
    // The pulses go on in the quiet part, so it is the closed gate and not a flat input that has
    // to hold the onsets back.
    const MusicalFrame f = pulseFrame(a, k, 0.002f);
    if (k < 660) continue;  // the gate closes over about 0.3 s
    for (const Voice& v : f.voices) onsets += v.onset ? 1 : 0;
    events += static_cast<int>(f.panEvents.size());
    // Stops the test here on a missing beat, because the next lines dereference it.
    ASSERT_TRUE(f.beat);
    EXPECT_GT(f.beat->bpm, 0);
    beats += f.beat->onBeat ? 1 : 0;
    gateEnergy = f.energy;
  }
  EXPECT_EQ(onsets, 0);
  EXPECT_EQ(events, 0);
  // Frames 660 to 1199 last 9 s, which is about 18 beats at 120 BPM, so more than 10 shows that
  // the beat did not stop with the onsets.
  EXPECT_GT(beats, 10);
  EXPECT_LT(gateEnergy, 1e-3);
}

TEST(MusicalAnalyzer, DetectorSwitchIsIdempotent) {
  // Both analyzers get identical input, and only the second is switched on again halfway. A
  // rebuilt detector would lose its history, and its amps would part from those of the first; that
  // is why the comparison below is exact.
  MusicalAnalyzer once, twice;
  once.setDetectSources(true);
  twice.setDetectSources(true);
  std::vector<float> l(1024), r(1024);
  for (int k = 0; k < 40; ++k) {
    for (size_t i = 0; i < 1024; ++i) {
      // The values move with k and stay between 0.1 and 0.7, so the spectra differ from frame to
      // frame and the detector has a history worth losing.
      l[i] = static_cast<float>(0.4 + 0.3 * std::sin(i * 0.1 + k));
      r[i] = static_cast<float>(0.4 + 0.3 * std::cos(i * 0.07 + k));
    }
    if (k == 20) twice.setDetectSources(true);  // must not rebuild the detector
    const MusicalFrame a = once.update(l, r, 48000, k / 60.0);
    const MusicalFrame b = twice.update(l, r, 48000, k / 60.0);
    ASSERT_TRUE(a.detected && b.detected && a.sources && b.sources);
    ASSERT_EQ(a.detected->size(), 6u);
    for (size_t s = 0; s < 6; ++s) {
      EXPECT_EQ((*a.detected)[s].amp, (*b.detected)[s].amp);
      EXPECT_EQ((*a.detected)[s].onset, (*b.detected)[s].onset);
    }
  }
  // Switching off must clear both optional members by the very next frame, even though the input
  // is still loud.
  twice.setDetectSources(false);
  const MusicalFrame off = twice.update(l, r, 48000, 1.0);
  EXPECT_FALSE(off.detected);
  EXPECT_FALSE(off.sources);
}

// Runs a whole generated signal through analyzeTrack with default options and collects a copy of
// each frame from the callback. The frames are returned and the track summary is written only when
// the caller passes a place for it, so tests can use either one alone.
std::vector<MusicalFrame> analyse(const tools::Generated& g, TrackAnalysis* summary = nullptr) {
  std::vector<MusicalFrame> frames;
  const TrackAnalysis t = analyzeTrack(g.signal.l, g.signal.r, g.signal.sampleRate, {},
                                       [&](const MusicalFrame& f) { frames.push_back(f); });
  if (summary) *summary = t;
  return frames;
}

TEST(MusicalAnalyzer, ProducesEveryMemberOnAGroove) {
  tools::GrooveOptions o;
  o.tempo.bpm = 124;
  o.seconds = 12;
  o.pannedParts = true;
  const std::vector<MusicalFrame> frames = analyse(tools::makeGroove(o));
  // Twelve seconds at 60 frames per second give about 720 frames. The check also guards the call
  // to back() below, which needs a frame to exist.
  ASSERT_GT(frames.size(), 600u);
  // Events and onsets last a single frame, so they are summed over the track, and density and arc
  // are kept as extremes; the last frame alone could show none of them.
  int events = 0, sourceOnsets = 0;
  double maxDensity = 0, minArc = 0, maxArc = 0;
  for (const MusicalFrame& f : frames) {
    events += static_cast<int>(f.panEvents.size());
    maxDensity = std::max(maxDensity, f.onsetDensity);
    minArc = std::min(minArc, f.buildArc);
    maxArc = std::max(maxArc, f.buildArc);
    // The sources are dereferenced without a check, so this relies on the default options of
    // analyzeTrack having source detection on.
    for (const SourceFrame& s : *f.sources) sourceOnsets += s.onset ? 1 : 0;
    for (double v : {f.cal.energy, f.cal.panSpread, f.cal.onsetDensity, f.cal.tonality,
                     f.cal.dynamics, f.cal.brightness, f.cal.bass, f.cal.width, f.cal.voices}) {
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 1);
    }
  }
  // Levels, key and beat are read from the last frame, when the analyzer has had the whole groove
  // to settle.
  const MusicalFrame& f = frames.back();
  EXPECT_EQ(f.voices.size(), 16u);
  EXPECT_GT(f.energy, 0.05);
  EXPECT_GT(f.width, 0.05);  // panned parts
  EXPECT_GT(f.bass, 0.02);   // byte levels: the many upper bins weigh in
  EXPECT_LT(f.bass, 0.9);
  EXPECT_GT(f.brightness, 0);
  EXPECT_GT(f.panSpread, 0);
  EXPECT_GT(f.tonality, 0);
  EXPECT_GT(f.dynamics, 0);
  EXPECT_GT(f.activeVoices, 3);
  // With sound present the chroma is scaled so that its strongest entry is exactly 1, while in
  // silence the largest entry is 0.
  EXPECT_EQ(*std::max_element(f.chroma.begin(), f.chroma.end()), 1);
  EXPECT_GT(f.key.strength, 0);
  EXPECT_GT(maxDensity, 1);
  EXPECT_GT(maxArc, 0);
  EXPECT_GT(events, 50);
  EXPECT_GT(sourceOnsets, 20);
  ASSERT_TRUE(f.beat);
  // Two percent allows 121.52 to 126.48 BPM, so a reading at half or double tempo fails.
  EXPECT_NEAR(f.beat->bpm, 124, 124 * 0.02);
  EXPECT_GT(f.beat->confidence, 0.5);
  ASSERT_TRUE(f.detected);
  EXPECT_EQ(f.detected->size(), 6u);
  EXPECT_EQ(f.sources->size(), 6u);
  // Voices are ordered low to high.
  for (size_t v = 1; v < f.voices.size(); ++v) EXPECT_GT(f.voices[v].freq, f.voices[v - 1].freq);
}

TEST(MusicalAnalyzer, SilentFrameCoastsWithoutAdapting) {
  tools::GrooveOptions o;
  o.tempo.bpm = 110;
  o.seconds = 10;
  MusicalAnalyzer a;
  SpectrumSim sl, sr;
  const tools::Generated g = tools::makeGroove(o);
  std::vector<float> bl(FFT_SIZE), br(FFT_SIZE);
  MusicalFrame last;
  // The hop of 800 samples is 1/60 s at 48 kHz, which keeps the windows in step with the time k /
  // 60.0. The first windows reach back before sample 0, so the copy has to cope with a missing
  // past.
  for (size_t k = 0; k < 600; ++k) {
    copyWindowEndingAt(g.signal.l, static_cast<long long>(k * 800), bl);
    copyWindowEndingAt(g.signal.r, static_cast<long long>(k * 800), br);
    last = a.update(sl.update(bl), sr.update(br), 48000, k / 60.0);
  }
  // Without a locked tempo here, the equality after the silence could pass as 0 equal to 0.
  ASSERT_GT(last.beat->bpm, 0);
  MusicalFrame s;
  // Five seconds of silence continue the clock at 10 s, just after the last real frame at 9.98 s.
  for (int k = 0; k < 300; ++k) s = a.silentFrame(10 + k / 60.0);
  expectSilentDescriptors(s);
  // The tempo must be held exactly while the confidence decays, and the key must survive as well.
  EXPECT_EQ(s.beat->bpm, last.beat->bpm);
  EXPECT_LT(s.beat->confidence, last.beat->confidence);
  EXPECT_EQ(s.key.tonic, last.key.tonic);
}

TEST(TrackAnalysis, BeatsOnGroovesInsideTheTempoRange) {
  const struct {
    double bpm;
    double swing;
  } cases[] = {{92, 0.5}, {124, 0.5}, {160, 0.5}, {118, 0.62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpm);
    tools::GrooveOptions o;
    o.tempo.bpm = c.bpm;
    o.swing = c.swing;
    o.seconds = 20;
    // Seeding from the tempo gives each case its own material and keeps it the same from run to
    // run.
    o.seed = static_cast<uint32_t>(c.bpm);
    const tools::Generated g = tools::makeGroove(o);
    TrackAnalysis t;
    analyse(g, &t);
    // The score weighs missed beats as well as false ones: tracking every second beat would have
    // precision 1 but recall 0.5, an F-measure of 0.67, and fail.
    EXPECT_GE(bench::beatFMeasure(g.truth.beats, t.beats, bench::ScoreWindow{}), 0.9);
    ASSERT_TRUE(t.tempo);
    EXPECT_NEAR(*t.tempo, c.bpm, c.bpm * 0.02);
    // Downbeats are a subset of the beats; once the bar line has settled they are one in
    // four and fall on the bars of the groove.
    for (double d : t.downbeats)
      EXPECT_TRUE(std::find(t.beats.begin(), t.beats.end(), d) != t.beats.end());
    const auto after = [](const std::vector<double>& v, double from) {
      return static_cast<double>(
          std::count_if(v.begin(), v.end(), [&](double x) { return x >= from; }));
    };
    // At 124 BPM the last 10 s hold about 20.7 beats and so about 5 downbeats; the tolerance of 1
    // covers bars cut off at either end.
    EXPECT_NEAR(after(t.downbeats, 10), after(t.beats, 10) / 4, 1);
    EXPECT_GE(bench::beatFMeasure(g.truth.downbeats, t.downbeats, bench::ScoreWindow{10}), 0.8);
  }
}

TEST(TrackAnalysis, KeysOfChordProgressions) {
  // Tonic 0 major and tonic 9 minor are relative keys that share their notes, so telling them
  // apart takes more than finding which notes occur.
  const struct {
    int tonic;
    bool minor;
    bool drums;
  } cases[] = {
      {0, false, false}, {9, true, false}, {3, false, true}, {6, true, true}, {10, false, false}};
  for (const auto& c : cases) {
    tools::ChordOptions o;
    o.key = tools::KeyTruth{c.tonic, c.minor};
    o.seconds = 16;
    o.drums = c.drums;
    SCOPED_TRACE(std::string(tools::noteName(c.tonic)) + (c.minor ? " minor" : " major"));
    TrackAnalysis t;
    analyse(tools::makeChordProgression(o), &t);
    EXPECT_EQ(t.key.tonic, c.tonic);
    EXPECT_EQ(t.key.mode, c.minor ? "minor" : "major");
    EXPECT_GT(t.key.strength, 0.6);
  }
}

TEST(TrackAnalysis, IncrementalPushesEqualOneRun) {
  tools::GrooveOptions o;
  o.seconds = 5;
  const tools::Generated g = tools::makeGroove(o);
  const TrackAnalysis whole = analyzeTrack(g.signal.l, g.signal.r, 48000);
  TrackAnalyzer pieces(48000);
  size_t at = 0;
  // The lengths run from a single sample to more than the whole signal, and std::min cuts the last
  // one to what is left. Pieces smaller than a hop and pieces spanning many hops must both give
  // the same result.
  for (size_t len : {1u, 777u, 4096u, 100000u, 1000000u}) {
    const size_t n = std::min(len, g.signal.l.size() - at);
    pieces.push(std::span<const float>(g.signal.l).subspan(at, n),
                std::span<const float>(g.signal.r).subspan(at, n));
    at += n;
  }
  const TrackAnalysis inc = pieces.finish();
  EXPECT_EQ(inc.frames, whole.frames);
  // One frame falls at time zero and one after each full 1/60 s, so 5 s give 301.
  EXPECT_EQ(inc.frames, static_cast<size_t>(std::floor(g.signal.seconds() * 60)) + 1);
  // The beat times are compared exactly, so piece boundaries may not shift them even by rounding.
  EXPECT_EQ(inc.beats, whole.beats);
  EXPECT_EQ(inc.downbeats, whole.downbeats);
  EXPECT_EQ(inc.key.tonic, whole.key.tonic);
}

}  // namespace
}  // namespace velqa::analysis

namespace velqa::analysis {
namespace {

TEST(TrackAnalysis, ReportsTheTempoHeldLongestAndItsCurve) {
  tools::GrooveOptions o;
  // The tempo is 120 BPM for 20 s and 100 BPM for the remaining 8 s, so the tempo held longest and
  // the final tempo differ.
  o.tempo.bpm = 120;
  o.tempo.stepTo = 100;
  o.tempo.stepAt = 20;
  o.seconds = 28;
  const tools::Generated g = tools::makeGroove(o);
  TrackAnalysis t;
  analyse(g, &t);
  ASSERT_TRUE(t.tempo);
  // The last frames sit at 100 BPM; the song mostly at 120.
  EXPECT_NEAR(*t.tempo, 120, 120 * 0.02);
  // Two points at least, so that front() and back() are different entries.
  ASSERT_GE(t.tempoCurve.size(), 2u);
  EXPECT_NEAR(t.tempoCurve.front().bpm, 120, 120 * 0.03);
  EXPECT_NEAR(t.tempoCurve.back().bpm, 100, 100 * 0.03);
  EXPECT_GT(t.tempoCurve.back().t, 20);
  // Together with the line above, this gives the tracker at most 5 s after the step to put the new
  // tempo on the curve.
  EXPECT_LT(t.tempoCurve.back().t, 25);
}

TEST(TrackAnalysis, ALoudFirstHitAfterSilenceDoesNotDelayTheBeat) {
  tools::GrooveOptions o;
  o.tempo.bpm = 120;
  o.seconds = 16;
  const tools::Generated groove = tools::makeGroove(o);
  // One second of silence, a full-scale burst, then the groove at a quarter of its level.
  const size_t lead = static_cast<size_t>(groove.signal.sampleRate);
  std::vector<float> l(lead, 0.0f), r(lead, 0.0f);
  // The burst fades linearly from 0.95 to 0 over the first 1500 samples, flipping sign in a
  // pattern of 3 samples up and 4 down. It peaks far above the quartered groove, so a level
  // reference that clung to it would hide the beats that follow.
  for (size_t i = 0; i < groove.signal.l.size(); ++i) {
    float burst = 0;
    if (i < 1500) burst = (i % 7 < 3 ? 0.95f : -0.95f) * (1 - static_cast<float>(i) / 1500);
    l.push_back(0.25f * groove.signal.l[i] + burst);
    r.push_back(0.25f * groove.signal.r[i] + burst);
  }
  std::vector<double> truth;
  // The lead is sampleRate samples long, exactly one second, so the true beats move by 1.0.
  for (double b : groove.truth.beats) truth.push_back(b + 1.0);
  const TrackAnalysis t = analyzeTrack(l, r, groove.signal.sampleRate);
  const std::optional<double> lock = bench::timeToLock(truth, t.beats, 0.07, 4);
  ASSERT_TRUE(lock);
  // The lock time counts from the start of the signal; taking off the silent second leaves the
  // delay after the groove begins.
  EXPECT_LT(*lock - 1.0, 3.0);
}

}  // namespace
}  // namespace velqa::analysis

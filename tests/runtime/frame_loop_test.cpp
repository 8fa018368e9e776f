#include "runtime/frame_loop.h"

#include <gtest/gtest.h>

#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"
#include "engine/visual/world_registry.h"
#include "runtime/trace.h"
#include "signal_gen.h"
#include "tests/support/beat_scoring.h"
#include "worlds/registry.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velqa::runtime {
namespace {

class FrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { setEngine(makeBuiltinEngine()); }
};

TEST_F(FrameLoopTest, PinsTheSceneAndFallsBackToTheFirstVolumeOneWorld) {
  FrameLoop known("deep-bass");
  EXPECT_EQ(known.step(0).state.world.id, "deep-bass");
  FrameLoop unknown("no-such-world");
  EXPECT_EQ(unknown.step(0).state.world.id, "night-drive-3d");
  // Without any Volume 1 world in the table, the table's first world shows.
  auto bare = makeBuiltinEngine();
  bare->worlds.erase(bare->worlds.begin() + 9, bare->worlds.end());
  setEngine(bare);
  EXPECT_EQ(unknown.step(1).state.world.id, "neon-pulse");
}

TEST_F(FrameLoopTest, ReadsTheWorldTableAtTheMomentOfUse) {
  FrameLoop loop("still-waters");
  EXPECT_EQ(loop.step(0).state.render.hueBase, 210);
  visual::World w = *findWorld("still-waters");
  w.palette.hueBase = 42;
  registerWorld(w);
  EXPECT_EQ(loop.step(1.0 / 60).state.render.hueBase, 42);
}

TEST_F(FrameLoopTest, PinnedStateUsesTheCalibratedValues) {
  FrameLoop loop("hyperdrive");
  const LoopStep s = loop.step(2.0);
  EXPECT_EQ(s.state.intensity, s.frame.cal.energy);
  EXPECT_EQ(s.state.density, s.frame.cal.onsetDensity);
  EXPECT_DOUBLE_EQ(s.state.richness, visual::richnessOf(s.frame.cal));
  ASSERT_TRUE(s.state.render.shaderParams.has_value());
}

TEST_F(FrameLoopTest, TraceLineHasEveryKey) {
  FrameLoop loop("neon-pulse");
  loop.step(0);
  const LoopStep s = loop.step(60.0 / 124 + 0.001);  // just after the second beat line
  const auto j = nlohmann::json::parse(traceLine(1, s));
  for (const char* k : {"t", "world", "next", "blend", "energy", "bpm", "beatIndex", "barIndex",
                        "beatPhase", "barPhase", "section"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  EXPECT_EQ(j["world"], "neon-pulse");
  EXPECT_TRUE(j["next"].is_null());
  EXPECT_TRUE(j["section"].is_null());
  EXPECT_EQ(j["bpm"], 124.0);
  EXPECT_EQ(j["beatIndex"], 1);
  EXPECT_EQ(j["barIndex"], 0);
  EXPECT_EQ(j["events"], nlohmann::json::array({"beat"}));
}

constexpr double FRAME = 1.0 / 30;

bool inJourneyPool(const std::string& id) {
  const auto pool = visual::builtWorlds(visual::journeyPool());
  return std::any_of(pool.begin(), pool.end(), [&](const visual::World& w) { return w.id == id; });
}

TEST_F(FrameLoopTest, DirectedLoopTravelsTheBuiltWorldsOfBothVolumesWithThePlayersOptions) {
  worlds::registerThreeWorlds();
  const visual::DirectorOptions o = playerDirectorOptions();
  const auto built = visual::builtWorlds(visual::journeyPool());
  EXPECT_EQ(o.pool.size(), built.size());
  for (const auto& w : o.pool) EXPECT_TRUE(visual::isWorldBuilt(w)) << w.id;
  // Both volumes: Night Drive 3D is in the first, Starfarer in the second.
  for (const char* id : {"night-drive-3d", "starfarer"}) {
    EXPECT_TRUE(std::any_of(o.pool.begin(), o.pool.end(), [&](const visual::World& w) {
      return w.id == id;
    })) << id;
  }
  EXPECT_EQ(o.minHoldSec, 22);
  EXPECT_EQ(o.maxHoldSec, 70);
  EXPECT_EQ(o.transitionSec, 3);
  EXPECT_TRUE(o.phraseLock);

  FrameLoop loop("starfarer", {true, 5});
  int cuts = 0;
  for (int i = 0; i < 120 * 30; ++i) {
    const LoopStep s = loop.step(i * FRAME);
    ASSERT_TRUE(inJourneyPool(s.state.world.id)) << s.state.world.id;
    ASSERT_TRUE(s.state.cutPending.has_value());
    if (s.director.cut) {
      ++cuts;
      ASSERT_TRUE(s.state.nextWorld.has_value());
      EXPECT_TRUE(inJourneyPool(s.state.nextWorld->id));
    }
  }
  EXPECT_GE(cuts, 2);
}

TEST_F(FrameLoopTest, SpaceReachesTheDirectorOnlyWhileItDrives) {
  FrameLoop pinned("abyss");
  EXPECT_FALSE(pinned.requestTransition());

  FrameLoop loop("abyss", {true, 6});
  int i = 0;
  for (; i * FRAME < 2; ++i) loop.step(i * FRAME);
  ASSERT_TRUE(loop.requestTransition());
  const double pressed = i * FRAME;
  std::optional<double> firedAt;
  for (; i < 300 && !firedAt; ++i) {
    const LoopStep s = loop.step(i * FRAME);
    if (s.director.cut) {
      firedAt = s.frame.timeSec;
      EXPECT_EQ(s.director.cut->cause, visual::CutCause::Manual);
      EXPECT_TRUE(s.frame.beat->onBeat);
    }
  }
  ASSERT_TRUE(firedAt.has_value());
  EXPECT_LE(*firedAt - pressed, 60.0 / 124 + 0.3);  // the next beat of the groove
}

TEST_F(FrameLoopTest, PinningPausesTheDirectorAndResumingContinuesIt) {
  FrameLoop loop("abyss", {true, 7});
  int i = 0;
  std::string journeyWorld;
  for (; i * FRAME < 8; ++i) journeyWorld = loop.step(i * FRAME).state.world.id;

  loop.setDirected(false);
  for (; i * FRAME < 80; ++i) {
    const LoopStep s = loop.step(i * FRAME);
    ASSERT_EQ(s.state.world.id, "abyss");
    ASSERT_FALSE(s.director.cut.has_value());
    ASSERT_TRUE(s.director.picks.empty());
  }
  EXPECT_FALSE(loop.requestTransition());

  loop.setDirected(true);
  const LoopStep resumed = loop.step(i++ * FRAME);
  EXPECT_EQ(resumed.state.world.id, journeyWorld);  // the same journey, not a new one
  // Its hold counts from its last cut, long past: it cuts at the next bar line.
  std::optional<double> firedAt;
  for (int k = 0; k < 120 && !firedAt; ++k, ++i) {
    const LoopStep s = loop.step(i * FRAME);
    if (s.director.cut) firedAt = s.frame.timeSec;
  }
  ASSERT_TRUE(firedAt.has_value());
  EXPECT_LE(*firedAt - 80, 240.0 / 124 + 0.3);
}

TEST_F(FrameLoopTest, TraceLineNamesTheCutItsWorldsAndThePicks) {
  FrameLoop loop("abyss", {true, 8});
  std::optional<LoopStep> cutStep;
  LoopStep first = loop.step(0);
  for (int i = 1; i < 60 * 30 && !cutStep; ++i) {
    LoopStep s = loop.step(i * FRAME);
    if (s.director.cut) cutStep = std::move(s);
  }
  ASSERT_TRUE(cutStep.has_value());
  const auto opening = nlohmann::json::parse(traceLine(0, first));
  EXPECT_TRUE(opening["cut"].is_null());
  EXPECT_EQ(opening["cutPending"], false);
  EXPECT_EQ(opening["events"].back(), "pick:" + first.state.world.id);

  const auto j = nlohmann::json::parse(traceLine(1, *cutStep));
  const auto& cut = *cutStep->director.cut;
  EXPECT_EQ(j["world"], cutStep->state.world.id);
  EXPECT_EQ(j["next"], cutStep->state.nextWorld->id);
  EXPECT_EQ(j["blend"], 0.0);
  EXPECT_TRUE(j["prewarm"].is_null());
  EXPECT_EQ(j["cut"]["kind"], analysis::sectionKindName(cut.kind));
  EXPECT_EQ(j["cut"]["cause"], visual::cutCauseName(cut.cause));
  EXPECT_EQ(j["cut"]["level"], "bar");
  EXPECT_EQ(j["cut"]["armedAt"], cut.armedAt);
  EXPECT_EQ(j["cut"]["fade"], cut.fade);
  EXPECT_EQ(j["cut"]["holdDeadline"], cut.holdDeadline);
  EXPECT_EQ(j["confidence"], 1.0);
  const auto& events = j["events"];
  EXPECT_NE(std::find(events.begin(), events.end(),
                      std::string("cut:") + analysis::sectionKindName(cut.kind)),
            events.end());
}

// A 120 BPM click (a short decaying noise burst per beat) as the audio graph would render it,
// handed to the frame loop at each refresh of a display running at `fps`.
TEST_F(FrameLoopTest, TheLiveAnalyserDrivesTheFramesWhateverTheDisplayRate) {
  const struct {
    const char* name;
    double fps;
  } cases[] = {
      {"60 Hz display", 60}, {"30 Hz display", 30}, {"slow 10 Hz display", 10}, {"7 Hz", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analysis::StereoAnalyser analyser;
    std::vector<float> pending;
    FrameLoop loop("deep-bass");
    loop.setAnalyser(&analyser, &pending);
    // Not attached: the synthetic groove plays.
    const LoopStep groove = loop.step(0);
    ASSERT_TRUE(groove.frame.beat.has_value());
    EXPECT_DOUBLE_EQ(groove.frame.beat->bpm, 124);
    EXPECT_FALSE(groove.beatLead.has_value());

    analyser.attachSamples(48000);
    loop.setInputLatency(0.03);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    long long written = 0;
    double bpm = 0;
    for (int i = 1; i <= static_cast<int>(c.fps * 8); ++i) {
      const double t = i / c.fps;
      for (const long long upto = static_cast<long long>(t * 48000); written < upto; ++written) {
        const long long k = written % 24000;
        const float v = k < 720 ? 0.9f * std::exp(-k / 150.0f) * noise(rng) : 0.0f;
        pending.push_back(v);
        pending.push_back(v);
      }
      const LoopStep s = loop.step(t);
      EXPECT_TRUE(pending.empty());
      bpm = s.frame.beat ? s.frame.beat->bpm : 0;
      // The beat is shown ahead by the input latency and one and a half refreshes (a refresh
      // counts at most 50 ms), and the trace says by how much.
      ASSERT_TRUE(s.beatLead.has_value());
      EXPECT_NEAR(*s.beatLead, 0.03 + 1.5 * std::min(1 / c.fps, 0.05), 1e-9);
      if (bpm > 0 && i == static_cast<int>(c.fps * 8)) {
        EXPECT_NEAR(nlohmann::json::parse(traceLine(i, s))["lead"].get<double>(), *s.beatLead,
                    1e-5);
      }
    }
    EXPECT_NEAR(bpm, 120, 1);

    // The source ends: the groove takes over again.
    analyser.detach();
    const LoopStep after = loop.step(8.5);
    ASSERT_TRUE(after.frame.beat.has_value());
    EXPECT_DOUBLE_EQ(after.frame.beat->bpm, 124);
  }
}

// A groove as the live path hears it: the capture hands over chunks of 10-40 ms at irregular
// times, the jitter buffer conceals a few late packets with silence (which delays all that
// follows by the gap), and the display refreshes at 60 Hz. The picture's beats, each seen one
// refresh after the frame that fires it, must land on the beats of the sound as it plays out,
// and none may settle half a beat off.
TEST_F(FrameLoopTest, TheLiveBeatsStayOnTheSoundThroughBurstsAndConcealedGaps) {
  const struct {
    const char* name;
    double bpm;
    std::vector<std::pair<double, double>> gaps;  // (time in the groove, silence spliced in)
    unsigned seed;
  } cases[] = {
      {"120 BPM", 120, {{7.3, 0.045}, {8.1, 0.05}, {14.2, 0.035}, {19.1, 0.05}, {19.8, 0.04}}, 3},
      {"100 BPM", 100, {{6.6, 0.05}, {7.4, 0.05}, {13.1, 0.04}, {18.5, 0.03}, {19.2, 0.05}}, 5},
      {"140 BPM, three gaps between two beats",
       140,
       {{8.05, 0.035}, {8.15, 0.035}, {8.25, 0.035}, {16.05, 0.035}, {16.15, 0.035}},
       9},
  };
  constexpr double SECONDS = 26, RATE = 48000, FPS = 60;
  constexpr double DELAY = 0.02, JITTER = 0.015;  // capture delay, and its spread
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::GrooveOptions go;
    go.tempo.bpm = c.bpm;
    go.seconds = SECONDS;
    go.seed = c.seed;
    const tools::Generated g = tools::makeGroove(go);
    // The stream as it plays out: the groove with silence spliced in at each gap, and its
    // beats moved later by every gap before them.
    std::vector<float> l, r;
    size_t from = 0;
    for (const auto& [at, len] : c.gaps) {
      const auto to = static_cast<size_t>(at * RATE);
      l.insert(l.end(), g.signal.l.begin() + static_cast<std::ptrdiff_t>(from),
               g.signal.l.begin() + static_cast<std::ptrdiff_t>(to));
      r.insert(r.end(), g.signal.r.begin() + static_cast<std::ptrdiff_t>(from),
               g.signal.r.begin() + static_cast<std::ptrdiff_t>(to));
      l.resize(l.size() + static_cast<size_t>(len * RATE), 0.0f);
      r.resize(r.size() + static_cast<size_t>(len * RATE), 0.0f);
      from = to;
    }
    l.insert(l.end(), g.signal.l.begin() + static_cast<std::ptrdiff_t>(from), g.signal.l.end());
    r.insert(r.end(), g.signal.r.begin() + static_cast<std::ptrdiff_t>(from), g.signal.r.end());
    std::vector<double> truth;
    for (double b : g.truth.beats) {
      double shift = 0;
      for (const auto& [at, len] : c.gaps) shift += at <= b ? len : 0;
      truth.push_back(b + shift);
    }
    // Chunks in order, each handed over once its last sample has played, after the capture's
    // delay and a jitter.
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> chunkSec(0.01, 0.04), jitter(0, JITTER);
    std::vector<std::pair<size_t, double>> chunks;  // (end sample, ready at)
    for (size_t pos = 0; pos < l.size();) {
      const size_t end = std::min(l.size(), pos + static_cast<size_t>(chunkSec(rng) * RATE));
      const double ready = static_cast<double>(end) / RATE + DELAY + jitter(rng);
      chunks.push_back({end, chunks.empty() ? ready : std::max(ready, chunks.back().second)});
      pos = end;
    }

    analysis::StereoAnalyser analyser;
    std::vector<float> pending;
    FrameLoop loop("deep-bass");
    loop.setAnalyser(&analyser, &pending);
    analyser.attachSamples(RATE);
    loop.setInputLatency(DELAY + JITTER / 2);
    std::vector<double> seen;
    size_t next = 0, written = 0;
    for (int i = 1; i / FPS < static_cast<double>(l.size()) / RATE; ++i) {
      const double t = i / FPS;
      for (; next < chunks.size() && chunks[next].second <= t; ++next) {
        for (; written < chunks[next].first; ++written) {
          pending.push_back(l[written]);
          pending.push_back(r[written]);
        }
      }
      const LoopStep s = loop.step(t);
      if (s.frame.beat && s.frame.beat->onBeat) seen.push_back(t + 1 / FPS);
    }
    bench::ScoreWindow window;
    window.from = 6;
    EXPECT_GE(bench::beatFMeasure(truth, seen, window), 0.9);
    // None of the beats seen after the first seconds sits near the half beat.
    EXPECT_EQ(bench::estimatesAwayFromTruth(truth, seen, 10, 0.3 * 60 / c.bpm), 0);
  }
}

// A render on a fixed clock passes its frame time as the longest step: the director's fades
// then last their musical time at any frame rate (the window keeps its 0.05 s stall guard).
TEST_F(FrameLoopTest, AFixedClockRenderFadesInMusicalTimeAtAnyFrameRate) {
  const auto fadeSeconds = [](int fps, double maxStep) {
    FrameLoopOptions o;
    o.directed = true;
    o.seed = 5;
    o.maxStepSec = maxStep;
    FrameLoop loop("neon-pulse", o);
    std::optional<double> start;
    for (int i = 0; i < fps * 120; ++i) {
      const double t = static_cast<double>(i) / fps;
      const LoopStep s = loop.step(t);
      if (!start && s.state.blend > 0) start = t;
      if (start && s.state.blend >= 1 - 1e-9) return t - *start;
      if (start && !s.state.nextWorld) return t - *start;
    }
    return -1.0;
  };
  const double at60 = fadeSeconds(60, 1.0 / 60);
  ASSERT_GT(at60, 0) << "no transition within two minutes";
  EXPECT_NEAR(at60, 3, 0.1);
  EXPECT_NEAR(fadeSeconds(10, 1.0 / 10), at60, 0.15);
  // With the window's stall guard a 10 fps clock stretches the fade: what renders avoid.
  EXPECT_GT(fadeSeconds(10, 0.05), 5);
}

}  // namespace
}  // namespace velqa::runtime

namespace velqa::runtime {
namespace {

// Real stems replace the voices, pan events, stems and sources while the aggregates stay the
// mix's: two loops on the same audio, one with a stem reader, agree on everything else. A
// reader that answers none (paused stems) leaves the detected instruments in charge.
TEST(FrameLoopStems, StemsReplaceTheInstrumentsAndLeaveTheAggregates) {
  analysis::StemVoicesFrame fused;
  fused.voices.resize(16);
  for (int v = 0; v < 16; ++v) {
    fused.voices[static_cast<size_t>(v)].index = v;
    fused.voices[static_cast<size_t>(v)].amp = 0.5;
    fused.voices[static_cast<size_t>(v)].pan = -0.25;
  }
  fused.panEvents.push_back({3, -0.25, 0.2, 0.5, 0.1, 0});
  fused.stems = {{"drums", 0.7, 0.1, 0.2, 0.3, true, 0.9}, {"bass", 0.02, 0, 0, 0.1, false, 0}};
  bool answer = true;
  analysis::StereoAnalyser mixA, mixB;
  std::vector<float> pendingA, pendingB;
  FrameLoop plain("neon-pulse"), stems("neon-pulse");
  plain.setAnalyser(&mixA, &pendingA);
  stems.setAnalyser(&mixB, &pendingB);
  stems.setStemReader([&](double) -> std::optional<analysis::StemVoicesFrame> {
    if (!answer) return std::nullopt;
    return fused;
  });
  mixA.attachSamples(48000);
  mixB.attachSamples(48000);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  long long written = 0;
  for (int i = 1; i <= 120; ++i) {
    const double t = i / 60.0;
    for (const long long upto = static_cast<long long>(t * 48000); written < upto; ++written) {
      const float v = written % 12000 < 600 ? noise(rng) : 0.05f * noise(rng);
      for (auto* p : {&pendingA, &pendingB}) {
        p->push_back(v);
        p->push_back(v);
      }
    }
    answer = i < 100;
    const LoopStep a = plain.step(t), b = stems.step(t);
    SCOPED_TRACE(i);
    EXPECT_EQ(a.frame.cal.energy, b.frame.cal.energy);
    EXPECT_EQ(a.frame.buildArc, b.frame.buildArc);
    ASSERT_EQ(a.frame.beat.has_value(), b.frame.beat.has_value());
    if (a.frame.beat) {
      EXPECT_EQ(a.frame.beat->beatPhase, b.frame.beat->beatPhase);
    }
    EXPECT_FALSE(a.stemDriven);
    EXPECT_EQ(b.stemDriven, answer);
    if (!answer) {
      EXPECT_EQ(b.instrumentDriven, a.instrumentDriven);
      EXPECT_EQ(b.frame.voices.size(), a.frame.voices.size());
      continue;
    }
    ASSERT_EQ(b.frame.voices.size(), 16u);
    EXPECT_EQ(b.frame.voices[7].pan, -0.25);
    ASSERT_EQ(b.frame.panEvents.size(), 1u);
    ASSERT_TRUE(b.frame.stems && b.frame.sources);
    ASSERT_EQ(b.frame.sources->size(), 2u);
    EXPECT_EQ((*b.frame.sources)[0].provenance, "real-stem");
    EXPECT_EQ((*b.frame.sources)[0].label, "Drums");
    EXPECT_TRUE((*b.frame.sources)[0].active);
    EXPECT_FALSE((*b.frame.sources)[1].active);  // 0.02 is below the active level
    const auto line = nlohmann::json::parse(traceLine(i, b));
    EXPECT_TRUE(line["stemDriven"]);
    EXPECT_EQ(line["sources"][0]["provenance"], "real-stem");
  }
}

}  // namespace
}  // namespace velqa::runtime

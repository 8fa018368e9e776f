// The director on scripted frame streams with a seeded or scripted random source.
//
// Sections: the scripted stream and harness; fades; arming and caps; the space bar; bookings;
// holds and phrases; selection; prewarm; the soak on the synthetic groove.
#include "engine/visual/director.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "engine/analysis/numeric.h"
#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"
#include "engine/visual/synthetic_music.h"
#include "tests/support/journey_check.h"

namespace velqa::visual {
namespace {

using analysis::MusicalFrame;
using analysis::SectionKind;
using velqa::testing::checkJourney;
using velqa::testing::JourneyCut;
using velqa::testing::JourneyFrame;
using velqa::testing::JourneyRules;
using velqa::testing::JourneySummary;

constexpr double FPS = 60;
constexpr double DT = 1 / FPS;

// ---- The scripted stream and harness ----

// A stream of frames with a steady grid and a calibration that never marks a section, unless
// `shape` edits the frames.
struct Script {
  double bpm = 120;  // 0: the frames carry no grid
  double confidence = 1;
  bool lines = true;  // flag beat and bar lines as they pass
  std::function<void(double t, MusicalFrame&)> shape;
};

using FrameSource = std::function<MusicalFrame(double t)>;

FrameSource scripted(Script script) {
  return [script, prevBeats = std::optional<double>()](double t) mutable {
    MusicalFrame f;
    f.timeSec = t;
    f.cal.energy = 0.5;  // the other tracked axes default to 0.5: a steady, unmarked stream
    if (script.bpm > 0) {
      analysis::BeatGridState b;
      const double beats = t * script.bpm / 60;
      const double prev = prevBeats.value_or(beats);
      b.bpm = script.bpm;
      b.confidence = script.confidence;
      b.beatPhase = beats - std::floor(beats);
      b.barPhase = beats / 4 - std::floor(beats / 4);
      b.barIndex = static_cast<int>(std::floor(beats / 4));
      b.onBeat = script.lines && std::floor(beats) > std::floor(prev);
      b.onDownbeat = script.lines && std::floor(beats / 4) > std::floor(prev / 4);
      f.beat = b;
      prevBeats = beats;
    }
    if (script.shape) script.shape(t, f);
    return f;
  };
}

FrameSource groove() {
  return [g = std::make_shared<SyntheticMusic>()](double t) { return g->frame(t); };
}

// Drives one director through Engine() on a 60 fps frame clock and records every frame for
// the journey checker.
class Harness {
 public:
  explicit Harness(DirectorOptions options, FrameSource source = scripted({}))
      : director_(Engine().makeDirector(std::move(options))), source_(std::move(source)) {}
  Harness(DirectorOptions options, Script script) : Harness(std::move(options), scripted(script)) {}

  // One update at `t` with the given step.
  const DirectorState& step(double t, std::optional<double> dt) {
    const MusicalFrame f = source_(t);
    state_ = director_->update(f, dt);
    record(f, dt);
    return state_;
  }

  // Steps the frame clock up to `until` (exclusive). Returns the time of the first cut fired.
  std::optional<double> run(double until) {
    std::optional<double> firstCut;
    while (static_cast<double>(n_) * DT < until - 1e-9) {
      const double t = static_cast<double>(n_++) * DT;
      step(t, DT);
      if (!firstCut && director_->lastEvents().cut) firstCut = t;
    }
    return firstCut;
  }

  // Steps until a cut fires, at most up to `until`.
  std::optional<FiredCut> runToCut(double until) {
    while (static_cast<double>(n_) * DT < until - 1e-9) {
      step(static_cast<double>(n_++) * DT, DT);
      if (director_->lastEvents().cut) return director_->lastEvents().cut;
    }
    return std::nullopt;
  }

  double lastTime() const { return frames_.empty() ? 0 : frames_.back().t; }
  Director& director() { return *director_; }
  const DirectorState& state() const { return state_; }
  const std::vector<JourneyFrame>& frames() const { return frames_; }

  JourneyRules rules() const {
    JourneyRules r;
    r.frameSec = DT;
    r.minHold = director_->minHold();
    r.maxHold = director_->maxHold();
    r.baseFade = director_->baseFade();
    r.maxRecent = director_->maxRecent();
    return r;
  }

 private:
  void record(const MusicalFrame& f, std::optional<double> dt) {
    JourneyFrame j;
    j.t = f.timeSec;
    j.world = state_.world.id;
    if (state_.nextWorld) j.next = state_.nextWorld->id;
    if (state_.prewarmWorld) j.prewarm = state_.prewarmWorld->id;
    j.blend = state_.blend;
    j.cutPending = state_.cutPending.value_or(false);
    const DirectorEvents& ev = director_->lastEvents();
    j.picks = ev.picks;
    if (ev.cut) {
      j.cut = JourneyCut{analysis::sectionKindName(ev.cut->kind),
                         cutCauseName(ev.cut->cause),
                         gridLevelName(ev.cut->level),
                         ev.cut->armedAt,
                         ev.cut->capAt,
                         ev.cut->fade};
    }
    if (f.beat) {
      j.bpm = f.beat->bpm;
      j.confidence = f.beat->confidence;
      j.beatPhase = f.beat->beatPhase;
      j.barPhase = f.beat->barPhase;
      j.onBeat = f.beat->onBeat;
      j.onDownbeat = f.beat->onDownbeat;
    }
    // A tracker of our own, fed exactly as the director feeds its own, names the sections.
    const auto section = tracker_.update(f, clampRange(dt.value_or(1.0 / 60), 1.0 / 240, 0.1));
    if (section.change) j.section = section.kindName();
    frames_.push_back(std::move(j));
  }

  std::unique_ptr<Director> director_;
  FrameSource source_;
  analysis::SectionTracker tracker_;
  long long n_ = 0;
  DirectorState state_;
  std::vector<JourneyFrame> frames_;
};

std::string joined(const std::vector<std::string>& errors) {
  std::string s;
  for (size_t i = 0; i < errors.size() && i < 10; ++i) s += errors[i] + "\n";
  return s;
}

// Worlds of equal energy with ids w0, w1, ...: selection among them is decided by the
// penalties and the random source alone.
std::vector<World> twins(int n) {
  std::vector<World> pool;
  for (int i = 0; i < n; ++i) {
    World w = *findWorld("still-waters");
    w.id = "w" + std::to_string(i);
    pool.push_back(w);
  }
  return pool;
}

// Options for the scripted streams: archetype shifts never cut, so only the rule under test
// decides (membership weights never differ by more than 1).
DirectorOptions steady() {
  DirectorOptions o;
  o.switchMargin = 1;
  return o;
}

std::function<double()> constantRng(double v) {
  return [v] { return v; };
}

class DirectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEngine(makeBuiltinEngine());
    setOtaWorldsForVolume(nullptr);
  }
};

// ---- Fades ----

// Energy and build arc that make the section tracker mark one change of the wanted kind
// shortly after `at` seconds.
std::function<void(double, MusicalFrame&)> sectionAt(SectionKind kind, double at) {
  return [kind, at](double t, MusicalFrame& f) {
    if (kind == SectionKind::Drop) {
      if (t >= at - 10 && t < at) f.buildArc = 0.9;
      if (t >= at) f.cal.energy = 0.9;
    } else if (t >= at) {
      f.cal.energy = kind == SectionKind::Breakdown ? 0.02 : 0.95;
    }
  };
}

TEST_F(DirectorTest, FadeLengthFollowsTheSectionKind) {
  const struct {
    const char* name;
    double bpm;  // 0: no tempo
    SectionKind kind;
    double fade;
  } cases[] = {
      {"drop at 128 BPM: half a bar", 128, SectionKind::Drop, 0.9375},
      {"breakdown at 128 BPM: two bars", 128, SectionKind::Breakdown, 3.75},
      {"shift at 128 BPM: the base fade", 128, SectionKind::Shift, 3},
      {"drop without a tempo", 0, SectionKind::Drop, 1},
      {"breakdown without a tempo", 0, SectionKind::Breakdown, 5.4},
      {"shift without a tempo", 0, SectionKind::Shift, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 5;
    o.firstHoldSec = 40;  // the first timer deadline (60 s) stays out of the way
    Harness h(o, {c.bpm, 1, true, sectionAt(c.kind, 30)});
    const auto cut = h.runToCut(40);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->kind, c.kind);
    EXPECT_EQ(cut->cause, CutCause::Section);
    EXPECT_GT(h.lastTime(), 30);
    EXPECT_DOUBLE_EQ(cut->fade, c.fade);
    h.run(50);
    JourneyRules rules = h.rules();
    rules.firstHold = 40;
    const auto errors = checkJourney(h.frames(), rules, nullptr);
    EXPECT_TRUE(errors.empty()) << joined(errors);
  }
}

TEST_F(DirectorTest, AStepOfZeroStillAdvancesTheFade) {
  const struct {
    const char* name;
    std::optional<double> dt;
    int updates;  // to finish a 1.8 s fade
  } cases[] = {
      {"zero is clamped to 1/240 s", 0.0, 432},
      {"negative is clamped to 1/240 s", -1.0, 432},
      {"none counts as 1/60 s", std::nullopt, 108},
      {"a stall is clamped to 0.1 s", 5.0, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 1;
    o.transitionSec = 1.8;
    o.quantize = Quantize::Off;
    Harness h(o);
    h.step(0, DT);
    h.director().requestTransition();
    ASSERT_TRUE(h.step(DT, DT).nextWorld.has_value());
    int updates = 0;
    for (int i = 0; i < 1000 && h.state().nextWorld; ++i) {
      h.step(2 * DT + i * DT, c.dt);  // the frame clock runs on; the host holds the step
      ++updates;
    }
    EXPECT_GE(updates, c.updates);
    EXPECT_LE(updates, c.updates + 1);
  }
}

// ---- Arming and caps ----

TEST_F(DirectorTest, ArmedCutFiresOnItsLineOrAtItsCap) {
  constexpr double TIMER = 15 + DT;  // the first frame past the opening deadline of 15 s
  const struct {
    const char* name;
    Script script;
    Quantize quantize;
    double requestAt;  // < 0: the timer decides
    double armedAt;
    double fireAt;
    GridLevel level;
  } cases[] = {
      {"bar cut at 120 BPM waits for the downbeat",
       {120, 1, true, {}},
       Quantize::Bar,
       -1,
       TIMER,
       16,
       GridLevel::Bar},
      {"bar cut at 120 BPM without lines: one bar + 0.3 s",
       {120, 1, false, {}},
       Quantize::Bar,
       -1,
       TIMER,
       TIMER + 2.3,
       GridLevel::Bar},
      {"bar cut at 50 BPM without lines: the longest wait",
       {50, 1, false, {}},
       Quantize::Bar,
       -1,
       TIMER,
       TIMER + 5.1,
       GridLevel::Bar},
      {"beat quantize waits for the beat",
       {120, 1, true, {}},
       Quantize::Beat,
       -1,
       TIMER,
       15.5,
       GridLevel::Beat},
      {"tempo below the usable range fires at once",
       {40, 1, false, {}},
       Quantize::Bar,
       -1,
       TIMER,
       TIMER,
       GridLevel::Bar},
      {"tempo above the usable range fires at once",
       {240, 1, false, {}},
       Quantize::Bar,
       -1,
       TIMER,
       TIMER,
       GridLevel::Bar},
      {"a weak grid fires at once",
       {120, 0.3, false, {}},
       Quantize::Bar,
       -1,
       TIMER,
       TIMER,
       GridLevel::Bar},
      {"no grid fires at once", {0, 0, false, {}}, Quantize::Bar, -1, TIMER, TIMER, GridLevel::Bar},
      {"quantize off fires at once",
       {120, 1, false, {}},
       Quantize::Off,
       -1,
       TIMER,
       TIMER,
       GridLevel::Bar},
      {"space arms a beat cut: next beat",
       {120, 1, true, {}},
       Quantize::Bar,
       1.1,
       1.1,
       1.5,
       GridLevel::Beat},
      {"space arms a beat cut: one beat + 0.3 s",
       {120, 1, false, {}},
       Quantize::Bar,
       1.1,
       1.1,
       1.9,
       GridLevel::Beat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 2;
    o.quantize = c.quantize;
    o.phraseBars = 0;  // the timer decides on its deadline, off the bar line
    Harness h(o, c.script);
    const double requestAt = c.requestAt;
    h.run(c.requestAt >= 0 ? c.requestAt : 0);
    if (requestAt >= 0) h.director().requestTransition();
    const auto cut = h.runToCut(30);
    ASSERT_TRUE(cut.has_value());
    EXPECT_NEAR(cut->armedAt, c.armedAt, 1e-9);
    // The first frame at or past the expected time (the sums may round either way).
    EXPECT_GE(h.lastTime(), c.fireAt - 1e-9);
    EXPECT_LE(h.lastTime(), c.fireAt + DT + 1e-9);
    EXPECT_EQ(cut->level, c.level);
    EXPECT_EQ(cut->cause, requestAt >= 0 ? CutCause::Manual : CutCause::Timer);
  }
}

TEST_F(DirectorTest, ArmedCutFiresWhenTheGridIsLostOrTheClockGoesBack) {
  const struct {
    const char* name;
    double confidence;  // from 15.5 s on
    double jumpTo;      // the clock at 15.5 s
  } cases[] = {
      {"confidence below 0.2", 0.1, 15.5},
      {"clock went back", 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 3;
    o.phraseBars = 0;
    const double confidence = c.confidence;
    Harness h(o, Script{120, 1, false, [confidence](double t, MusicalFrame& f) {
                          if (t >= 15.5 - 1e-9) f.beat->confidence = confidence;
                        }});
    h.run(15.5);
    ASSERT_TRUE(h.state().cutPending.value_or(false));  // armed at 15.017 s, cap 17.317 s
    h.step(c.jumpTo, DT);
    ASSERT_TRUE(h.director().lastEvents().cut.has_value());
    EXPECT_TRUE(h.state().nextWorld.has_value());
  }
}

TEST_F(DirectorTest, ArmedCutTakesTheKindOfASectionDuringItsWaitAndChoosesAfresh) {
  DirectorOptions o = steady();
  o.seed = 15;
  o.phraseBars = 0;
  // Armed by the timer at 15.017 s with nothing but the cap (17.317 s) to fire it; the energy
  // falls away at 15.5 s and the tracker marks a breakdown about a second later.
  Harness h(o, Script{120, 1, false, [](double t, MusicalFrame& f) {
                        if (t >= 15.5) f.cal.energy = 0.02;
                      }});
  h.run(15.5);
  ASSERT_TRUE(h.state().cutPending.value_or(false));
  ASSERT_TRUE(h.state().prewarmWorld.has_value());
  const std::string prewarmed = h.state().prewarmWorld->id;
  const auto cut = h.runToCut(20);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->kind, SectionKind::Breakdown);
  EXPECT_EQ(cut->cause, CutCause::Timer);
  EXPECT_DOUBLE_EQ(cut->fade, 4);  // two bars at 120 BPM
  // The prewarm world was chosen for a plain cut; the breakdown chose again as it fired.
  ASSERT_EQ(h.director().lastEvents().picks.size(), 1u);
  EXPECT_EQ(h.state().nextWorld->id, h.director().lastEvents().picks[0]);
  const auto& recent = h.director().recent();
  EXPECT_NE(std::find(recent.begin(), recent.end(), prewarmed), recent.end());
  const auto errors = checkJourney(h.frames(), h.rules(), nullptr);
  EXPECT_TRUE(errors.empty()) << joined(errors);
}

// ---- The space bar ----

TEST_F(DirectorTest, SpaceDuringAnArmedBarCutSwitchesItToTheBeat) {
  const struct {
    const char* name;
    bool lines;
    double pressAt;
    double fireAt;
  } cases[] = {
      {"the cap shrinks to one beat + 0.3 s", false, 15.5, 16.3},
      {"the next beat line fires it", true, 15.2, 15.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 4;
    o.phraseBars = 0;
    Harness h(o, {120, 1, c.lines, {}});
    h.run(c.pressAt);
    ASSERT_TRUE(h.state().cutPending.value_or(false));  // armed at bar level at 15.017 s
    h.director().requestTransition();
    const auto cut = h.runToCut(30);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->level, GridLevel::Beat);
    ASSERT_TRUE(cut->capAt.has_value());
    EXPECT_LE(*cut->capAt, c.pressAt + 0.8 + 1e-9);
    EXPECT_GE(h.lastTime(), c.fireAt - 1e-9);
    EXPECT_LE(h.lastTime(), c.fireAt + DT + 1e-9);
  }
}

TEST_F(DirectorTest, SpaceWhileHoldingCutsOnTheBeatAndDuringAFadeDoesNothing) {
  DirectorOptions o = steady();
  o.seed = 6;
  Harness h(o, {120, 1, true, {}});
  h.run(1.1);
  h.director().requestTransition();
  const auto cut = h.runToCut(5);
  ASSERT_TRUE(cut.has_value());
  EXPECT_NEAR(h.lastTime(), 1.5, 1e-9);
  EXPECT_EQ(cut->kind, SectionKind::None);
  EXPECT_EQ(cut->cause, CutCause::Manual);
  EXPECT_DOUBLE_EQ(cut->fade, 3);

  h.run(2.0);
  ASSERT_TRUE(h.state().nextWorld.has_value());  // still fading
  h.director().requestTransition();
  EXPECT_FALSE(h.run(20).has_value());
  EXPECT_FALSE(h.state().cutPending.value_or(false));
  EXPECT_EQ(h.director().transitionCount(), 1);
}

// ---- Bookings ----

TEST_F(DirectorTest, BookedBoundaryHoldsTheTimerAndLandsOnIt) {
  constexpr double BOUNDARY = 20;  // a downbeat at 120 BPM
  const struct {
    const char* name;
    bool driving;
    const char* kind;
    double fireAt;
    SectionKind expected;
    CutCause cause;
  } cases[] = {
      {"a drop announced 5 s ahead", true, "drop", BOUNDARY, SectionKind::Drop, CutCause::Booking},
      {"a breakdown announced", true, "breakdown", BOUNDARY, SectionKind::Breakdown,
       CutCause::Booking},
      {"an unknown kind is cut as a shift", true, "unknown", BOUNDARY, SectionKind::Shift,
       CutCause::Booking},
      {"a map that does not drive books nothing", false, "drop", 16, SectionKind::None,
       CutCause::Timer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 8;
    o.phraseBars = 0;  // without the booking the timer cuts at the downbeat after 15 s
    const bool driving = c.driving;
    const std::string kind = c.kind;
    Harness h(o, {120, 1, true, [driving, kind](double t, MusicalFrame& f) {
                    analysis::MapReading m;
                    m.driving = driving;
                    m.trust = 1;
                    if (t < BOUNDARY) m.nextSection = analysis::NextSection{BOUNDARY - t, kind};
                    f.map = m;
                  }});
    const auto cut = h.runToCut(30);
    ASSERT_TRUE(cut.has_value());
    EXPECT_NEAR(h.lastTime(), c.fireAt, 1e-9);
    EXPECT_EQ(cut->kind, c.expected);
    EXPECT_EQ(cut->cause, c.cause);
    EXPECT_EQ(cut->level, GridLevel::Bar);
    if (c.driving) {
      EXPECT_NEAR(cut->armedAt, BOUNDARY - 2 + DT, 1e-9);  // in its last bar
    }
  }
}

// ---- Holds and phrases ----

TEST_F(DirectorTest, PoolOfOneKeepsCuttingToTheSameWorld) {
  DirectorOptions o = steady();
  o.seed = 9;
  o.pool = {*findWorld("still-waters")};
  Harness h(o, {120, 1, true, {}});
  h.run(300);
  EXPECT_GE(h.director().transitionCount(), 4);
  for (const JourneyFrame& f : h.frames()) {
    EXPECT_EQ(f.world, "still-waters");
    if (f.next) {
      EXPECT_EQ(*f.next, "still-waters");
    }
  }
  JourneyRules rules = h.rules();
  rules.maxRecent = 0;  // the only world is always recent
  const auto errors = checkJourney(h.frames(), rules, nullptr);
  EXPECT_TRUE(errors.empty()) << joined(errors);
}

TEST_F(DirectorTest, PhraseLockLetsAnArchetypeShiftCutOnlyOnASection) {
  // Music at the mainstream centroid over a pool of mellow worlds: mainstream leads by far.
  const auto mainstream = [](double, MusicalFrame& f) {
    f.cal = {0.72, 0.5, 0.72, 0.5, 0.25, 0.72, 0.55, 0.5, 0};
  };
  const struct {
    const char* name;
    bool phraseLock;
    CutCause cause;
    double fireAt;
  } cases[] = {
      {"unlocked: the shift cuts after the minimum hold", false, CutCause::Archetype, 24},
      {"locked: only the timer cuts", true, CutCause::Timer, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o;
    o.seed = 10;
    o.pool = {*findWorld("still-waters"), *findWorld("liquid-dream")};
    o.firstHoldSec = 30;  // minimum 22 s, deadline 45 s
    o.phraseLock = c.phraseLock;
    Harness h(o, {120, 1, true, mainstream});
    const auto cut = h.runToCut(60);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(h.state().archetype, "mainstream");
    EXPECT_EQ(cut->cause, c.cause);
    EXPECT_NEAR(h.lastTime(), c.fireAt, 1e-9);
    // The only section change is the opening one, long before any cut was legal.
    for (const JourneyFrame& f : h.frames()) {
      if (f.section) {
        EXPECT_LT(f.t, 10);
      }
    }
  }
}

TEST_F(DirectorTest, TimerCutsWaitForThePhraseCountedFromItsAnchor) {
  const struct {
    const char* name;
    double mapFrom;  // < 0: no map; else a track map drives from then on
    double fireAt;
  } cases[] = {
      {"phrases count from bar 0", -1, 16},
      {"a map handover at bar 1 re-anchors", 3, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 11;
    const double from = c.mapFrom;
    Harness h(o, {120, 1, true, [from](double t, MusicalFrame& f) {
                    if (from >= 0 && t >= from) f.map = analysis::MapReading{1, true, {}, {}, {}};
                  }});
    const auto cut = h.runToCut(40);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->cause, CutCause::Timer);
    EXPECT_NEAR(h.lastTime(), c.fireAt, 1e-9);
  }
}

TEST_F(DirectorTest, BuildHoldKeepsTheWorldUntilTheLongestHold) {
  const struct {
    const char* name;
    bool buildHold;
    double fireAt;
  } cases[] = {
      {"holding: the cut waits for the longest hold", true, 40},
      {"not holding: the timer cuts on the phrase", false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 12;
    o.maxHoldSec = 40;
    o.buildHold = c.buildHold;
    Harness h(o, {120, 1, true, [](double, MusicalFrame& f) { f.buildArc = 0.5; }});
    const auto cut = h.runToCut(60);
    ASSERT_TRUE(cut.has_value());
    EXPECT_NEAR(h.lastTime(), c.fireAt, 1e-9);
  }
}

TEST_F(DirectorTest, APendingPhraseNeverStretchesAHoldPastTheLongest) {
  // At 50 BPM a phrase of 8 bars lasts 38.4 s, longer than the whole allowed hold.
  DirectorOptions o = steady();
  o.rng = constantRng(0.99);  // the deadline lands on the longest hold
  o.maxHoldSec = 30;
  o.pool = twins(8);
  Harness h(o, {50, 1, true, {}});
  h.run(400);
  JourneySummary summary;
  const auto errors = checkJourney(h.frames(), h.rules(), &summary);
  EXPECT_TRUE(errors.empty()) << joined(errors);
  EXPECT_GE(summary.cuts, 10);
  EXPECT_LE(summary.longestDecision, 30 + DT + 1e-9);
}

// ---- Selection ----

TEST_F(DirectorTest, SelectionPicksWithinTheTieBandByTheRandomSource) {
  World ramped = twins(3)[1];
  ramped.rampSec = 100;  // far beyond 0.65 of any hold
  const struct {
    const char* name;
    std::vector<World> pool;
    double rng;
    const char* expected;
  } cases[] = {
      {"the current world (the pool's first) is out; rng 0 takes the first tie", twins(4), 0, "w1"},
      {"rng 0.5 takes the middle of three", twins(4), 0.5, "w2"},
      {"rng 0.99 takes the last", twins(4), 0.99, "w3"},
      {"rng 1 is kept inside the tie set", twins(4), 1, "w3"},
      {"a negative rng is kept inside the tie set", twins(4), -3, "w1"},
      {"a NaN rng is kept inside the tie set", twins(4), std::nan(""), "w1"},
      {"a world that ramps too long is passed over", {twins(3)[0], ramped, twins(3)[2]}, 0, "w2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.pool = c.pool;
    o.rng = constantRng(c.rng);
    Harness h(o);
    EXPECT_EQ(h.step(0, DT).world.id, c.expected);
    EXPECT_EQ(h.director().lastEvents().picks, std::vector<std::string>{c.expected});
  }
}

TEST_F(DirectorTest, SelectionMatchesTheEnergyTargetOfTheBookedKind) {
  // A booking 8 s ahead commits the prewarm on the opening frame, chosen for the booked kind.
  // The live intensity is still 0 there, so the target is 0.4: a drop raises it to 0.7, a
  // breakdown lowers it to 0. The opening world (the nearest to 0.4) is out as the current one.
  const struct {
    const char* kind;
    const char* expected;
  } cases[] = {
      {"drop", "neon-pulse"},          // energy 0.77
      {"breakdown", "symphony-hall"},  // energy 0.37, the calmest left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    DirectorOptions o = steady();
    o.rng = constantRng(0);
    o.pool = {*findWorld("symphony-hall"), *findWorld("neon-pulse"), *findWorld("earth-orbit"),
              *findWorld("crystal-prism")};
    const std::string kind = c.kind;
    Harness h(o, Script{120, 1, true, [kind](double t, MusicalFrame& f) {
                          f.map = analysis::MapReading{1, true, {}, {{8 - t, kind}}, {}};
                        }});
    h.step(0, DT);
    EXPECT_EQ(h.state().world.id, "earth-orbit");
    ASSERT_TRUE(h.state().prewarmWorld.has_value());
    EXPECT_EQ(h.state().prewarmWorld->id, c.expected);
  }
}

TEST_F(DirectorTest, RecentListHoldsHalfThePoolUpToSix) {
  const struct {
    int pool;
    size_t maxRecent;
  } cases[] = {{1, 1}, {2, 1}, {5, 2}, {12, 6}, {35, 6}};
  for (const auto& c : cases) {
    DirectorOptions o = steady();
    o.pool = twins(c.pool);
    o.seed = 13;
    Harness h(o);
    EXPECT_EQ(h.director().maxRecent(), c.maxRecent) << c.pool;
    h.run(200);
    EXPECT_LE(h.director().recent().size(), c.maxRecent);
  }
  DirectorOptions all;
  EXPECT_EQ(Harness(all).director().maxRecent(), 6u);  // an empty pool means the whole table
}

TEST_F(DirectorTest, SameSeedSameJourney) {
  const auto journey = [](std::uint64_t seed) {
    DirectorOptions o = steady();
    o.seed = seed;
    o.pool = journeyPool();
    Harness h(o, {124, 1, true, sectionAt(SectionKind::Breakdown, 100)});
    h.run(240);
    std::vector<std::string> picks;
    for (const JourneyFrame& f : h.frames())
      picks.insert(picks.end(), f.picks.begin(), f.picks.end());
    return picks;
  };
  const auto a = journey(21);
  EXPECT_GE(a.size(), 5u);
  EXPECT_EQ(a, journey(21));
}

// ---- Prewarm ----

TEST_F(DirectorTest, PrewarmPolicyDecidesWhenTheNextWorldIsChosen) {
  // First hold: minimum 10 s, deadline 15 s.
  const struct {
    const char* name;
    std::optional<double> lead;
    double prewarmAt;
  } cases[] = {
      {"eager: 5 s into the hold", std::nullopt, 5 + DT},
      {"lead 4 s before the first legal musical cut", 4.0, 6},
      {"a lead below 2 s counts as 2 s", 1.0, 8},
      {"a lead longer than the hold prewarms at once", 100.0, 0},
      {"a lead that is not a number is eager", std::nan(""), 5 + DT},
      {"a lead of 0 is eager", 0.0, 5 + DT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = steady();
    o.seed = 14;
    o.prewarmLeadSec = c.lead;
    Harness h(o, {120, 1, true, {}});
    const auto cut = h.runToCut(30);
    ASSERT_TRUE(cut.has_value());
    std::optional<double> prewarmAt;
    std::optional<std::string> prewarm;
    for (const JourneyFrame& f : h.frames()) {
      if (f.prewarm && !prewarmAt) {
        prewarmAt = f.t;
        prewarm = f.prewarm;
      }
    }
    ASSERT_TRUE(prewarmAt.has_value());
    EXPECT_NEAR(*prewarmAt, c.prewarmAt, 1e-9);
    EXPECT_EQ(h.state().nextWorld->id, *prewarm);  // the cut brings the prewarm world
    EXPECT_FALSE(h.state().prewarmWorld.has_value());
  }
}

// ---- The soak on the synthetic groove ----

TEST_F(DirectorTest, TenMinutesOnTheGrooveKeepEveryRule) {
  const auto player = [] {
    DirectorOptions o;
    o.pool = journeyPool();
    o.minHoldSec = 22;
    o.maxHoldSec = 70;
    o.transitionSec = 3;
    o.phraseLock = true;
    return o;
  };
  const struct {
    const char* name;
    std::function<DirectorOptions()> options;
    std::uint64_t seed;
  } cases[] = {
      {"the player's journey", player, 1},
      {"the player's journey, another seed", player, 77},
      {"defaults over the whole table", [] { return DirectorOptions{}; }, 3},
      {"beat quantize, deadline-relative prewarm",
       [] {
         DirectorOptions o;
         o.quantize = Quantize::Beat;
         o.prewarmLeadSec = 8;
         o.minHoldSec = 12;
         o.maxHoldSec = 30;
         return o;
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorOptions o = c.options();
    o.seed = c.seed;
    Harness h(o, groove());
    h.run(600);  // 36000 frames
    for (const JourneyFrame& f : h.frames()) ASSERT_TRUE(f.blend >= 0 && f.blend < 1);
    ASSERT_TRUE(std::isfinite(h.state().render.hueBase) && std::isfinite(h.state().render.bg.r));
    JourneySummary summary;
    const auto errors = checkJourney(h.frames(), h.rules(), &summary);
    EXPECT_TRUE(errors.empty()) << joined(errors);
    EXPECT_EQ(h.frames().size(), 36000u);
    EXPECT_GE(summary.cuts, static_cast<int>(600 / (h.director().maxHold() + QUANT_MAX_WAIT)));
    EXPECT_EQ(summary.cuts, h.director().transitionCount());
    std::printf("[ soak    ] %s: %d cuts, holds %.2f..%.2f s, %zu fades\n", c.name, summary.cuts,
                summary.minHold, summary.maxHold, summary.fades.size());
  }
}

}  // namespace
}  // namespace velqa::visual

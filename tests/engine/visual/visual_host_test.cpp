/*
 * Drives a VisualHost through hand-built director states and checks what it asks of its modes and
 * which pixels reach a small GL target. The fixture's mode factory hands out scripted fakes that
 * append tag-prefixed entries to one shared log, so a test can count the calls made on a given
 * world's mode. A test sets its configure hook before the first frame, because the hook runs while
 * a mode is being created. Work the host defers piles up in the fixture until runDeferred, which
 * lets a test look at the state before and after late disposal.
 */
#include "engine/visual/visual_host.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/visual/canvas_modes.h"
#include "engine/visual/engine.h"
#include "platform/task_queue.h"
#include "tests/support/gpu/gpu_test_support.h"

namespace velqa::visual {
namespace {

using velqa::testing::headlessGl;
using velqa::testing::pixelAt;

// Everything a fake mode was asked to do.
struct Log {
  std::vector<std::string> calls;
  // Matches whole entries, so a query needs both tag and call, as in "from:render".
  int count(const std::string& c) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), c));
  }
};

// Paints its canvas one flat colour; readiness, staging and failures are scripted.
class FakeMode : public VisualMode {
 public:
  FakeMode(std::string tag, Log* log) : tag_(std::move(tag)), log_(log) {}
  std::string id() const override { return "fake"; }
  // The call is logged before the scripted throw, so a failed attach still counts as one attempt.
  void attach(Canvas& canvas) override {
    log_->calls.push_back(tag_ + ":attach");
    if (failAttach) throw std::runtime_error("broken " + tag_);
    canvas_ = &canvas;
    // A full attach completes whatever stages were left, even when some chunks have already run.
    stagesLeft = 0;
  }
  void update(const ModeInput& in) override {
    log_->calls.push_back(tag_ + ":update");
    lastHue = in.render.hueBase;
  }
  void render() override {
    log_->calls.push_back(tag_ + ":render");
    // Rendering before any attach is logged but paints nothing, since there is no canvas yet.
    if (!canvas_) return;
    canvas_->bind();
    glClearColor(colour[0], colour[1], colour[2], 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  void dispose() override { log_->calls.push_back(tag_ + ":dispose"); }
  bool isReady() const override { return ready; }
  bool hasAttachChunked() const override { return staged; }
  // Ignores the time budget and completes one stage per call. With the default of 3 stages the
  // third call returns true.
  bool attachChunked(Canvas& canvas, double) override {
    log_->calls.push_back(tag_ + ":chunk");
    canvas_ = &canvas;
    return --stagesLeft <= 0;
  }
  bool hasDisposeChunked() const override { return chunkedDispose; }
  // An infinite budget means finish now and returns true at once, without touching the counter.
  // Otherwise each call takes one step, so with the default of 5 the fifth call reports
  // completion.
  bool disposeChunked(double budget) override {
    log_->calls.push_back(tag_ + ":disposeChunk");
    return std::isinf(budget) || --disposeStepsLeft <= 0;
  }

  std::string tag_;
  Log* log_;
  // Borrowed from the host at attach or at the first chunk; the fake never frees it.
  Canvas* canvas_ = nullptr;
  bool failAttach = false, ready = true, staged = false, chunkedDispose = false;
  int stagesLeft = 3, disposeStepsLeft = 5;
  float colour[3] = {1, 0, 0};
  // Starts at -1, which no test uses as a hue, so a mode that was never updated differs from one
  // updated with hue 0.
  double lastHue = -1;
};

World world(const std::string& id, const std::string& mode, double hue = 0) {
  World w;
  w.id = id;
  w.mode = mode;
  w.archetype = "mainstream";
  w.palette.hueBase = hue;
  return w;
}

// Without a target world the state is simply pinned to the first one. With a target, the render
// parameters are resolved again at the given blend, so they agree with the blend stored in the
// state.
DirectorState state(const World& from, const World* to = nullptr, double blend = 0,
                    const World* prewarm = nullptr) {
  DirectorState s = pinnedState(from, 0.5, 0.5, 0.5);
  if (to) {
    s.nextWorld = *to;
    s.render = resolve(from, *to, blend, 0.5, 0.5, 0.5);
  }
  if (prewarm) s.prewarmWorld = *prewarm;
  s.blend = blend;
  return s;
}

class VisualHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating the render target issues GL calls, so the GL setup has to come first.
    headlessGl();
    setEngine(makeBuiltinEngine());
    out = std::make_unique<platform::gpu::RenderTarget>(32, 18);
  }

  // A host whose factory makes fakes for modes starting with "fake" and the real starfield
  // otherwise, with a plain copy instead of post effects so pixels are exact.
  std::unique_ptr<VisualHost> makeHost(bool freeze = false, bool withPost = false) {
    VisualHostOptions o;
    o.freezeOutgoing = freeze;
    // The callbacks below capture the fixture, so a host must not outlive it. Hosts are locals of
    // the test bodies and are destroyed before the fixture is.
    o.modeFactory = [this](const World& w) -> std::unique_ptr<VisualMode> {
      // rfind with position 0 can match only at the start, so this is a prefix test: "fake1" and
      // "fakeX" get fakes, "starfield" does not.
      if (w.mode.rfind("fake", 0) != 0) {
        if (starfieldFails) throw std::runtime_error("no starfield either");
        return createMode(w);
      }
      auto m = std::make_unique<FakeMode>(w.id.empty() ? w.mode : w.id, &log);
      // Runs before the host receives the mode, so flags such as failAttach are already set when
      // attach is called.
      if (configure) configure(*m);
      // The host owns the mode; this raw pointer is good only while the host keeps it alive.
      fakes.push_back(m.get());
      return m;
    };
    if (!withPost)
      o.postfxFactory = []() -> std::unique_ptr<PostStage> { throw std::runtime_error("off"); };
    o.onModeError = [this](const std::string& k, const std::string& e) {
      errors.emplace_back(k, e);
    };
    o.defer = [this](std::function<void()> f) { deferred.push_back(std::move(f)); };
    auto h = std::make_unique<VisualHost>(std::move(o));
    h->attach(out->framebuffer());
    // Attaching with the throwing post factory records a postfx error. Dropping it lets tests
    // count mode errors from zero.
    errors.clear();
    return h;
  }

  // One full step, update before render, with a blank musical frame and the same 32 by 18 size as
  // the target.
  void frame(VisualHost& h, const DirectorState& s) {
    analysis::MusicalFrame f;
    h.update(f, s, 1.0 / 60, 1, 32, 18);
    h.render();
  }

  // Reads the tag of each fake in creation order until one matches, so call it only while those
  // modes are still alive.
  FakeMode* fake(const std::string& tag) {
    for (auto* f : fakes) {
      if (f->tag_ == tag) return f;
    }
    return nullptr;
  }

  void runDeferred() {
    // The list is taken out first because a task may defer more work while it runs. That work
    // lands in the emptied member and waits for the next call, instead of growing the vector being
    // looped over.
    auto now = std::move(deferred);
    deferred.clear();
    for (auto& f : now) f();
  }

  Log log;
  std::vector<FakeMode*> fakes;
  std::function<void(FakeMode&)> configure;
  std::vector<std::pair<std::string, std::string>> errors;
  std::vector<std::function<void()>> deferred;
  bool starfieldFails = false;
  std::unique_ptr<platform::gpu::RenderTarget> out;
};

TEST_F(VisualHostTest, WorldsSharingAKeyFadeInsideOneMode) {
  // The shared 2D grammars are the families whose worlds share one mode.
  const World s1 = world("s1", "starfield", 10), s2 = world("s2", "starfield", 50);
  auto h2 = makeHost();
  frame(*h2, state(s1, &s2, 0.5));
  // Both worlds map to the key "starfield", so halfway through the fade there is still a single
  // slot.
  EXPECT_EQ(h2->activeModes(), std::vector<std::string>{"starfield"});
  EXPECT_EQ(h2->slotCount(), 1u);
}

TEST_F(VisualHostTest, CrossFadeBlendsTwoModesOnPixels) {
  configure = [](FakeMode& m) {
    if (m.tag_ == "to") {
      m.colour[0] = 0;
      m.colour[2] = 1;
    }
  };
  auto h = makeHost();
  const World from = world("from", "fake1"), to = world("to", "fake2");
  frame(*h, state(from, &to, 0.25));
  // Fake modes are not a shared family, so each world gets its own slot, keyed by mode and world
  // id.
  EXPECT_EQ(h->activeModes(), (std::vector<std::string>{"fake1:from", "fake2:to"}));
  const auto px = pixelAt(*out, 16, 9);
  // Red is 255 scaled to about 191 by the outgoing weight 0.75, then to about 143 once the
  // incoming mode covers a quarter of it. Blue ends near 64.
  EXPECT_NEAR(px[0], 255 * 0.75 * 0.75, 3);  // outgoing at 1 - blend, then covered by 0.25
  EXPECT_NEAR(px[2], 255 * 0.25, 3);
  EXPECT_EQ(fake("to")->lastHue, 0);  // each world with its own palette
}

TEST_F(VisualHostTest, IncomingModeIsNotDrawnUntilReady) {
  configure = [](FakeMode& m) {
    if (m.tag_ == "to") {
      m.ready = false;
      m.colour[0] = 0;
      m.colour[1] = 1;
    }
  };
  auto h = makeHost();
  const World from = world("from", "fake1"), to = world("to", "fake2");
  frame(*h, state(from, &to, 0.6));
  EXPECT_TRUE(h->awaitingBuild());
  EXPECT_EQ(log.count("to:render"), 0);
  // The outgoing mode stays at full strength although the blend already says 0.6; fading it
  // without a partner would darken the picture.
  EXPECT_EQ(pixelAt(*out, 4, 4)[0], 255);
  fake("to")->ready = true;
  frame(*h, state(from, &to, 0.6));
  EXPECT_FALSE(h->awaitingBuild());
  EXPECT_NEAR(pixelAt(*out, 4, 4)[1], 255 * 0.6, 3);
}

TEST_F(VisualHostTest, FrozenOutgoingIsNeitherUpdatedNorRendered) {
  auto h = makeHost(true);
  const World from = world("from", "fake1"), to = world("to", "fake2");
  frame(*h, state(from));
  // Baseline from the frame where the outgoing world is shown alone. The two fade frames that
  // follow must leave both counts unchanged.
  const int updates = log.count("from:update"), renders = log.count("from:render");
  frame(*h, state(from, &to, 0.3));
  frame(*h, state(from, &to, 0.5));
  EXPECT_EQ(log.count("from:update"), updates);
  EXPECT_EQ(log.count("from:render"), renders);
  EXPECT_EQ(log.count("to:render"), 2);
}

TEST_F(VisualHostTest, FailedAttachShowsAStarfieldUnderItsKey) {
  configure = [](FakeMode& m) { m.failAttach = true; };
  auto h = makeHost();
  const World broken = world("broken", "fakeX");
  for (int i = 0; i < 5; ++i) frame(*h, state(broken));
  ASSERT_EQ(errors.size(), 1u);  // once, not on every frame
  EXPECT_EQ(errors[0].first, "fakeX:broken");
  EXPECT_EQ(errors[0].second, "broken broken");
  // The slot keeps the key of the broken world while holding a different mode. That is why later
  // frames find it filled and do not attach again.
  ASSERT_NE(h->slotMode("fakeX:broken"), nullptr);
  EXPECT_EQ(h->slotMode("fakeX:broken")->id(), "starfield");
  EXPECT_EQ(log.count("broken:attach"), 1);
  runDeferred();
  EXPECT_EQ(log.count("broken:dispose"), 1);  // the broken mode was retired
}

TEST_F(VisualHostTest, WhenEvenTheFallbackFailsTheBackgroundShowsAndNothingRetries) {
  configure = [](FakeMode& m) { m.failAttach = true; };
  starfieldFails = true;
  auto h = makeHost();
  World broken = world("broken", "fakeX");
  // A pure green background cannot be confused with the red a fake paints by default.
  broken.palette.bg = {0, 255, 0};
  for (int i = 0; i < 4; ++i) frame(*h, state(broken));
  EXPECT_EQ(errors.size(), 2u);  // the mode, then its fallback, each once
  EXPECT_EQ(log.count("broken:attach"), 1);
  EXPECT_EQ(pixelAt(*out, 8, 8)[1], 255);
}

TEST_F(VisualHostTest, RetiringQueueHoldsAtMostTwo) {
  // Each fake needs five ordinary teardown steps, so modes retire faster than they finish and the
  // queue would reach three without a limit.
  configure = [](FakeMode& m) { m.chunkedDispose = true; };
  auto h = makeHost();
  const World w1 = world("w1", "fake1"), w2 = world("w2", "fake2"), w3 = world("w3", "fake3"),
              w4 = world("w4", "fake4");
  // Three quick cross-fades, each completing at once.
  frame(*h, state(w1));
  frame(*h, state(w2));
  frame(*h, state(w3));
  frame(*h, state(w4));
  EXPECT_LE(h->retiringCount(), 2u);
  EXPECT_GE(log.count("w1:disposeChunk"), 1);  // the oldest was force-finished
  // Two queued modes need at most ten steps between them, so 20 frames are enough even at one step
  // per frame.
  for (int i = 0; i < 20; ++i) frame(*h, state(w4));
  EXPECT_EQ(h->retiringCount(), 0u);
}

TEST_F(VisualHostTest, PrewarmBuildsInSlicesAndFinishesWhenNeeded) {
  configure = [](FakeMode& m) {
    m.staged = true;
    // Far more stages than two frames are expected to finish, so the build is still open when it
    // is checked.
    m.stagesLeft = 100;
  };
  auto h = makeHost();
  const World cur = world("cur", "fake1"), next = world("next", "fake2");
  frame(*h, state(cur, nullptr, 0, &next));
  frame(*h, state(cur, nullptr, 0, &next));
  EXPECT_EQ(h->buildingCount(), 1u);
  EXPECT_GE(log.count("next:chunk"), 2);
  EXPECT_EQ(log.count("next:attach"), 0);
  // It becomes the incoming world: the rest of its build happens now.
  frame(*h, state(cur, &next, 0.1));
  // The remaining stages are finished by one plain attach on the half-built mode, not by running
  // out the chunks.
  EXPECT_EQ(log.count("next:attach"), 1);
  EXPECT_EQ(h->buildingCount(), 0u);
}

TEST_F(VisualHostTest, OutgoingModeLeavesAfterTheFadeAndIsDisposedLater) {
  auto h = makeHost();
  const World a = world("a", "fake1"), b = world("b", "fake2");
  frame(*h, state(a, &b, 0.9));
  frame(*h, state(b));
  EXPECT_FALSE(h->hasSlot("fake1:a"));
  EXPECT_EQ(log.count("a:dispose"), 0);  // not on the frame that ends the fade
  runDeferred();
  EXPECT_EQ(log.count("a:dispose"), 1);
}

TEST_F(VisualHostTest, DisposeDrainsEverything) {
  // Only the first world tears down in steps, so the queue holds a staged and a deferred disposal
  // when the host is disposed.
  configure = [](FakeMode& m) { m.chunkedDispose = m.tag_ == "a"; };
  auto h = makeHost();
  const World a = world("a", "fake1"), b = world("b", "fake2"), c = world("c", "fake3");
  frame(*h, state(a));
  frame(*h, state(b));  // a retires with staged teardown
  frame(*h, state(c));  // b gets a deferred dispose
  h->dispose();
  // The deferred task has not run yet, so this disposal came from the host's own dispose call.
  EXPECT_EQ(log.count("b:dispose"), 1);
  EXPECT_EQ(log.count("c:dispose"), 1);
  EXPECT_EQ(h->retiringCount(), 0u);
  runDeferred();  // the cancelled task finds nothing
  EXPECT_EQ(log.count("b:dispose"), 1);
}

TEST_F(VisualHostTest, PostStageFailureIsReportedAsPostfx) {
  auto h = makeHost();  // makeHost clears the errors after attach; attach again to see it
  h->attach(out->framebuffer());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "postfx");
  EXPECT_FALSE(h->hasPostStage());
  auto withPost = makeHost(false, true);
  EXPECT_TRUE(withPost->hasPostStage());
  frame(*withPost, state(world("a", "fake1")));
  // The real post stage changes the colours, so only a clearly red pixel is required, not an exact
  // value.
  EXPECT_GT(pixelAt(*out, 16, 9)[0], 150);  // finished through the post stage
}

TEST_F(VisualHostTest, PulseFollowsTheLoudestHitAndDecays) {
  auto h = makeHost();
  analysis::MusicalFrame f;
  f.panEvents.push_back({0, 0, 0, 0.7, 0, 0});
  f.panEvents.push_back({1, 0, 0, 0.4, 0, 0});
  h->update(f, state(world("a", "fake1")), 0.12, 0, 32, 18);
  // The louder of the two simultaneous hits wins: 0.7, neither their sum of 1.1 nor the later 0.4.
  EXPECT_EQ(h->pulse(), 0.7);
  h->update(analysis::MusicalFrame{}, state(world("a", "fake1")), 0.12, 0, 32, 18);
  // A further 0.12 seconds without hits multiplies the pulse by 1/e, from 0.7 to about 0.258.
  EXPECT_NEAR(h->pulse(), 0.7 * std::exp(-1.0), 1e-12);
}

TEST_F(VisualHostTest, UnavailableFamiliesFallBackWithTheirReason) {
  auto m = makeUnavailableMode("three", "no 3D renderer");
  platform::gpu::RenderTarget c(8, 8);
  // The mode can be created and reports its family's id; failure comes at attach, the same point
  // at which the host swaps in its fallback.
  EXPECT_THROW(m->attach(c), std::runtime_error);
  EXPECT_EQ(m->id(), "three");
}

}  // namespace
}  // namespace velqa::visual

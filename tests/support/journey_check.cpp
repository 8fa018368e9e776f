/*
 * Walks a recorded journey once and collects a text for each rule it finds broken, going on after
 * a failure. Every frame is checked for repeated picks and for a continuous blend; only a frame
 * with a cut goes on to the checks of grid line, hold, kind, incoming world and fade length. The
 * recent list, the time of the last cut and whether there was one carry over between frames.
 * Frames must be rules.frameSec apart, as fade spans are counted in frames.
 */
#include "tests/support/journey_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace velqa::testing {

namespace {

constexpr double EPS = 1e-9;
// 60 / 50 * 4 is 4.8 s, so the limit is 5.1 s. The 50 is the lowest bpm gridUsable accepts; change
// the two together.
constexpr double MAX_WAIT = 60.0 / 50 * 4 + 0.3;  // a bar at the slowest usable tempo + grace

// A cut on a frame that fails this skips the arm rule, so it may fire off any line.
bool gridUsable(const JourneyFrame& f) {
  return f.bpm >= 50 && f.bpm <= 220 && f.confidence >= 0.35;
}

bool onLevelLine(const JourneyFrame& f, const std::string& level) {
  return level == "bar" ? f.onDownbeat : f.onBeat;
}

// With a base of 3 s at 120 bpm a bar is 2 s: a drop fades in 1 s, a breakdown in 4 s. Without a
// tempo they take 1 s and 5.4 s.
double expectedFade(const JourneyCut& c, const JourneyFrame& f, double baseFade) {
  const bool tempo = f.bpm > 0;
  const double barDur = tempo ? 240.0 / f.bpm : 0;
  if (c.kind == "drop") return std::max(0.35, std::min(baseFade, tempo ? barDur / 2 : 1.0));
  if (c.kind == "breakdown") {
    return std::min(6.0, std::max(baseFade, tempo ? 2 * barDur : 1.8 * baseFade));
  }
  return baseFade;
}

}  // namespace

std::vector<std::string> checkJourney(const std::vector<JourneyFrame>& frames,
                                      const JourneyRules& rules, JourneySummary* summary) {
  std::vector<std::string> errors;
  const auto fail = [&](size_t i, const std::string& what) {
    std::ostringstream o;
    o << "frame " << i << " (t=" << frames[i].t << "): " << what;
    errors.push_back(o.str());
  };
  // Returns before frames.front() is read; the summary is left untouched.
  if (frames.empty()) return {"no frames"};

  JourneySummary s;
  s.minHold = std::numeric_limits<double>::infinity();
  std::vector<std::string> recent;
  double lastCut = frames.front().t;
  bool anyCut = false;
  if (frames.front().picks.empty() || frames.front().picks.front() != frames.front().world) {
    fail(0, "the opening world was not chosen by selection");
  }

  for (size_t i = 0; i < frames.size(); ++i) {
    const JourneyFrame& f = frames[i];
    const JourneyFrame* prev = i > 0 ? &frames[i - 1] : nullptr;

    // With maxRecent 6 a world may return once six others were chosen after it.
    for (const std::string& id : f.picks) {
      if (std::find(recent.begin(), recent.end(), id) != recent.end()) {
        fail(i, "chose " + id + " while it is in the recent list");
      }
      recent.push_back(id);
      if (recent.size() > rules.maxRecent) recent.erase(recent.begin());
    }

    if (f.blend < 0 || f.blend >= 1 || (!f.next && f.blend != 0)) fail(i, "blend out of range");
    // A fade starts where next appears after a frame without one, and the cut must sit on exactly
    // that frame.
    const bool fadeStarts = f.next && (!prev || !prev->next);
    if (fadeStarts != f.cut.has_value()) {
      fail(i, f.cut ? "a cut fired during a fade" : "a cross-fade started without a cut");
    }
    if (prev && prev->next && f.next && *f.next != *prev->next) fail(i, "incoming world changed");
    if (prev && prev->next && !f.next && f.world != *prev->next) {
      fail(i, "the fade ended on another world than the incoming one");
    }
    if (prev && !prev->next && f.world != prev->world) fail(i, "the world changed without a fade");
    if (!f.cut) continue;

    const JourneyCut& c = *f.cut;
    ++s.cuts;
    s.kinds.push_back(c.kind);

    // Where the wait for the line began: the first frame of the pending run before the cut.
    size_t armIdx = i;
    // Pending on frames 10 to 14 with the cut on 15 gives armIdx 10; a cut that never waited keeps
    // armIdx == i.
    if (prev && prev->cutPending) {
      armIdx = i - 1;
      while (armIdx > 0 && frames[armIdx - 1].cutPending) --armIdx;
    }
    if (std::abs(frames[armIdx].t - c.armedAt) > EPS) {
      fail(i, "reported armedAt " + std::to_string(c.armedAt) + " but the wait began at " +
                  std::to_string(frames[armIdx].t));
    }

    // The arm rule: on the level's line (the first frame after it), or at the cap.
    if (gridUsable(f)) {
      const double lineSec = 60.0 / f.bpm * (c.level == "bar" ? 4 : 1);
      const double phase = c.level == "bar" ? f.barPhase : f.beatPhase;
      // The phase times the line's length is the time since the line, at most one frame. At 120
      // bpm and 30 frames a second, a bar phase up to about 0.0167 passes.
      const bool onLine = onLevelLine(f, c.level) && phase * lineSec <= rules.frameSec + EPS;
      if (armIdx == i) {
        if (!onLine) fail(i, "fired at once off the " + c.level + " line");
      } else {
        const double capMax = c.armedAt + std::min(MAX_WAIT, lineSec + 0.3);
        if (!c.capAt || *c.capAt > capMax + EPS) fail(i, "the cap lies beyond one line + grace");
        // Only the first frame at or past the cap counts. prev is set here, since armIdx differs
        // from i only when there is one.
        const bool atCap = c.capAt && f.t >= *c.capAt - EPS && prev->t < *c.capAt - EPS;
        if (!onLine && !atCap) fail(i, "fired neither on its " + c.level + " line nor at its cap");
        if (c.cause != "manual") {  // a manual trigger may lower the level mid-wait
          // Starts at the arming frame itself: a cut armed on its line has to fire there.
          for (size_t k = armIdx; k < i; ++k) {
            if (onLevelLine(frames[k], c.level)) fail(k, "an armed cut let its line pass");
          }
        }
      }
    }

    // Holds: at least the minimum, and decided by the longest hold.
    if (c.cause != "manual") {
      // The minimum applies to the firing time, the maximum to the decision. After a cut at 100 s,
      // one armed at 169.5 and fired at 171 passes a maximum of 70 despite a hold of 71 s.
      const double hold = f.t - lastCut;
      const double decided = c.armedAt - lastCut;
      const double minHold = anyCut ? rules.minHold : std::min(rules.firstHold, rules.minHold);
      if (hold < minHold - EPS) fail(i, "held only " + std::to_string(hold) + " s");
      if (decided > rules.maxHold + rules.frameSec + EPS) {
        fail(i, "decided only " + std::to_string(decided) + " s into the hold");
      }
      if (anyCut) {
        s.minHold = std::min(s.minHold, hold);
        s.maxHold = std::max(s.maxHold, hold);
      }
      s.longestDecision = std::max(s.longestDecision, decided);
    }
    // Manual cuts restart the hold too, though their own hold is not checked.
    lastCut = f.t;
    anyCut = true;

    // The kind is the latest section change while the cut waited, else "none".
    if (c.cause != "booking") {
      std::string kind = "none";
      for (size_t k = armIdx; k <= i; ++k) {
        if (frames[k].section) kind = *frames[k].section;
      }
      if (c.kind != kind) fail(i, "cut as " + c.kind + " after a section change of " + kind);
      if (c.cause == "section" && !frames[armIdx].section) {
        fail(i, "a section cut armed without a section change");
      }
    }

    // The incoming world is the prewarm world, or the one chosen as the cut fired.
    if (prev) {
      // The prewarm world is read from the previous frame because the cut frame must already have
      // cleared it.
      const std::optional<std::string> expected =
          f.picks.empty() ? prev->prewarm : std::optional<std::string>(f.picks.back());
      if (f.next != expected) fail(i, "the incoming world is neither prewarmed nor chosen");
    }
    if (f.prewarm) fail(i, "the prewarm world outlived the cut");

    // Fade length by kind, as reported and as the blend advances.
    const double fade = expectedFade(c, f, rules.baseFade);
    if (std::abs(c.fade - fade) > EPS) {
      fail(i, "fade " + std::to_string(c.fade) + " s for a " + c.kind + ", expected " +
                  std::to_string(fade));
    }
    size_t end = i + 1;
    while (end < frames.size() && frames[end].next) ++end;
    // A fade still running when the record ends is not measured.
    if (end < frames.size() && i + 1 < end) {
      // One frame after the cut the blend is frameSec / fade: 1/90 at 30 frames a second means 3
      // s.
      const double measured = rules.frameSec / frames[i + 1].blend;
      if (std::abs(measured - fade) > 1e-6 * fade) {
        fail(i, "the blend advances as a fade of " + std::to_string(measured) + " s");
      }
      const double span = static_cast<double>(end - i) * rules.frameSec;
      if (span < fade - EPS || span > fade + rules.frameSec + EPS) {
        fail(i, "the fade lasted " + std::to_string(span) + " s");
      }
      s.fades.push_back(measured);
    }
  }
  // A hold needs two cuts, so with fewer the starting infinity becomes 0.
  if (s.cuts < 2) s.minHold = 0;
  if (summary) *summary = s;
  return errors;
}

}  // namespace velqa::testing

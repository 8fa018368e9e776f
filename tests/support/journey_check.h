// Checks a recorded journey against the director's promises, frame by frame: cuts land on the
// grid line they waited for (or at their cap), holds stay within their bounds, fades follow
// the section kind, and no world comes back while it is in the recent list.
//
// The record is filled either from the director's own output (unit tests) or from a trace
// written by `velqa render --director` (end-to-end tests), so both are held to the same rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velqa::testing {

struct JourneyCut {
  std::string kind;   // "none", "drop", "breakdown", "shift"
  std::string cause;  // "section", "booking", "timer", "archetype", "manual"
  std::string level;  // "bar" or "beat"
  double armedAt = 0;
  std::optional<double> capAt;
  double fade = 0;
};

struct JourneyFrame {
  double t = 0;
  std::string world;
  std::optional<std::string> next;
  double blend = 0;
  bool cutPending = false;
  std::optional<std::string> prewarm;
  std::optional<JourneyCut> cut;
  std::vector<std::string> picks;
  // The grid as the frame carried it; bpm 0 when there was none.
  double bpm = 0;
  double confidence = 0;
  double beatPhase = 0, barPhase = 0;
  bool onBeat = false, onDownbeat = false;
  std::optional<std::string> section;  // kind of a section change on this frame
};

struct JourneyRules {
  double frameSec = 1.0 / 30;  // the step between frames
  double firstHold = 10;       // minimum hold of the opening world
  double minHold = 22;
  double maxHold = 70;
  double baseFade = 3;
  size_t maxRecent = 6;
};

struct JourneySummary {
  int cuts = 0;
  double minHold = 0, maxHold = 0;  // over the holds after the first cut
  double longestDecision = 0;       // the longest time from a cut to the next decision
  std::vector<double> fades;        // measured from the blend, per completed fade
  std::vector<std::string> kinds;   // per cut
};

// Every rule a journey broke, in frame order; empty when it kept them all.
std::vector<std::string> checkJourney(const std::vector<JourneyFrame>& frames,
                                      const JourneyRules& rules, JourneySummary* summary);

}  // namespace velqa::testing

// The director: turns the music into a journey through worlds.
//
// Once per frame it reads the MusicalFrame and decides whether the current world holds or a
// transition starts, and which world comes next. A world holds for at least a minimum time;
// after that the director cuts on a musical boundary (a section change, the end of a phrase,
// or a boundary a track map announced), and a timer whose deadline follows the music's
// activity forces a cut when nothing happens. A decided cut is armed and fires on the next
// beat or bar line of the grid (or at a safety cap), so transitions land on the music.
//
// Sections: options and constants, the events of one update, the Director class.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/frame.h"
#include "engine/analysis/section_tracker.h"
#include "engine/visual/world.h"

namespace velqa::visual {

// The grid level cuts land on; Off fires every cut on the frame it is decided.
enum class Quantize { Bar, Beat, Off };
enum class GridLevel { Beat, Bar };
const char* gridLevelName(GridLevel level);

// Why a cut was decided; reported with each fired cut for traces and tests.
enum class CutCause { Section, Booking, Timer, Archetype, Manual };
const char* cutCauseName(CutCause cause);

struct DirectorOptions {
  double minHoldSec = 22;
  double maxHoldSec = 75;      // effective: at least minHold + 5
  double transitionSec = 3;    // the base fade; at least 0.1
  double switchMargin = 0.12;  // by how much another archetype must lead to cut for it
  // The worlds to journey through. Empty: the engine's world table, read at each use.
  std::vector<World> pool;
  bool phraseLock = false;  // archetype shifts may cut only on a section change
  // Source of randomness, uniform in [0, 1). Unset: a generator seeded with `seed`.
  std::function<double()> rng;
  // Seed of the built-in generator. Unset: a seed drawn from the system's entropy source.
  std::optional<std::uint64_t> seed;
  Quantize quantize = Quantize::Bar;
  int phraseBars = 8;     // 0 disables phrase alignment
  bool buildHold = true;  // hold the world while the music builds
  // Unset (or not a finite number > 0): prewarm eagerly, 5 s into each hold. Otherwise at
  // least 2 s: the prewarm world is chosen this long before the hold may end.
  std::optional<double> prewarmLeadSec;
  double firstHoldSec = 10;  // minimum hold of the very first world; at least 2
};

inline constexpr double BUILD_HOLD_ARC = 0.35;  // buildArc above which a timer cut waits
inline constexpr double QUANT_MIN_CONF = 0.35;  // arm cuts, align phrases, book boundaries
inline constexpr double QUANT_HOLD_CONF = 0.2;  // keep an armed cut waiting, re-anchor
inline constexpr double QUANT_BPM_MIN = 50;
inline constexpr double QUANT_BPM_MAX = 220;
inline constexpr double QUANT_LINE_GRACE = 0.3;  // slack added to the wait for a grid line
// The longest wait for a grid line: one bar at the slowest tempo plus the grace.
inline constexpr double QUANT_MAX_WAIT =
    60.0 / QUANT_BPM_MIN * analysis::BEATS_PER_BAR + QUANT_LINE_GRACE;
inline constexpr double BOOK_HORIZON_SEC = 8;       // a booked boundary this near holds timer cuts
inline constexpr double SELECT_TIE_BAND = 0.15;     // candidates this close to the best tie
inline constexpr double EAGER_PREWARM_SEC = 5;      // eager prewarm after this much of a hold
inline constexpr double BOOK_PREWARM_SEC = 10;      // a booking this near commits the prewarm
inline constexpr double BOUNDARY_MATCH_SEC = 0.15;  // booking this close to the next downbeat

// A cut that fired during the last update.
struct FiredCut {
  analysis::SectionKind kind = analysis::SectionKind::None;
  CutCause cause = CutCause::Timer;
  GridLevel level = GridLevel::Bar;  // the level it waited for, or would have
  double armedAt = 0;           // when the cut was decided (equal to the fire time when immediate)
  std::optional<double> capAt;  // the latest fire time, when it waited for a line
  double fade = 0;              // this transition's length in seconds
  double holdDeadline = 0;      // the new hold's rotation deadline
};

// What the last update did besides its state.
struct DirectorEvents {
  std::optional<FiredCut> cut;
  std::vector<std::string> picks;  // ids chosen by selection, in order
};

class Director {
 public:
  explicit Director(DirectorOptions options = {});

  // Fires a transition on the next beat (the space-bar hook). Ignored during a fade.
  void requestTransition() { forceNext_ = true; }

  // One call per frame. `dtSec` unset counts as 1/60 s; every step is clamped to
  // 1/240..0.1 s, so a step of 0 still advances a fade.
  DirectorState update(const analysis::MusicalFrame& frame,
                       std::optional<double> dtSec = std::nullopt);

  const DirectorEvents& lastEvents() const { return events_; }
  const std::vector<std::string>& recent() const { return recent_; }
  int transitionCount() const { return transitionCount_; }
  double holdDeadline() const { return holdDeadline_; }
  double minHold() const { return minHold_; }
  double maxHold() const { return maxHold_; }
  double baseFade() const { return baseFade_; }
  // At most this many ids stay in the recent list for the current pool.
  size_t maxRecent() const;

 private:
  struct ArmedCut {
    analysis::SectionKind kind = analysis::SectionKind::None;
    CutCause cause = CutCause::Timer;
    GridLevel level = GridLevel::Bar;
    double armedAt = 0;
    double capAt = 0;
  };

  const std::vector<World>& pool() const;
  double random();
  void holdRules(const analysis::MusicalFrame& frame, const analysis::SectionEvent& section,
                 const std::string& dominant);
  void arm(analysis::SectionKind kind, GridLevel level, CutCause cause, const std::string& dominant,
           const analysis::MusicalFrame& frame);
  void fire(analysis::SectionKind kind, CutCause cause, GridLevel level, double armedAt,
            std::optional<double> capAt, const std::string& dominant,
            const analysis::MusicalFrame& frame);
  World select(analysis::SectionKind kind, double intensity, const std::string& dominant,
               double expectedHold);

  // Effective options.
  double minHold_, maxHold_, baseFade_, switchMargin_, firstHold_;
  std::vector<World> pool_;
  bool phraseLock_, buildHold_;
  std::function<double()> rng_;
  Quantize quantize_;
  int phraseBars_;
  std::optional<double> prewarmLead_;

  // State.
  World current_;
  std::optional<World> next_;
  std::optional<World> prewarm_;
  double blend_ = 0;
  double fade_;
  Membership smoothed_;
  double intensity_ = 0, density_ = 0, richness_ = 0.5;
  double lastTransition_ = -1e9;
  int transitionCount_ = 0;
  bool started_ = false;
  double holdDeadline_;
  std::vector<std::string> recent_;
  bool forceNext_ = false;
  std::optional<ArmedCut> armed_;
  int phraseAnchorBar_ = 0;
  bool prevMapDriving_ = false;
  bool pendingReanchor_ = false;
  std::unique_ptr<analysis::SectionTracker> tracker_;
  DirectorEvents events_;
};

}  // namespace velqa::visual

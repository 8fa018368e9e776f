// The TV render loop's policies, kept apart from GL so they can be tested without a GPU: the
// receiver's options, the frame pacer, the render size under the longest-side cap, the
// low-end box's one-world-per-song rule, the switch between the sender's cast sources and
// local source detection, and when the receiver goes silent behind other windows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velqa::tv {

inline constexpr int DEFAULT_CAST_PORT = 7780;
inline constexpr int DEFAULT_LONGEST_SIDE = 1920;
inline constexpr int MIN_LONGEST_SIDE = 480;
inline constexpr double DEFAULT_DETAIL = 0.6;
inline constexpr double TV_SENSITIVITY = 0.55;
inline constexpr double STALL_SEC = 0.25;
inline constexpr double MAX_SIM_DT = 0.05;
inline constexpr double LOW_END_QUIET_LEVEL = 0.02;
inline constexpr double LOW_END_GAP_MS = 900;
inline constexpr double LOW_END_NEAR_MISS_MS = 250;
inline constexpr double PHASE_LOG_MS = 60;
inline constexpr double GRID_IDLE_CLOSE_MS = 12000;
inline constexpr double GRID_CONNECT_CLOSE_MS = 8000;

// The governor of a TV: start 0.6, band 18..22 fps, floor 0.4, warm-up 4 s, rise step 0.03.
inline constexpr double TV_GOVERNOR_START = 0.6;
inline constexpr double TV_GOVERNOR_LOW_FPS = 18;
inline constexpr double TV_GOVERNOR_HIGH_FPS = 22;
inline constexpr double TV_GOVERNOR_FLOOR = 0.4;
inline constexpr double TV_GOVERNOR_WARMUP_SEC = 4;
inline constexpr double TV_GOVERNOR_RISE = 0.03;

// The director of a TV: holds of 22..70 s and 1.8 s fades; on a low-end box 55..150 s and a
// 0.2 s near-cut.
struct TvDirectorTiming {
  double minHoldSec, maxHoldSec, transitionSec;
};
TvDirectorTiming tvDirectorTiming(bool lowEnd);

struct TvOptions {
  std::optional<std::string> ws;  // the sender to dial; none: wait for a push or a cast
  int port = DEFAULT_CAST_PORT;
  std::string token;
  bool audible = true;
  bool lowEnd = false;
  bool prewarm = false;
  bool postfx = true;
  int longestSide = DEFAULT_LONGEST_SIDE;
  std::optional<double> quality;  // pinned render quality
  double detail = DEFAULT_DETAIL;
  bool hifx = false;
  double pace = 0;  // frames per second; 0: every refresh
  bool debug = false;
  bool label = false;
  std::optional<std::string> world;
  bool detect = true;
  // The phone sender surface: the grid closed at start, the sender's onboarding texts, and
  // the frame's own sources emitted as cast-protocol messages.
  bool sender = false;
  // The push listener's port (0: any) and the advertised name.
  int pushPort = 0;
  std::string name = "VELQA TV";
  // A per-frame trace file; full screen; a run time after which the program ends (0: none).
  std::string trace;
  bool fullscreen = false;
  double seconds = 0;
  // Browse for LAN casts to pull ("0": only --ws and pushes).
  bool discover = true;
  // Read diagnostic commands on standard input ("perf", "pin-quality Q", "pin-quality").
  bool diag = false;
};

// Reads "--key value" pairs (and "--key=value"); unknown keys and bad values give an error
// text. Values are clamped as the receiver takes them: res >= 480, q 0.3..1, detail 0.2..1,
// pace 0..60.
struct TvOptionsResult {
  TvOptions options;
  std::string error;
};
TvOptionsResult parseTvOptions(const std::vector<std::string>& args);

// Skips refreshes so that at most `pace` frames a second are rendered, never two in one
// refresh; a loop that fell more than one period behind is re-anchored instead of catching up.
class Pacer {
 public:
  explicit Pacer(double pace) : periodMs_(pace > 0 ? 1000 / pace : 0) {}
  bool enabled() const { return periodMs_ > 0; }
  bool shouldRender(double nowMs);

 private:
  double periodMs_;
  std::optional<double> due_;
};

struct RenderSize {
  int width = 1, height = 1;
  bool operator==(const RenderSize&) const = default;
};
// The render size for a displayed size, the quality and the longest-side cap.
RenderSize tvRenderSize(int baseWidth, int baseHeight, double quality, int longestSide);

// One world per song on a low-end box: the world advances only when the music returns after
// at least 900 ms of near silence (a track boundary). Wall time, never the capped step.
class SongBoundary {
 public:
  // `log` receives the boundary and near-miss lines.
  explicit SongBoundary(std::function<void(const std::string&)> log = {}) : log_(std::move(log)) {}
  // Returns the world index to show.
  size_t update(double energy, double realDtSec);
  size_t index() const { return index_; }

 private:
  std::function<void(const std::string&)> log_;
  size_t index_ = 0;
  double quietMs_ = 0;
  double quietest_ = 1;
};

// The pool entry for an index; none for an empty pool (the host's starfield stays).
template <typename T>
const T* poolAt(const std::vector<T>& pool, size_t index) {
  if (pool.empty()) return nullptr;
  return &pool[index % pool.size()];
}

// Local source detection is switched off while the sender's snapshots arrive and back on
// when they stop. Answers the change to make this frame.
class DetectionSwitch {
 public:
  enum class Change { None, TurnOff, TurnOn };
  explicit DetectionSwitch(bool allowed) : allowed_(allowed), on_(allowed) {}
  Change frame(bool haveCastSources);
  bool on() const { return on_; }

 private:
  bool allowed_;
  bool on_;
};

// A TV app sent behind the launcher must go silent while its socket stays up: the sound is
// suspended while the window is hidden or minimised, and while a full-screen window has lost
// the keyboard focus (on a TV box, another full-screen app took over). A window beside
// others on a desktop keeps playing when the focus moves on.
class Backgrounding {
 public:
  enum class Event { Hidden, Shown, FocusLost, FocusGained };
  // The new state when this event changes it: true = suspend the sound, false = resume.
  std::optional<bool> event(Event e, bool fullscreen);
  bool backgrounded() const { return hidden_ || (!focused_ && focusMatters_); }

 private:
  bool hidden_ = false;
  bool focused_ = true;
  bool focusMatters_ = false;  // full screen when the focus last moved
};

// The world label: the name, then " → " and the next world's name during a transition, and
// "  ·  Director" while directed.
std::string worldLabel(const std::string& name, const std::optional<std::string>& next,
                       bool directed);

}  // namespace velqa::tv

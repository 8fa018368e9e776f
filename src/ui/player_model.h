// The player screen's state and rules, kept apart from drawing so they can be tested without
// pixels: the scene id at open, the sensitivity slider, activity and the controls' auto-hide,
// toasts, the keyboard shortcuts, the world label, the transition log of training mode, the
// source picker's groups and what a drop does. The ImGui code only draws this state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/frame.h"
#include "engine/analysis/separation.h"
#include "engine/visual/world.h"
#include "platform/store/settings_store.h"
#include "runtime/audio/audio_session.h"

namespace velqa::ui {

inline constexpr const char* DEFAULT_WORLD = "starfarer";
inline constexpr const char* SCENE_KEY = "velqa.scene";  // the gallery's hand-over (per session)
inline constexpr const char* ADAPT_KEY = "velqa.adapt";  // "0": the governor is off
inline constexpr const char* TRAIN_KEY = "velqa.train";  // the transition log

inline constexpr double SENSITIVITY_DEFAULT = 0.55;
inline constexpr double SENSITIVITY_MIN = 0.1;
inline constexpr double SENSITIVITY_MAX = 0.9;
inline constexpr double SENSITIVITY_STEP = 0.05;
inline constexpr double CONTROLS_IDLE_SEC = 4;  // the panel hides this long after activity
inline constexpr double TOAST_SEC = 2.2;
inline constexpr size_t TRAINING_LOG_MAX = 800;

inline constexpr const char* LABEL_NONE = "—";
inline constexpr const char* TOAST_TRAINING_ON = "training mode on";
inline constexpr const char* TOAST_TRAINING_OFF = "training mode off";
inline constexpr const char* TOAST_DRIVE_ON = "instrument drive ON (detected)";
inline constexpr const char* TOAST_DRIVE_OFF = "instrument drive OFF (raw voices)";
inline constexpr const char* TRAIN_TAG = "[velqa·train]";

// The pinned world at open: the `world` option when it names a world of the full library,
// else the gallery's hand-over, else the default world.
std::string initialSceneId(const std::optional<std::string>& worldOption,
                           platform::KeyValueStore& session);
// 2 when the world is in Volume 2, else 1 (worlds outside both volumes show Vol 1).
int volumeOf(const std::string& sceneId);
// Whether the performance governor runs: only "0" in "velqa.adapt" turns it off, and a store
// that cannot be read keeps it on.
bool adaptiveResolution(platform::KeyValueStore& settings);

// The slider's value: clamped to 0.1..0.9 and put on its 0.05 grid.
double snapSensitivity(double value);
// `value` to the nearest multiple of `step`, halves upward.
double roundHalfUp(double value, double step);

// One training row as JSON text, members in their fixed order: src, world (director rows
// only), t, energy, build, cal.
std::string trainingRow(const std::string& src, const std::optional<std::string>& world,
                        const analysis::MusicalFrame& frame);
// Prints the row with its tag and appends it to the log in `store`, dropping the oldest rows
// beyond 800. A log that cannot be read, parsed or written is left alone, silently; returns
// whether the row was stored.
bool appendTrainingRow(platform::KeyValueStore& store, const std::string& rowJson);

// "<from> → <to>" during a cross-fade, else the current world's name.
std::string worldLabel(const visual::DirectorState& state);

// Decides when the frame loop writes a director row: once per cross-fade, on its first frame.
class TransitionWatch {
 public:
  // The incoming world's id when this state starts a new cross-fade.
  std::optional<std::string> update(const visual::DirectorState& state);

 private:
  std::optional<std::string> previousNext_;
};

struct Toast {
  std::string text;
  double shownAtMs = 0;
};

enum class SpaceAction { Ignore, Transition, MarkOnly };

// What the screen holds and the frame loop reads. Times are milliseconds on the caller's clock.
class PlayerScreen {
 public:
  PlayerScreen(std::string sceneId, double nowMs);

  const std::string& sceneId() const { return sceneId_; }
  int volume() const { return volume_; }
  bool directed() const { return directed_; }
  double sensitivity() const { return sensitivity_; }
  bool instrumentDrive() const { return instrumentDrive_; }
  bool trainingMode() const { return trainingMode_; }
  bool loaded() const { return loaded_; }
  bool hover() const { return hover_; }

  // Each change of these counts as activity for the auto-hide; setting the same value does not.
  void setDirected(bool on, double nowMs);
  void setSceneId(const std::string& id, double nowMs);
  void setLoaded(bool on, double nowMs);
  void setSensitivity(double value, double nowMs);
  // Choosing a volume pins that volume's first world.
  void chooseVolume(int volume, double nowMs);
  // The pointer entering the controls' corner counts as activity; leaving only clears hover.
  void setHover(bool on, double nowMs);

  // Shown always while no source is connected; else until 4 s after the last activity, and
  // while the pointer is over the corner.
  bool controlsShown(double nowMs) const;

  // Space: a transition while the director drives (a mark only in training mode); nothing when
  // pinned or when a widget has the keyboard. The caller logs a row for Transition and
  // MarkOnly ("human" in training mode, else "manual").
  SpaceAction space(bool widgetHasFocus) const;
  const char* markSource() const { return trainingMode_ ? "human" : "manual"; }
  // Ctrl+Alt+T and Ctrl+Alt+D; each shows its toast.
  void toggleTraining(double nowMs);
  void toggleInstrumentDrive(double nowMs);

  void showToast(std::string text, double nowMs);
  // The toast on screen now, if any.
  const Toast* toast(double nowMs) const;

  // The label shown while directed; returns true when it changed (it is published only then).
  bool publishLabel(const std::string& label);
  const std::string& label() const { return label_; }

 private:
  void activity(double nowMs) { lastActivityMs_ = nowMs; }
  std::string sceneId_;
  int volume_ = 1;
  bool directed_ = false;
  double sensitivity_ = SENSITIVITY_DEFAULT;
  bool instrumentDrive_ = true;
  bool trainingMode_ = false;
  bool loaded_ = false;
  bool hover_ = false;
  double lastActivityMs_;
  std::optional<Toast> toast_;
  std::string label_ = LABEL_NONE;
};

// The source picker's options: the system sources ungrouped, then "input devices", then
// "apps", each in listing order.
struct SourceGroups {
  std::vector<runtime::NativeSource> system, devices, apps;
};
SourceGroups groupSources(const std::vector<runtime::NativeSource>& sources);
// What the selector shows: the current id when it is one of the options; else a disabled
// placeholder with the source label, or "connect audio source".
struct PickerValue {
  std::optional<std::string> selectedId;
  std::string placeholder;
};
PickerValue pickerValue(const SourceGroups& groups, const std::string& currentId,
                        const std::string& label);

// The separation chip in the bottom-right corner: what a background separation of the played file
// is doing. Hidden while idle; "live" shows for 5 s and then counts as idle.
inline constexpr double CHIP_LIVE_SEC = 5;
inline constexpr const char* CHIP_WORKING = "🎛 separating instruments… ";
inline constexpr const char* CHIP_LIVE = "🎼 instruments live";
inline constexpr const char* CHIP_FAILED = "⚠ separation failed —";
inline constexpr const char* CHIP_FAILED_NO_REASON = "see console";

struct ChipText {
  std::string text;  // may hold a line break
  bool failed = false;
};

class SeparationChip {
 public:
  // Takes the session's status as it changes; `nowMs` on the caller's clock.
  void update(const analysis::SeparationStatus& status, double nowMs);
  // The chip's text now, or nothing while the chip is hidden.
  std::optional<ChipText> shown(double nowMs) const;

 private:
  analysis::SeparationStatus status_;
  double liveSinceMs_ = 0;
};

enum class DropAction { Nothing, PlayFile, LoadStems };
// One file plays; several are a stem set.
DropAction dropAction(size_t fileCount);

}  // namespace velqa::ui

// The player in the desktop window: the frame loop (the director's journey or a pinned world)
// painted each refresh, with the home overlay, the control panel, toasts, the keyboard
// shortcuts and file drops on top. The rules live in player_model.h; the widgets are drawn in
// player_view.cpp.
#pragma once

#include <array>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/settings_store.h"
#include "runtime/audio/audio_session.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"
#include "runtime/trace.h"
#include "ui/player_model.h"
#include "ui/shell.h"
#include "ui/source_picker.h"
#include "ui/tv_picker.h"
#include "ui/updates_model.h"

namespace velqa::ui {

class PlayerUi : public View {
 public:
  explicit PlayerUi(Shell& shell);
  ~PlayerUi() override;
  void start() override;
  void frame(double nowSec) override;
  void onKey(const platform::WindowEvent& event) override;
  void onDrop(const std::vector<std::string>& paths) override;
  void stop() override;

 private:
  // Widgets (player_view.cpp).
  void drawOverlay(double nowMs, double dt);
  void drawHome(double nowMs);
  void drawPanel(double nowMs, double dt);
  void drawToast(double nowMs);
  void drawSeparationChip(double nowMs);
  void drawFileChooser(double nowMs);
  void drawUpdates(double nowMs);
  // World updates that arrived by "check now", and the program's own update: toast, restart.
  void pollUpdates(double nowMs);

  void playFiles(const std::vector<std::string>& paths, double nowMs);
  void logMark(const char* src);
  void probe(const std::string& name);  // records the last widget's place
  std::string uiTrace(const std::string& frameLine, double nowMs) const;

  Shell& shell_;
  const PlayerOptions& options_;
  runtime::FrameLoop loop_;
  // The shell's, for short.
  platform::Window* window_;
  host::HostServices* services_;
  runtime::AudioSession* audio_;
  platform::SettingsStore* settings_;
  platform::UiOverlay* overlay_;
  runtime::TraceWriter& trace_;
  std::unique_ptr<runtime::Stage> stage_;
  std::optional<PlayerScreen> screen_;
  TransitionWatch transitions_;
  std::optional<analysis::MusicalFrame> lastFrame_;
  bool handOverCleared_ = false;
  std::function<void()> unsubscribeSeparation_;
  SeparationChip chip_;
  double lastNow_ = -1;
  double nowMs_ = 0;

  std::unique_ptr<SourcePicker> picker_;
  std::unique_ptr<TvPicker> tvPicker_;  // only inside the desktop host
  std::optional<WorldUpdates> updates_;
  std::optional<std::string> restartInto_;  // restart into this program once its toast showed
  double restartAtMs_ = 0;
  // Panel: its opacity (fading over 0.6 s) and the corner it occupies, for the hover.
  float panelAlpha_ = 1;
  float panelHeight_ = 0;
  // Where the main widgets were drawn this frame (logical pixels: x, y, w, h), for the trace:
  // tests drive the real widgets with pointer events at these places.
  std::map<std::string, std::array<float, 4>> widgets_;
  bool homeShown_ = false;
  double renderIntensity_ = 0;  // what the worlds were given, after the sensitivity gain
  std::array<float, 2> mouse_{-1,
                              -1};  // the pointer as the widgets saw it; -1: not over the window
  // File chooser: open, and the folder it shows.
  bool chooserOpen_ = false;
  std::string chooserDir_;
};

}  // namespace velqa::ui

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

#include "host/lib.h"
#include "platform/store/settings_store.h"
#include "runtime/audio/audio_session.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"
#include "runtime/trace.h"
#include "ui/player_model.h"

namespace velqa::platform {
class UiOverlay;
}

namespace velqa::ui {

struct PlayerOptions {
  // The `--world` option: pins that world when it names one of the library. Unset: the
  // gallery's hand-over, else the default world.
  std::optional<std::string> world;
  std::string tracePath;  // empty: no trace
  bool directed = false;  // start with the director's journey instead of the pinned world
  // The sound source connected at start: "system", "cap:…", "pid:…", a ws:// LAN stream or
  // an audio file. Empty: the synthetic groove.
  std::string source;
  // The post stage's flash guard: on unless the user turns it off.
  bool flashGuard = true;
  // The jitter cushion of native capture, milliseconds.
  double nativeCushionMs = runtime::NATIVE_CUSHION_MS;
  // No widgets at all: a clean picture (the `--bare` option).
  bool bare = false;
  // Files given together at start: the stems of one song.
  std::vector<std::string> stems;
  // Where the settings live; empty: the user's configuration folder.
  std::string settingsPath;
};

// Logged when a LAN stream ends (its sender stopped): the picture goes on with the groove.
inline constexpr const char* LAN_STREAM_ENDED =
    "[velqa] the LAN stream ended; the synthetic groove plays";
inline constexpr const char* STEMS_UNAVAILABLE = "stem sets are not supported yet";

// The per-session store: lives for the run (the gallery hands its world over through it).
platform::MemoryStore& sessionStore();

// Connects `source` (see PlayerOptions::source) to the session; the outcome shows later in
// the session's label and in pump().
void connectSource(runtime::AudioSession& session, const std::string& source);

class PlayerUi : public host::UiLayer {
 public:
  explicit PlayerUi(PlayerOptions options);
  ~PlayerUi() override;
  void start(platform::Window& window, host::HostServices& services) override;
  void frame(double nowSec) override;
  void onKey(const platform::WindowEvent& event) override;
  void onDrop(const std::vector<std::string>& paths) override;
  void afterFrame() override;
  void stop() override;

 private:
  // Widgets (player_view.cpp).
  void drawOverlay(double nowMs, double dt);
  void drawHome(double nowMs);
  void drawPanel(double nowMs, double dt);
  void drawSourcePicker(double nowMs);
  void drawToast(double nowMs);
  void drawFileChooser(double nowMs);

  void refreshSources();
  void playFiles(const std::vector<std::string>& paths, double nowMs);
  void logMark(const char* src);
  void probe(const std::string& name);  // records the last widget's place
  std::string uiTrace(const std::string& frameLine, double nowMs) const;

  PlayerOptions options_;
  runtime::FrameLoop loop_;
  platform::Window* window_ = nullptr;
  host::HostServices* services_ = nullptr;
  runtime::TraceWriter trace_;
  std::unique_ptr<runtime::Stage> stage_;
  std::unique_ptr<runtime::AudioSession> audio_;
  std::unique_ptr<platform::SettingsStore> settings_;
  std::unique_ptr<platform::UiOverlay> overlay_;
  std::optional<PlayerScreen> screen_;
  TransitionWatch transitions_;
  std::optional<analysis::MusicalFrame> lastFrame_;
  bool handOverCleared_ = false;
  long long frameIndex_ = 0;
  double lastNow_ = -1;
  double nowMs_ = 0;

  // Source picker: the native sources as last listed, and a listing under way.
  std::vector<runtime::NativeSource> sources_;
  std::future<std::vector<runtime::NativeSource>> sourcesPending_;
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

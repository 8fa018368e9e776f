// What the views of the window share, and the window's UI layer that switches between them.
//
// The player and the gallery are views. Switching views tears down the visuals of the one that
// closes and builds the other's, but never touches the audio: the audio session, the settings,
// the widget overlay and the trace belong to the shell and live as long as the window.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lib.h"
#include "platform/store/settings_store.h"
#include "runtime/audio/audio_session.h"
#include "runtime/trace.h"

namespace velqa::platform {
class UiOverlay;
}

namespace velqa::ui {

struct PlayerOptions {
  // The `--world` option: pins that world when it names one of the library (in the gallery:
  // focuses it). Unset: the gallery's hand-over, else the default world.
  std::optional<std::string> world;
  std::string tracePath;  // empty: no trace
  bool directed = false;  // start with the director's journey instead of the pinned world
  // The sound source connected at start: "system", "cap:…", "pid:…", a ws:// LAN stream or
  // an audio file. Empty: the synthetic groove.
  std::string source;
  // Files given together at start: the stems of one song.
  std::vector<std::string> stems;
  // The post stage's flash guard: on unless the user turns it off.
  bool flashGuard = true;
  // The jitter cushion of native capture, milliseconds.
  double nativeCushionMs = runtime::NATIVE_CUSHION_MS;
  // No widgets in the player, no controls on the gallery's focused world: a clean picture.
  bool bare = false;
  // Open the gallery instead of the player.
  bool gallery = false;
  // Where the settings live; empty: the user's configuration folder.
  std::string settingsPath;
};

enum class ViewKind { Player, Gallery };

// The program's own update, once installed: the version and the new program to restart into.
struct ShellUpdate {
  std::string version;
  std::string executable;
};

struct Shell {
  PlayerOptions options;
  platform::Window* window = nullptr;
  host::HostServices* services = nullptr;
  std::unique_ptr<platform::SettingsStore> settings;
  std::unique_ptr<runtime::AudioSession> audio;
  std::unique_ptr<platform::UiOverlay> overlay;  // null when widgets cannot start
  runtime::TraceWriter trace;
  long long frameIndex = 0;
  // The self-update pass started at open (standalone installations only); a view polls it.
  std::future<std::optional<ShellUpdate>> selfUpdate;
  // A view asks for another one; the switch happens between two frames.
  std::optional<ViewKind> requested;
};

// One screen of the window.
class View {
 public:
  virtual ~View() = default;
  virtual void start() = 0;
  virtual void frame(double nowSec) = 0;
  virtual void onKey(const platform::WindowEvent& event) {}
  virtual void onDrop(const std::vector<std::string>& paths) {}
  virtual void stop() {}
};

// At open: the program's own update in the background (standalone installations), then the
// over-the-air boot pass.
void startUpdates(Shell& shell);

// The per-session store: lives for the run (the gallery hands its world over through it).
platform::MemoryStore& sessionStore();

// Connects `source` (see PlayerOptions::source) to the session; the outcome shows later in
// the session's label and in pump().
void connectSource(runtime::AudioSession& session, const std::string& source);

// Plays dropped or chosen files: one file plays, several are a stem set. Empty when that
// worked, else what the user is told (the current source then keeps playing).
std::string playDropped(runtime::AudioSession& session, const std::vector<std::string>& paths);

// The toast of a stem set that cannot be played, followed by the reason.
inline constexpr const char* STEMS_REFUSED = "cannot play these stems: ";
// The settings key that turns background separation of played files on ("1").
inline constexpr const char* SEP_AUTO_KEY = "velqa.sep.auto";

// Logged when a LAN stream ends (its sender stopped): the picture goes on with the groove.
inline constexpr const char* LAN_STREAM_ENDED =
    "[velqa] the LAN stream ended; the synthetic groove plays";

class AppUi : public host::UiLayer {
 public:
  explicit AppUi(PlayerOptions options);
  ~AppUi() override;
  void start(platform::Window& window, host::HostServices& services) override;
  void frame(double nowSec) override;
  void onKey(const platform::WindowEvent& event) override;
  void onDrop(const std::vector<std::string>& paths) override;
  void afterFrame() override;
  void stop() override;

 private:
  std::unique_ptr<View> makeView(ViewKind kind);
  Shell shell_;
  std::unique_ptr<View> view_;
};

}  // namespace velqa::ui

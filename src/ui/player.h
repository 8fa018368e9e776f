// The player in the desktop window: the frame loop (the director's journey or a pinned world),
// painted each refresh. Space asks the director for a transition while it drives.
#pragma once

#include <memory>
#include <string>

#include "host/lib.h"
#include "runtime/audio/audio_session.h"
#include "runtime/frame_loop.h"
#include "runtime/stage.h"
#include "runtime/trace.h"

namespace velqa::ui {

struct PlayerOptions {
  std::string sceneId = "neon-pulse";
  std::string tracePath;  // empty: no trace
  bool directed = false;  // start with the director's journey instead of the pinned world
  // The sound source connected at start: "system", "cap:…", "pid:…", a ws:// LAN stream or
  // an audio file. Empty: the synthetic groove.
  std::string source;
  // The post stage's flash guard: on unless the user turns it off.
  bool flashGuard = true;
  // The jitter cushion of native capture, milliseconds.
  double nativeCushionMs = runtime::NATIVE_CUSHION_MS;
};

// Logged when a LAN stream ends (its sender stopped): the picture goes on with the groove.
inline constexpr const char* LAN_STREAM_ENDED =
    "[velqa] the LAN stream ended; the synthetic groove plays";

// Connects `source` (see PlayerOptions::source) to the session; the outcome shows later in
// the session's label and in pump().
void connectSource(runtime::AudioSession& session, const std::string& source);

class PlayerUi : public host::UiLayer {
 public:
  explicit PlayerUi(PlayerOptions options);
  void start(platform::Window& window, host::HostServices& services) override;
  void frame(double nowSec) override;
  void onKey(const platform::WindowEvent& event) override;
  void afterFrame() override;
  void stop() override;

 private:
  PlayerOptions options_;
  runtime::FrameLoop loop_;
  platform::Window* window_ = nullptr;
  host::HostServices* services_ = nullptr;
  runtime::TraceWriter trace_;
  std::unique_ptr<runtime::Stage> stage_;
  std::unique_ptr<runtime::AudioSession> audio_;
  long long frameIndex_ = 0;
  double lastNow_ = -1;
};

}  // namespace velqa::ui

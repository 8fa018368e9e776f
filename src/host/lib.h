// The native host: from process entry to the running event loop.
//
// Start-up order: the single-instance guard first; then the host services; then the
// application context, built on a helper thread with an 8 MiB stack; then the "main" window
// and its event loop on the start-up thread until the window closes.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/commands.h"
#include "platform/window/window.h"

namespace velqa::host {

inline constexpr const char* APP_TITLE = "VELQA Art";
inline constexpr const char* APP_VERSION = "1.3.6";
inline constexpr const char* APP_IDENTIFIER = "art.velqa.desktop";
inline constexpr const char* RUN_FAILURE_PREFIX = "error while running VELQA desktop";
inline constexpr const char* THREAD_FAILURE_TEXT = "unable to create thread with 8MiB stack";

// Fixed at build time.
struct AppContext {
  std::string title = APP_TITLE;
  std::string version = APP_VERSION;
  std::string identifier = APP_IDENTIFIER;
  platform::WindowConfig window;
  size_t assetCount = 0;
};

// Builds the context (configuration and the embedded bundle's index). Throws on failure.
AppContext buildAppContext();

// Runs `work` on a new thread with an 8 MiB stack and waits for it. False when the thread
// cannot be created.
bool runOnBigStack(const std::function<void()>& work);

// What the host offers the UI layer.
struct HostServices {
  std::function<bool(const std::string& url)> openLink;
  std::function<void()> toggleFullscreen;
  std::function<bool()> isFullscreen;
  // Restarts the program (after a self-update); gives up the single-instance lock first.
  std::function<bool()> relaunch;
  // The same into another program: the new version a self-update installed.
  std::function<bool(const std::string& executable)> relaunchInto;
  // Runs a host command on the host's command thread; the frame loop polls the future.
  std::function<std::future<CommandResult>(const std::string& name, const std::string& argsJson)>
      command;
};

// The UI layer that lives in the window: it owns the frame loop's objects.
class UiLayer {
 public:
  virtual ~UiLayer() = default;
  // Called once the window and its GL context exist.
  virtual void start(platform::Window& window, HostServices& services) = 0;
  // One display refresh; `nowSec` is the refresh time in seconds.
  virtual void frame(double nowSec) = 0;
  virtual void onKey(const platform::WindowEvent& event) {}
  // Files dropped on the window, all of one drop.
  virtual void onDrop(const std::vector<std::string>& paths) {}
  // After the frame was presented: the next turn of the event loop, for deferred work.
  virtual void afterFrame() {}
  // Called before the window closes, with its GL context still current.
  virtual void stop() {}
};

struct RunOptions {
  std::vector<std::string> args;  // the command line, handed to a running instance
  std::string runtimeDir;         // for tests; the user's runtime directory when empty
  std::function<std::unique_ptr<UiLayer>()> makeUi;
  double maxSeconds = 0;  // for tests: close by itself after this long (0: never)
};

// The run operation. Returns the process exit code: 0 after the window closed or when a
// running instance took over; 1 after printing "error while running VELQA desktop: ...".
int run(const RunOptions& options);

}  // namespace velqa::host

/*
 * Carries the process from the single-instance check to the end of the event loop. run() hands the
 * UI layer a set of callbacks that capture its own locals by reference, so none may be called
 * after it returns. The application context is built on a helper thread that is joined before the
 * window opens. Each turn of the loop then delivers events, draws a frame, presents it, runs
 * deferred work and sleeps until the next refresh is due.
 */
#include "host/lib.h"

#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/assets.h"
#include "platform/links.h"
#include "platform/window/single_instance.h"

extern char** environ;

namespace velqa::host {

namespace {

constexpr size_t BIG_STACK = 8u * 1024 * 1024;

struct ThreadJob {
  // Borrowed, not owned: runOnBigStack joins the thread before the job and the work go out of
  // scope.
  const std::function<void()>* work;
};

// An exception that escapes `work` here ends the process, so the work must catch its own.
void* threadMain(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  (*job->work)();
  return nullptr;
}

std::string selfExecutable() {
  char buf[4096];
  // readlink adds no terminator, so one byte is held back for it. An empty result makes
  // relaunchInto answer false.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

}  // namespace

bool runOnBigStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, BIG_STACK);
  ThreadJob job{&work};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, threadMain, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

AppContext buildAppContext() {
  AppContext ctx;
  ctx.window.title = ctx.title;
  ctx.assetCount = platform::listAssets().size();
  // The bundle must at least carry the window icon; a build without it is broken.
  if (!platform::hasAsset(ctx.window.iconAsset)) {
    throw std::runtime_error("the embedded asset bundle is incomplete");
  }
  return ctx;
}

int run(const RunOptions& options) {
  // 1. The single-instance guard, first of all.
  auto guardResult =
      platform::SingleInstanceGuard::acquire(APP_IDENTIFIER, options.args, options.runtimeDir);
  if (guardResult.role == platform::SingleInstanceGuard::Role::Secondary) return 0;
  std::unique_ptr<platform::SingleInstanceGuard> guard = std::move(guardResult.guard);
  // Without a guard the program still starts; later uses of `guard` therefore test it for null.
  if (!guard) {
    std::fprintf(stderr, "[velqa] single-instance guard unavailable: %s\n",
                 guardResult.error.c_str());
  }

  // 2. Host services, with the command surface and its thread (which also holds the capture
  //    state: leaving run() stops any capture session).
  HostCommands commands;
  // Null except while the window is usable; the fullscreen callbacks test it on each call.
  platform::Window* windowPtr = nullptr;
  HostServices services;
  services.openLink = [](const std::string& url) {
    std::string err;
    if (!platform::openExternalLink(url, &err)) {
      std::fprintf(stderr, "[velqa] cannot open link: %s\n", err.c_str());
      return false;
    }
    return true;
  };
  services.toggleFullscreen = [&windowPtr] {
    if (windowPtr) windowPtr->setFullscreen(!windowPtr->isFullscreen());
  };
  services.command = [&commands](const std::string& name, const std::string& argsJson) {
    return commands.submit(name, argsJson);
  };
  services.isFullscreen = [&windowPtr] { return windowPtr && windowPtr->isFullscreen(); };
  // Puts `exe` in place of the first argument and passes the rest on: {"old", "a"} becomes {exe,
  // "a"}. It returns only on failure, because success ends this process.
  services.relaunchInto = [&guard, &options](const std::string& exe) {
    if (exe.empty()) return false;
    if (guard) guard->release();  // the new process must find the lock free
    std::vector<std::string> args = {exe};
    for (size_t i = 1; i < options.args.size(); ++i) args.push_back(options.args[i]);
    // These pointers refer to the strings in `args`, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    std::exit(0);
  };
  services.relaunch = [&services] { return services.relaunchInto(selfExecutable()); };

  // 3. The application context, on a helper thread with a big stack.
  AppContext ctx;
  std::string contextError;
  // An exception cannot cross to this thread, so its text is carried over in contextError and
  // checked after the join.
  const bool started = runOnBigStack([&] {
    try {
      ctx = buildAppContext();
    } catch (const std::exception& e) {
      contextError = e.what();
    }
  });
  if (!started) {
    std::fprintf(stderr, "%s\n", THREAD_FAILURE_TEXT);
    return 1;
  }
  if (!contextError.empty()) {
    std::fprintf(stderr, "failed to create the application context: %s\n", contextError.c_str());
    return 1;
  }

  // 4. The window and its event loop.
  try {
    platform::Window window(ctx.window);
    windowPtr = &window;
    if (guard) guard->setOnActivate([] { platform::Window::postActivate(); });
    // Declared after the window, so that on an exception the UI is still destroyed before it.
    std::unique_ptr<UiLayer> ui = options.makeUi ? options.makeUi() : nullptr;
    if (ui) ui->start(window, services);

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    // Seconds per frame, with the rate held to at least 30: 60 Hz gives about 16.7 ms, a reported
    // 0 gives 33.3 ms.
    const double period = 1.0 / std::max(30.0, window.refreshRate());
    auto next = Clock::now();
    bool running = true;
    while (running) {
      for (const auto& ev : window.pollEvents()) {
        switch (ev.kind) {
          case platform::WindowEventKind::Quit:
            // Leaves only the switch: the other events of this batch are still delivered, but no
            // further frame is drawn.
            running = false;
            break;
          case platform::WindowEventKind::Activate:
            window.raise();
            break;
          case platform::WindowEventKind::Key:
            if (ui) ui->onKey(ev);
            break;
          case platform::WindowEventKind::Drop:
            if (ui) ui->onDrop(ev.paths);
            break;
          default:
            break;
        }
      }
      if (!running) break;
      const double now = std::chrono::duration<double>(Clock::now() - t0).count();
      if (options.maxSeconds > 0 && now >= options.maxSeconds) break;
      if (ui) ui->frame(now);
      window.swap();
      if (ui) ui->afterFrame();
      // Pace the loop: a display without vsync (a virtual one, say) must not make it spin.
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
      const auto nowTp = Clock::now();
      // A frame that is late by 100 ms or less keeps the old schedule, so the following sleeps
      // shorten until it is regained.
      if (next > nowTp) {
        std::this_thread::sleep_until(next);
      } else if (nowTp - next > std::chrono::milliseconds(100)) {
        next = nowTp;  // fell far behind (a stall); do not try to catch up
      }
    }
    // The UI stops and is destroyed while the window still exists; only then do the callbacks lose
    // their pointer.
    if (ui) ui->stop();
    ui.reset();
    windowPtr = nullptr;
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the window, so the pointer must not be used again.
    windowPtr = nullptr;
    std::fprintf(stderr, "%s: %s\n", RUN_FAILURE_PREFIX, e.what());
    return 1;
  }
  return 0;
}

}  // namespace velqa::host

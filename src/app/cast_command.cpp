#include "app/cast_command.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "host/audio.h"
#include "host/commands.h"
#include "host/lan_cast.h"

namespace velqa::app {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the cast's session and advertisement to wind down, at most `limit`.
void waitForEnd(const host::CastStart& cast, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const bool sessionDone = cast.control->end.load() != host::SessionControl::End::Running;
    const bool advertDone = cast.advertisementDone->load();
    if (sessionDone && advertDone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int runCast(const CastOptions& options) {
  // Interrupts are taken by sigtimedwait below; every thread started from here on inherits
  // the blocked mask, so none of them is interrupted instead.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  host::AudioState state;
  host::CastStart cast = host::startLanCast(state, options.source, options.secure,
                                            static_cast<uint16_t>(options.port));
  if (!cast.ok()) {
    std::fprintf(stderr, "%s\n", cast.error.c_str());
    return 1;
  }
  // Receivers learn the port and the token from this record: a cast nobody can read it from
  // stops at once.
  std::printf("%s\n", host::castInfoJson(cast.info).c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "velqa cast: cannot write the cast record: %s\n", std::strerror(errno));
    host::stopSession(state);
    waitForEnd(cast, std::chrono::milliseconds(1500));
    return 1;
  }

  const timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    const auto end = cast.control->end.load();
    if (end == host::SessionControl::End::Error) {
      waitForEnd(cast, std::chrono::milliseconds(1500));
      return 1;  // the session logged why
    }
    if (end == host::SessionControl::End::Normal) {
      // The last listener left: serve the next ones on the same port with the same token.
      waitForEnd(cast, std::chrono::milliseconds(1500));
      std::optional<std::string> token;
      if (!cast.info.token.empty()) token = cast.info.token;
      host::CastStart next = host::startLanCast(state, options.source, options.secure,
                                                cast.info.port, token, cast.admissionMemory);
      if (!next.ok()) {
        std::fprintf(stderr, "%s\n", next.error.c_str());
        return 1;
      }
      cast = std::move(next);
    }
  }
  host::stopSession(state);
  waitForEnd(cast, std::chrono::milliseconds(1500));
  return 0;
}

}  // namespace velqa::app

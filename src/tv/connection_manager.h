// The TV receiver's connection manager: one sender socket at a time, pulled from a LAN cast
// or pushed to this TV by a desktop, with a generation per attempt so that callbacks of an
// attempt that has been replaced change nothing.
//
// A push (the user picked this TV in a sender's picker) preempts a pull, which may be bound
// to an idle sender and would starve the push; duplicate pushes and pull injects while
// active are ignored. A failed pull is re-dialled after 2, 4, 8, 16, 32 and then every 60 s,
// until real audio resets the back-off; when a push ends, the last pull is re-dialled after
// 2 s. Time is the caller's: it passes its clock to every call and calls tick() often.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velqa::tv {

inline constexpr double PUSH_TARGET_MS = 300;  // the relay hop adds burstiness
inline constexpr double PULL_TARGET_MS = 180;
inline constexpr double AUDIBLE_OUTPUT_BUFFER_SEC = 0.25;
inline constexpr double PUSH_END_REDIAL_MS = 2000;
inline constexpr double RETRY_BASE_MS = 2000;
inline constexpr double RETRY_MAX_MS = 60000;

// The delay before the n-th consecutive failed pull is re-dialled (n >= 1).
double pullRetryDelayMs(int failures);

// "url" with "token=" and the URL-encoded token appended with "?" or "&".
std::string withToken(const std::string& url, const std::string& token);

// The host name of a ws:// URL (brackets of an IPv6 literal removed); the URL when it has none.
std::string urlHost(const std::string& url);

struct DialRequest {
  uint64_t generation = 0;
  std::string url;  // with the token when one was given
  bool audible = true;
  bool push = false;
  double targetMs = PULL_TARGET_MS;
  std::optional<double> outputBufferSec;
};

class ConnectionManager {
 public:
  // `dial` starts a connection and reports back through onResult/onClose/onAudio with the
  // request's generation; `log` receives one line per retry decision.
  explicit ConnectionManager(std::function<void(const DialRequest&)> dial,
                             std::function<void(const std::string&)> log = {});

  // Answers whether a dial was started.
  bool connect(const std::string& url, bool audible, const std::string& token, bool push,
               double nowMs);
  void onResult(uint64_t generation, bool ok, double nowMs);
  void onClose(uint64_t generation, double nowMs);
  void onAudio(uint64_t generation);
  // Runs a due re-dial.
  void tick(double nowMs);
  // After this every call is ignored and no re-dial runs.
  void unmount();

  bool connected() const { return connected_; }
  bool audioLive() const { return audioLive_; }
  bool active() const { return active_; }
  bool isPush() const { return push_; }
  const std::string& sourceHost() const { return sourceHost_; }
  const std::string& status() const { return status_; }
  uint64_t generation() const { return generation_; }
  int attempts() const { return attempts_; }
  int failures() const { return failures_; }
  std::optional<double> retryAt() const { return retryAt_; }

 private:
  struct Pull {
    std::string url, token;
    bool audible = true;
  };
  void start(const std::string& url, bool audible, const std::string& token, bool push);
  void retry(double nowMs);

  std::function<void(const DialRequest&)> dial_;
  std::function<void(const std::string&)> log_;
  bool stopped_ = false;
  bool active_ = false;
  bool push_ = false;
  bool connected_ = false;
  bool audioLive_ = false;
  uint64_t generation_ = 0;
  int attempts_ = 0;
  int failures_ = 0;
  std::string currentUrl_;
  std::optional<Pull> lastPull_;
  std::optional<double> retryAt_;
  std::string sourceHost_, status_;
};

}  // namespace velqa::tv

// The TV push cast: TV receivers found by mDNS on the local network, and the desktop's audio
// pushed to the one the user picks as the capture session's own 3840-byte wire frames.
//
// Browsing keeps a device map behind its own lock. A connect starts a connect-and-push thread
// tied to the push session counter: every connect and disconnect advances the counter, and a
// thread whose value is no longer current never touches the state again. The capture session
// thread hands every wire frame to tvcastFeed(), which costs one atomic read while nobody
// pushes; while a push runs, at most 32 frames wait for the TV and the oldest go first.
//
// Both states are process-wide (one TV push per process, like one capture session); the
// threads are never joined, so the states live for the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velqa::host {

inline constexpr const char* TV_SERVICE_TYPE = "_yvk-tv._tcp.local.";
inline constexpr size_t TV_PUSH_QUEUE_FRAMES = 32;
inline constexpr std::chrono::milliseconds TV_DIAL_BUDGET{3500};
inline constexpr std::chrono::milliseconds TV_CONNECT_ATTEMPT_LIMIT{1500};
inline constexpr std::chrono::milliseconds TV_LOOKUP_LIMIT{2500};
inline constexpr std::chrono::milliseconds TV_SEND_DEADLINE{3000};
inline constexpr std::chrono::milliseconds TV_PUSH_WAIT{250};
inline constexpr int TV_INCOMING_PER_TURN = 8;

inline constexpr const char* TV_DISCONNECTED_TEXT = "TV disconnected";
inline constexpr const char* TV_SEND_DEADLINE_TEXT = "send deadline: the TV stopped reading";
inline constexpr const char* TV_SEND_RESET_TEXT = "Connection reset while sending";
inline constexpr const char* TV_PEER_CLOSED_LOG = "[tvcast] push ended: peer closed";

// The status error of a push the TV ended: "TV disconnected", followed by ": " and the TV's
// own reason when its close frame gave one (a busy TV says why it turned the push away).
// Control characters of the reason are dropped.
std::string tvDisconnectedText(const std::string& reason);

struct TvDevice {
  std::string name;
  std::string host;
  uint16_t port = 0;
};

struct TvCastStatus {
  std::string state = "idle";  // "idle", "connecting" or "connected"
  std::optional<std::string> name;
  std::optional<std::string> error;
};

// The bodies of the tvcast_* host commands. Every call returns at once.
class TvCast {
 public:
  void browseStart();
  void browseStop();
  std::vector<TvDevice> devices() const;
  // The error, if any, is handed out once.
  TvCastStatus status();
  void connect(const std::string& name, const std::string& host, uint16_t port);
  void disconnect();
};

// Called by the capture session thread with every wire frame; costs nothing while no push
// runs.
void tvcastFeed(const uint8_t* frame, size_t size);

// Audio frames discarded so far because the TV or the network fell behind (never reset).
uint64_t tvcastFramesDropped();

// "ws://" + host + ":" + port + "/", with an IPv6 literal in brackets and every "%" of its
// zone written as "%25".
std::string tvPushUrl(const std::string& host, uint16_t port);

// Dials a TV within `budget`: resolution (IPv4 before IPv6; an IPv6 literal with a zone is
// used directly), TCP connects of at most 1.5 s each, then the WebSocket client handshake on
// "/". The connected socket (blocking, no-delay) or the failure text.
struct TvDial {
  int fd = -1;
  std::string error;
  // What the TV sent right behind its answer (a busy TV's close frame, say): the push's frame
  // reader starts with these bytes.
  std::vector<uint8_t> early;
};
TvDial dialTv(const std::string& host, uint16_t port,
              std::chrono::milliseconds budget = TV_DIAL_BUDGET);

}  // namespace velqa::host

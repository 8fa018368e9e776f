// The admission of WebSocket clients to a stream server, off the thread that serves them.
//
// One thread of its own ("velqa-admit") accepts connections on a listening socket and runs
// every opening handshake concurrently, each under its own deadlines, so that no client can
// hold up another or the server's sending thread. At most `maxPending` handshakes are in
// progress, and at most `maxPendingPerAddress` from one address; a connection beyond either
// is closed at once. A policy decides, per address and per presented token, who gets in.
// Admitted connections wait in a queue for the serving thread, which an event descriptor
// wakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velqa::platform::net {

struct WsAdmissionLimits {
  size_t maxPending = 64;
  size_t maxPendingPerAddress = 8;
  std::chrono::milliseconds receiveLimit{5000};  // reading the whole request
  std::chrono::milliseconds sendLimit{2000};     // writing the answer (and a refusal's close)
};

// Why a connection was not admitted.
enum class WsRejection {
  Capacity,   // too many handshakes pending (in all or from its address); closed unread
  Screened,   // the policy's screen refused its address; closed unread
  Judged,     // the policy refused its request (answered, then a close frame without status)
  Handshake,  // the handshake failed or ran out of time
};

inline constexpr const char* TOO_MANY_PENDING_TEXT = "too many pending handshakes";
inline constexpr const char* HANDSHAKE_TIMED_OUT_TEXT = "the handshake timed out";

// Called on the admission thread only, one call at a time.
class WsAdmissionPolicy {
 public:
  virtual ~WsAdmissionPolicy() = default;
  // A new connection from `address`: empty lets its handshake begin, a text closes it unread.
  virtual std::string screen(const std::string& address) = 0;
  // Its request was read; `token` is the query's first "token=" value. Empty admits; a text
  // refuses (the client is answered and then sent a close frame without status).
  virtual std::string judge(const std::string& address,
                            const std::optional<std::string>& token) = 0;
  // A connection that was not admitted, with the reason's text.
  virtual void rejected(WsRejection kind, const std::string& text) = 0;
  // About four times a second.
  virtual void tick() {}
};

class WsAdmission {
 public:
  // Takes the listening socket (closed when this ends) and starts the admission thread. The
  // policy must outlive this object.
  WsAdmission(int listenFd, WsAdmissionLimits limits, WsAdmissionPolicy& policy);
  // Stops the thread; pending handshakes and admitted connections nobody took are closed.
  ~WsAdmission();
  // Stops the thread and takes no more connections; connections whose answer went out are
  // still queued for takeAdmitted(). Called by the destructor if not before.
  void stop();
  WsAdmission(const WsAdmission&) = delete;
  WsAdmission& operator=(const WsAdmission&) = delete;

  // Admits a connection accepted elsewhere (a socket pair in tests and fuzzing) as if it had
  // come from `address`; takes the descriptor.
  void adopt(int fd, const std::string& address);

  // The connections admitted since the last call, non-blocking and with no-delay, in the order
  // of their admission; the caller owns them.
  std::vector<int> takeAdmitted();
  // Readable while admitted connections wait to be taken.
  int wakeFd() const;
  // Handshakes in progress now.
  size_t pending() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqa::platform::net

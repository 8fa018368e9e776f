// The TV's network side towards senders: the `_yvk-tv._tcp` advertisement, and the push
// listener that takes a desktop's WebSocket push on "/" and relays its PCM frames to this
// program's own audio session over a loopback WebSocket, as a TV's native shell does for its
// page.
//
// A push carries 3840-byte binary wire frames and nothing else; any other data message ends
// it with a close frame that says why. One push is served at a time; a second connection
// while one runs is closed with a reason. One thread ("velqa-tv-push") owns the listener, the
// push and the relay; it checks its stop flag at least every 100 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velqa::tv {

inline constexpr const char* TV_SERVICE_TYPE = "_yvk-tv._tcp.local.";
inline constexpr size_t PUSH_FRAME_BYTES = 3840;
inline constexpr const char* PUSH_REFUSED_TEXT = "only 3840-byte binary PCM frames are taken";
inline constexpr const char* PUSH_BUSY_TEXT = "this TV is already receiving a push";

// The host name a TV advertises for an address: "velqa-tv-" + dashes for dots + ".local.".
std::string tvHostName(const std::string& ip);

struct PushEvents {
  // A push was accepted: dial this loopback URL to hear it (called on the push thread).
  std::function<void(const std::string& relayUrl)> started;
  // The push ended (the sender closed, the connection failed, or it broke the wire format).
  std::function<void()> ended;
  std::function<void(const std::string&)> log;
};

class PushReceiver {
 public:
  // Listens on all IPv4 interfaces at `port` (0: any). Throws std::runtime_error on failure.
  PushReceiver(uint16_t port, PushEvents events);
  ~PushReceiver();
  PushReceiver(const PushReceiver&) = delete;
  PushReceiver& operator=(const PushReceiver&) = delete;
  uint16_t port() const { return port_; }
  // Frames relayed so far.
  uint64_t relayed() const { return relayed_.load(); }

 private:
  void run();
  void serve(int fd);

  int listen_ = -1;
  uint16_t port_ = 0;
  PushEvents events_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> relayed_{0};
  std::thread thread_;
};

// Advertises this TV as `name` at the LAN address and `port` while it lives.
class TvAdvertisement {
 public:
  TvAdvertisement(const std::string& name, uint16_t port,
                  const std::function<void(const std::string&)>& log);
  ~TvAdvertisement();
  bool running() const { return responder_ != nullptr; }

 private:
  struct Responder;
  std::unique_ptr<Responder> responder_;
};

}  // namespace velqa::tv

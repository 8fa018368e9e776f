/*
 * Accepts WebSocket pushes on one thread and passes their audio frames to a loopback WebSocket
 * that the rest of the program dials. run() accepts and handshakes a sender, then serve() keeps
 * the thread until that push ends, polling the sender, the relay's listener and the main listener
 * together. Messages go from the frame reader through the size check to the relay's outbox. The
 * event callbacks run on this same thread, so a slow one holds up the audio. TvAdvertisement
 * stands apart and registers the TV's name, address and port over mDNS.
 */
#include "tv/push_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/net/mdns.h"
#include "platform/net/socket.h"
#include "platform/net/websocket.h"
#include "platform/net/ws_frames.h"
#include "platform/net/ws_outbox.h"

namespace velqa::tv {

namespace {

using namespace std::chrono_literals;
using platform::net::WsOpcode;
using Clock = std::chrono::steady_clock;

constexpr int POLL_MS = 100;
constexpr size_t LARGEST_PUSH_MESSAGE = 64 * 1024;
constexpr uint16_t CLOSE_UNSUPPORTED = 1003;
constexpr uint16_t CLOSE_TRY_AGAIN = 1013;

// Sends a server close frame with a status and reason, then closes.
void closeWith(int fd, uint16_t code, const std::string& reason) {
  std::vector<uint8_t> out;
  const auto payload = platform::net::wsClosePayload(code, reason);
  platform::net::appendWsFrame(out, WsOpcode::Close, payload.data(), payload.size());
  (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Half-close and give the peer a moment to read the reason: closing at once with unread
  // bytes on our side resets the connection, and the reset can overtake the close frame.
  shutdown(fd, SHUT_WR);
  uint8_t sink[512];
  // At most ten rounds of up to 20 ms, so a silent peer costs about 200 ms and a peer that keeps
  // sending is cut off after ten reads.
  for (int i = 0; i < 10; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  close(fd);
}

}  // namespace

// Dots separate DNS labels, so an address left as it is would split the host name into several
// labels.
std::string tvHostName(const std::string& ip) {
  std::string h = ip;
  for (char& c : h)
    if (c == '.') c = '-';
  return "velqa-tv-" + h + ".local.";
}

PushReceiver::PushReceiver(uint16_t port, PushEvents events) : events_(std::move(events)) {
  std::string error;
  listen_ = platform::net::listenTcp("0.0.0.0", port, &error);
  if (listen_ < 0) throw std::runtime_error("push listener: " + error);
  platform::net::setNonBlocking(listen_, true);
  // Port 0 lets the system choose, so the real port is read back from the socket.
  port_ = platform::net::localPort(listen_);
  // Started last, because run() reads listen_ and events_ without a lock.
  thread_ = std::thread([this] { run(); });
}

// The thread polls the listener, so it is joined before the listener is closed.
PushReceiver::~PushReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) close(listen_);
}

void PushReceiver::run() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, POLL_MS) <= 0) continue;
    const int fd = platform::net::acceptPending(listen_);
    if (fd < 0) continue;
    // The handshake runs on a blocking socket; serve() switches it back to non-blocking for its
    // own loop.
    platform::net::setNonBlocking(fd, false);
    const auto r = platform::net::acceptWebSocket(fd, 3000ms, 2000ms);
    if (!r.ok) {
      close(fd);
      continue;
    }
    serve(fd);
  }
}

void PushReceiver::serve(int fd) {
  const auto log = [this](const std::string& line) {
    if (events_.log) events_.log(line);
  };
  std::string error;
  // Loopback with port 0 gives a push its own free port, reachable from this machine alone.
  int relayListen = platform::net::listenTcp("127.0.0.1", 0, &error);
  if (relayListen < 0) {
    log("[velqa\u00b7tv] relay listener failed: " + error);
    closeWith(fd, CLOSE_TRY_AGAIN, "relay failed");
    return;
  }
  platform::net::setNonBlocking(relayListen, true);
  platform::net::setNonBlocking(fd, true);
  log("[velqa\u00b7tv] push connected");
  // The relay is already listening here, so a client may dial at once and wait in the backlog
  // until the loop accepts it.
  if (events_.started)
    events_.started("ws://127.0.0.1:" + std::to_string(platform::net::localPort(relayListen)) +
                    "/");
  std::unique_ptr<platform::net::WsOutbox> relay;
  platform::net::WsFrameReader reader(LARGEST_PUSH_MESSAGE);
  uint8_t buf[16384];
  std::string ending = "peer closed";
  for (bool open = true; open && !stop_;) {
    pollfd ps[3] = {{fd, POLLIN, 0}, {relayListen, POLLIN, 0}, {listen_, POLLIN, 0}};
    if (poll(ps, 3, POLL_MS) < 0) continue;
    if (ps[2].revents & POLLIN) {
      // Another sender while this push runs: refused with a reason.
      const int other = platform::net::acceptPending(listen_);
      if (other >= 0) {
        platform::net::setNonBlocking(other, false);
        // A close frame can be read only after a finished WebSocket handshake, so the refused
        // sender is handshaken first.
        if (platform::net::acceptWebSocket(other, 1000ms, 1000ms).ok)
          closeWith(other, CLOSE_TRY_AGAIN, PUSH_BUSY_TEXT);
        else
          close(other);
      }
    }
    // A relay client is taken while there is none: at the start, and again after a dead or stalled
    // one was dropped.
    if ((ps[1].revents & POLLIN) && !relay) {
      const int client = platform::net::acceptPending(relayListen);
      if (client >= 0) {
        platform::net::setNonBlocking(client, false);
        if (platform::net::acceptWebSocket(client, 2000ms, 2000ms).ok) {
          platform::net::setNonBlocking(client, true);
          relay = std::make_unique<platform::net::WsOutbox>(client);
        } else {
          close(client);
        }
      }
    }
    // Hang-ups and errors count as well, since it is recv below that turns them into the end of
    // the push.
    if (!(ps[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reader.feed(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      open = false;
      break;
    }
    // Runs even when recv has just found the end, so whole frames that arrived before it are still
    // handled.
    while (auto m = reader.next()) {
      if (m->op == WsOpcode::Close) {
        open = false;
        break;
      }
      if (m->op == WsOpcode::Ping) {
        std::vector<uint8_t> pong;
        platform::net::appendWsFrame(pong, WsOpcode::Pong, m->payload.data(), m->payload.size());
        (void)send(fd, pong.data(), pong.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      if (m->op == WsOpcode::Pong) continue;
      // A binary message of 3841 bytes and a text message of 3840 both end the push.
      if (m->op != WsOpcode::Binary || m->payload.size() != PUSH_FRAME_BYTES) {
        ending = PUSH_REFUSED_TEXT;
        open = false;
        break;
      }
      // Without a relay client the frame is dropped and not counted, so a late client starts with
      // current audio.
      if (relay) {
        const auto r =
            relay->offer(WsOpcode::Binary, m->payload.data(), m->payload.size(), Clock::now());
        if (r.outcome == platform::net::WsOutbox::Outcome::Dead ||
            r.outcome == platform::net::WsOutbox::Outcome::Stalled) {
          relay.reset();
        } else {
          relayed_.fetch_add(1);
        }
      }
    }
    if (reader.failed()) {
      ending = reader.fault();
      open = false;
    }
  }
  // The ending text doubles as the marker of the refused case; other endings, a stop included,
  // take the plain close.
  if (ending == PUSH_REFUSED_TEXT) {
    closeWith(fd, CLOSE_UNSUPPORTED, PUSH_REFUSED_TEXT);
  } else {
    platform::net::WsOutbox(fd).closeWithFrame();
  }
  log("[velqa\u00b7tv] push ended: " + ending);
  if (relay) relay->closeWithFrame();
  relay.reset();
  close(relayListen);
  if (events_.ended) events_.ended();
}

struct TvAdvertisement::Responder {
  std::unique_ptr<platform::net::MdnsResponder> mdns;
};

// A failure is logged and leaves responder_ null, so running() is false and the TV goes on
// unlisted.
TvAdvertisement::TvAdvertisement(const std::string& name, uint16_t port,
                                 const std::function<void(const std::string&)>& log) {
  std::string error;
  auto mdns = platform::net::MdnsResponder::create(&error);
  if (!mdns) {
    if (log) log("[velqa\u00b7tv] mdns failed: " + error);
    return;
  }
  platform::net::MdnsService s;
  s.instance = name;
  s.type = TV_SERVICE_TYPE;
  s.address = platform::net::lanAddress();
  s.host = tvHostName(s.address);
  s.port = port;
  if (!mdns->registerService(s, &error)) {
    if (log) log("[velqa\u00b7tv] mdns advertisement failed: " + error);
    return;
  }
  if (log)
    log("[velqa\u00b7tv] advertising \"" + name + "\" on " + s.address + ":" +
        std::to_string(port));
  responder_ = std::make_unique<Responder>();
  responder_->mdns = std::move(mdns);
}

// Defined here because destroying the unique_ptr needs the complete Responder type.
TvAdvertisement::~TvAdvertisement() = default;

}  // namespace velqa::tv

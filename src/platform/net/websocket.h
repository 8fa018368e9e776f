// WebSocket opening handshakes (the only place that includes Boost.Beast, which is slow to
// compile). After the handshake the caller owns the socket again and frames its own
// messages (ws_outbox.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velqa::platform::net {

struct WsAcceptResult {
  bool ok = false;
  std::string error;                 // the handshake's error text when not ok
  std::optional<std::string> token;  // the query's first "token=" value, if any
};

// Runs the server handshake on the connected TCP socket `fd`. Reading the request may take
// at most `receiveLimit`, writing the answer at most `sendLimit`. The socket stays open and
// the caller's in every case. The request path is accepted whatever it is, and neither it
// nor its query is ever logged.
WsAcceptResult acceptWebSocket(int fd, std::chrono::milliseconds receiveLimit,
                               std::chrono::milliseconds sendLimit);

// Runs the client's opening handshake on the connected TCP socket `fd`: "GET `target`" with
// the Host header `hostHeader`, no subprotocol and no extra headers, within `limit`. The
// socket stays open and the caller's. Empty on success, else the handshake's error text.
// A server may send frames right behind its answer (a refusal's close frame often arrives
// in the same read); whatever was read past the answer replaces `afterAnswer`, and the
// caller's frame reader starts with those bytes.
std::string clientHandshakeWebSocket(int fd, const std::string& hostHeader,
                                     const std::string& target, std::chrono::milliseconds limit,
                                     std::vector<uint8_t>& afterAnswer);

// The parts of a ws:// URL; none when the text is not one (wss:// is not spoken here).
struct WsUrl {
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
std::optional<WsUrl> parseWsUrl(const std::string& url);

// The largest message a client reads: room for a cast text message (64 KiB) and for PCM
// messages of up to a third of a second of eight channels; a larger one ends the connection,
// so a hostile sender cannot make the reader hold tens of megabytes.
inline constexpr size_t WS_CLIENT_LARGEST_MESSAGE = 256 * 1024;

// One client connection. connect() and read() block on the caller's thread; interrupt()
// may be called from any thread and makes a pending or later read() answer Closed.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and runs the opening handshake within `limit`. False with an error text.
  bool connect(const WsUrl& url, std::chrono::milliseconds limit, std::string* error);

  enum class Message { Binary, Text, Closed };
  // The next message's payload replaces `out`. Closed when the peer closed, the connection
  // failed or interrupt() was called.
  Message read(std::vector<uint8_t>& out);
  void interrupt();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqa::platform::net

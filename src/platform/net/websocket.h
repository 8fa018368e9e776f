// WebSocket opening handshakes (the only place that includes Boost.Beast, which is slow to
// compile). After the handshake the caller owns the socket again and frames its own
// messages (ws_outbox.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace velqa::platform::net

// WebSocket framing after the handshake, for connections that read as well as write: masked
// client frames, and an incremental reader of frames from either side (masked or not), with
// fragmented messages joined and a bound on a message's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/ws_outbox.h"

namespace velqa::platform::net {

// Appends one final frame masked with `mask` (as a client sends it) to `out`.
void appendMaskedWsFrame(std::vector<uint8_t>& out, WsOpcode op, const uint8_t* data, size_t size,
                         const uint8_t mask[4]);
// The same with a fresh random mask.
void appendClientWsFrame(std::vector<uint8_t>& out, WsOpcode op, const uint8_t* data, size_t size);

// A close frame's payload: the status code and a reason (cut to the 123 bytes a control frame
// has room for).
std::vector<uint8_t> wsClosePayload(uint16_t code, const std::string& reason);

class WsFrameReader {
 public:
  struct Message {
    WsOpcode op = WsOpcode::Binary;  // Text or Binary for data; Close, Ping or Pong
    std::vector<uint8_t> payload;
  };

  explicit WsFrameReader(size_t largestMessage) : largest_(largestMessage) {}

  // Appends received bytes.
  void feed(const uint8_t* data, size_t size);
  // The next complete message or control frame, if one is buffered. After a protocol fault
  // (a reserved bit or opcode, an oversize message, a fragmented control frame, a
  // continuation without a start) it answers none and failed() is true.
  std::optional<Message> next();
  bool failed() const { return !fault_.empty(); }
  const std::string& fault() const { return fault_; }

 private:
  size_t largest_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  std::optional<WsOpcode> partialOp_;
  std::vector<uint8_t> partial_;
  std::string fault_;
};

}  // namespace velqa::platform::net

// The server's side of one WebSocket connection after its handshake: outgoing frames only.
//
// The connection is written without ever blocking. Each client has its own output buffer:
// a message is framed into it and reaches the socket at the next offer or flush (or at once
// when more than FLUSH_AT bytes are pending); beyond CAPACITY a new message is discarded, and
// a client that takes nothing for STALL_LIMIT is given up. A sender whose messages must not
// wait for the next one (live audio) flushes after each round of offers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqa::platform::net {

enum class WsOpcode : uint8_t { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Appends one unmasked, final frame (as a server sends it) to `out`.
void appendWsFrame(std::vector<uint8_t>& out, WsOpcode op, const uint8_t* data, size_t size);

// The value of the first "token=" part of a request target's query ("&"-separated, taken
// as it is, without percent-decoding); none when there is no such part.
std::optional<std::string> queryToken(std::string_view target);

// Compares a presented token with the expected one in constant time.
bool tokenMatches(std::string_view presented, std::string_view expected);

class WsOutbox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t FLUSH_AT = 16 * 1024;
  static constexpr size_t CAPACITY = 1024 * 1024;
  static constexpr std::chrono::seconds STALL_LIMIT{20};

  enum class Outcome {
    Sent,     // framed into the buffer, nothing refused
    Behind,   // the socket or the buffer refused; the client stays (its count of drops rose)
    Stalled,  // the client took nothing for STALL_LIMIT: give it up
    Dead,     // the connection failed
  };
  struct Result {
    Outcome outcome = Outcome::Sent;
    int64_t stalledSeconds = 0;  // whole seconds since the stall began (Stalled only)
  };

  explicit WsOutbox(int fd);  // takes the socket (already non-blocking)
  ~WsOutbox();
  WsOutbox(const WsOutbox&) = delete;
  WsOutbox& operator=(const WsOutbox&) = delete;

  Result offer(WsOpcode op, const uint8_t* data, size_t size, Clock::time_point now);
  // Writes out what the buffer holds, as far as the socket takes it without blocking. False
  // when the connection failed (the client is dead); what the socket would not take stays
  // for the next offer, which counts it as usual.
  bool flush();

  // Queues a close frame without status, writes what the socket takes, and closes.
  void closeWithFrame();
  // Closes the connection without a close frame.
  void closeAbrupt();

  uint64_t dropped() const { return dropped_; }
  size_t buffered() const { return buf_.size() - head_; }
  int fd() const { return fd_; }

 private:
  enum class Write { Done, WouldBlock, Failed };
  Write writeOut();

  int fd_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  uint64_t dropped_ = 0;
  std::optional<Clock::time_point> stalledSince_;
  std::vector<uint8_t> frame_;  // scratch for framing
};

}  // namespace velqa::platform::net

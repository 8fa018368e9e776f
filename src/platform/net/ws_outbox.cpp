/*
 * Frames outgoing messages into a per-connection buffer and sends them without blocking, and
 * checks the token in a request target. Bytes from head_ to the end of buf_ are still unsent;
 * offer() and flush() both push them through writeOut(). offer() sends the backlog, then queues
 * the new frame, and judges from both steps whether the client keeps up. It only reports Dead or
 * Stalled, so closing is left to the caller.
 */
#include "platform/net/ws_outbox.h"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velqa::platform::net {

void appendWsFrame(std::vector<uint8_t>& out, WsOpcode op, const uint8_t* data, size_t size) {
  out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op)));
  if (size < 126) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(uint64_t{size} >> shift));
  }
  if (size > 0) out.insert(out.end(), data, data + size);
}

std::optional<std::string> queryToken(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const size_t amp = query.find('&');
    // For "/ws?a=1&token=42" the first part is "a=1", then "token=42" yields "42". When no "&"
    // follows, amp is npos and substr takes the rest.
    const std::string_view part = query.substr(0, amp);
    if (part.starts_with("token=")) return std::string(part.substr(6));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool tokenMatches(std::string_view presented, std::string_view expected) {
  // The length of a token is no secret (always six digits); the digits are compared without
  // an early exit.
  if (presented.size() != expected.size()) return false;
  if (expected.empty()) return true;
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

WsOutbox::WsOutbox(int fd) : fd_(fd) {}

WsOutbox::~WsOutbox() {
  closeAbrupt();
}

WsOutbox::Write WsOutbox::writeOut() {
  while (head_ < buf_.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n =
        send(fd_, buf_.data() + head_, buf_.size() - head_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      head_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Write::Failed;  // an error, or a send that took nothing
  }
  // Keep the buffer compact: drop what went out once it is most of the storage.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
    return Write::Done;
  }
  // Erasing only past the halfway mark moves fewer bytes than were sent: with 600 of 1000 gone,
  // 400 move; with 400 gone, none do.
  if (head_ > buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return Write::WouldBlock;
}

WsOutbox::Result WsOutbox::offer(WsOpcode op, const uint8_t* data, size_t size,
                                 Clock::time_point now) {
  if (fd_ < 0) return {Outcome::Dead};
  // 1. What earlier messages left behind.
  const Write first = writeOut();
  if (first == Write::Failed) return {Outcome::Dead};
  const bool flushed = first == Write::Done;
  // 2. The new message, unless the buffer is full.
  frame_.clear();
  appendWsFrame(frame_, op, data, size);
  bool refused = false;
  if (buffered() + frame_.size() > CAPACITY) {
    refused = true;
  } else {
    buf_.insert(buf_.end(), frame_.begin(), frame_.end());
    if (buffered() > FLUSH_AT) {
      const Write w = writeOut();
      if (w == Write::Failed) return {Outcome::Dead};
      // The frame stays queued even when the socket refuses, as part of it may already be out;
      // dropped_ counts it all the same.
      refused = w == Write::WouldBlock;
    }
  }
  if (!refused) {
    stalledSince_.reset();
    return {Outcome::Sent};
  }
  ++dropped_;
  // An emptied backlog proves the client is reading, so the stall clock is cleared.
  if (flushed) {
    stalledSince_.reset();
    return {Outcome::Behind};
  }
  // The clock starts at the first refusal in a row: refused at 5 s, the client is Behind at 24 s
  // and Stalled at 25 s.
  if (!stalledSince_) stalledSince_ = now;
  const auto stalled = now - *stalledSince_;
  if (stalled >= STALL_LIMIT) {
    return {Outcome::Stalled, std::chrono::duration_cast<std::chrono::seconds>(stalled).count()};
  }
  return {Outcome::Behind};
}

bool WsOutbox::flush() {
  if (fd_ < 0) return false;
  return writeOut() != Write::Failed;
}

void WsOutbox::closeWithFrame() {
  if (fd_ < 0) return;
  if (buffered() + 2 <= CAPACITY) appendWsFrame(buf_, WsOpcode::Close, nullptr, 0);
  // One attempt only; closeAbrupt() discards what the socket did not take.
  writeOut();
  closeAbrupt();
}

void WsOutbox::closeAbrupt() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  buf_.clear();
  head_ = 0;
}

}  // namespace velqa::platform::net

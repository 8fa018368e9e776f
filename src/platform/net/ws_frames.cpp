/*
 * Builds masked frames into a caller's vector, and turns a byte stream that arrives in arbitrary
 * pieces back into messages. Received bytes collect in buf_, with head_ marking the first one not
 * yet parsed; next() takes whole frames from there and joins fragments in partial_ until a final
 * one completes the message. A caller feeds, then calls next() until it returns none. The first
 * fault stays in fault_ and ends parsing for good, since the reader has no reset.
 */
#include "platform/net/ws_frames.h"

#include <sodium.h>

#include <algorithm>

namespace velqa::platform::net {

void appendMaskedWsFrame(std::vector<uint8_t>& out, WsOpcode op, const uint8_t* data, size_t size,
                         const uint8_t mask[4]) {
  out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op)));
  if (size < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | size));
  } else if (size <= 0xFFFF) {
    // Size 300 (0x012C) goes out as FE 01 2C: the marker with the mask bit, then the length, high
    // byte first.
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(uint64_t{size} >> shift));
  }
  out.insert(out.end(), mask, mask + 4);
  const size_t at = out.size();
  // data must not point into out, since this resize may move the storage.
  out.resize(at + size);
  for (size_t i = 0; i < size; ++i) out[at + i] = data[i] ^ mask[i & 3];
}

void appendClientWsFrame(std::vector<uint8_t>& out, WsOpcode op, const uint8_t* data, size_t size) {
  uint8_t mask[4];
  randombytes_buf(mask, sizeof mask);
  appendMaskedWsFrame(out, op, data, size, mask);
}

std::vector<uint8_t> wsClosePayload(uint16_t code, const std::string& reason) {
  const size_t n = std::min<size_t>(reason.size(), 123);
  std::vector<uint8_t> p(2 + n);
  p[0] = static_cast<uint8_t>(code >> 8);
  p[1] = static_cast<uint8_t>(code);
  for (size_t i = 0; i < n; ++i) p[2 + i] = static_cast<uint8_t>(reason[i]);
  return p;
}

void WsFrameReader::feed(const uint8_t* data, size_t size) {
  if (head_ > 0 && head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  buf_.insert(buf_.end(), data, data + size);
}

// head_ moves only once a whole frame is there, so an incomplete one is parsed again from its
// first byte after the next feed.
std::optional<WsFrameReader::Message> WsFrameReader::next() {
  while (fault_.empty()) {
    const size_t avail = buf_.size() - head_;
    if (avail < 2) return std::nullopt;
    const uint8_t* p = buf_.data() + head_;
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t opcode = p[0] & 0x0F;
    if (p[0] & 0x70) {
      fault_ = "reserved bits set";
      return std::nullopt;
    }
    const bool masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7F;
    size_t at = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      at = 10;
    }
    const bool control = opcode >= 8;
    if (control && (!fin || len > 125)) {
      fault_ = "bad control frame";
      return std::nullopt;
    }
    if (!(opcode <= 2 || opcode == 8 || opcode == 9 || opcode == 10)) {
      fault_ = "reserved opcode";
      return std::nullopt;
    }
    const uint64_t sofar = control ? 0 : partial_.size();
    // Tested on the header alone, before the payload is waited for. With a limit of 100 and 60
    // bytes joined, a 50-byte fragment makes 110 and fails. The separate test of len keeps the sum
    // from wrapping: 2^64-1 plus 60 would come out as 59.
    if (len > largest_ || sofar + len > largest_) {
      fault_ = "message too large";
      return std::nullopt;
    }
    const size_t maskAt = at;
    if (masked) at += 4;
    if (avail < at + len) return std::nullopt;
    std::vector<uint8_t> payload(p + at, p + at + len);
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= p[maskAt + (i & 3)];
    }
    head_ += at + static_cast<size_t>(len);
    // Control frames may arrive between fragments, so this one is returned with partial_ and
    // partialOp_ left as they are.
    if (control) return Message{static_cast<WsOpcode>(opcode), std::move(payload)};
    if (opcode == 0) {
      if (!partialOp_) {
        fault_ = "continuation without a message";
        return std::nullopt;
      }
    } else {
      if (partialOp_) {
        fault_ = "new message inside a fragmented one";
        return std::nullopt;
      }
      partialOp_ = static_cast<WsOpcode>(opcode);
    }
    partial_.insert(partial_.end(), payload.begin(), payload.end());
    if (!fin) continue;
    Message m{*partialOp_, std::move(partial_)};
    partial_.clear();
    partialOp_.reset();
    return m;
  }
  return std::nullopt;
}

}  // namespace velqa::platform::net

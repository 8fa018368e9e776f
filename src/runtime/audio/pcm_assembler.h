// PCM from a stream socket: little-endian float32, interleaved, in messages whose boundaries
// need not fall between frames. The bytes come from another machine and are untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velqa::runtime {

// Turns a byte stream of little-endian float32 PCM into whole frames. Bytes that do not make
// a whole frame yet wait for the next message, so a frame split across two messages is kept.
class PcmAssembler {
 public:
  explicit PcmAssembler(int channels) : channels_(channels) {}
  // Appends the whole frames completed by `bytes` to `out` (cleared first).
  void push(const uint8_t* bytes, size_t size, std::vector<float>& out);
  size_t pendingBytes() const { return carry_.size(); }

 private:
  int channels_;
  std::vector<uint8_t> carry_;
};

}  // namespace velqa::runtime

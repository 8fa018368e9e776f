/*
 * Joins each message to the bytes carried over and hands out whole frames only.
 */
#include "runtime/audio/pcm_assembler.h"

#include <cstring>

namespace velqa::runtime {

void PcmAssembler::push(const uint8_t* bytes, size_t size, std::vector<float>& out) {
  out.clear();
  if (channels_ < 1) return;
  const size_t frameBytes = sizeof(float) * static_cast<size_t>(channels_);
  carry_.insert(carry_.end(), bytes, bytes + size);
  // With 2 channels a frame is 8 bytes: 21 buffered bytes give 16 and leave 5.
  const size_t whole = (carry_.size() / frameBytes) * frameBytes;
  out.resize(whole / sizeof(float));
  if (whole > 0) std::memcpy(out.data(), carry_.data(), whole);
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
}

}  // namespace velqa::runtime

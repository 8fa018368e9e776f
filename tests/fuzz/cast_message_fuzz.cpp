// libFuzzer target for cast-protocol messages from a sender: any bytes are validated or
// refused with a reason, and what is accepted writes back the same and keeps the receiver's
// queue within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/cast_message_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velqa::testing::checkCastMessageInput(text).empty()) std::abort();
  return 0;
}

// libFuzzer target for track maps from outside (files beside a song, cast hints): any bytes
// are validated or refused with a reason, and an accepted map writes back the same and drives
// the follower without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/map_input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velqa::testing::checkTrackMapInput(text).empty()) std::abort();
  return 0;
}

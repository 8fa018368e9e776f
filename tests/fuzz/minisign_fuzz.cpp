// libFuzzer target for minisign signatures and public keys from the release feed: any bytes
// parse or are refused with a reason, and nothing verifies against a key that signed nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/minisign_input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velqa::testing::checkMinisignInput(text).empty()) std::abort();
  return 0;
}

// libFuzzer target for over-the-air manifests: any bytes parse or are refused with a reason,
// and an accepted manifest resolves without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/ota_input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velqa::testing::checkManifestInput(text).empty()) std::abort();
  return 0;
}

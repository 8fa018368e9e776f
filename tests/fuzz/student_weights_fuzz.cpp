// libFuzzer target for student network weights files: any bytes are parsed or refused, and
// an accepted file keeps the length rule and runs to activations in 0..1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tests/support/map_input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!velqa::testing::checkWeightsInput(std::span<const uint8_t>(data, size)).empty()) {
    std::abort();
  }
  return 0;
}

// libFuzzer target for cast text messages as they come off a stream: any bytes are measured
// and then parsed or refused without a crash, and what is handed on is JSON that parses again
// and stays within the size limit's reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/audio/cast_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velqa::runtime;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto json = parseCastText(text);
  if (!json) return 0;
  if (!castTextAccepted(text)) std::abort();
  if (nlohmann::json::parse(*json, nullptr, false).is_discarded()) std::abort();
  return 0;
}

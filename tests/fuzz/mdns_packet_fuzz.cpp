// libFuzzer target for the mDNS packet parser: any bytes must parse or be refused without a
// crash, and whatever parses must build back into bytes that parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/net/mdns_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velqa::platform::net;
  const auto message = parseDnsMessage(data, size, nullptr);
  if (!message) return 0;
  const auto bytes = buildDnsMessage(*message);
  if (!parseDnsMessage(bytes.data(), bytes.size(), nullptr)) std::abort();
  return 0;
}

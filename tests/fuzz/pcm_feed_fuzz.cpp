// libFuzzer target for PCM from the LAN: any bytes, in any message split, with any declared
// channel count, must come out of the jitter buffer as finite, bounded audio with its
// counters consistent (see pcm_feed_harness.h for the input layout).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/pcm_feed_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string why = velqa::fuzz::runPcmFeed(data, size);
  if (!why.empty()) {
    std::fprintf(stderr, "pcm feed: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}

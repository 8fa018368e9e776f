#include "platform/gpu/renderer_memory.h"

#include <malloc.h>

#include <mutex>

namespace velqa::platform::gpu {

namespace {

// Blocks below this come from the heap instead of their own mapping (the allocator's ceiling
// for the setting on 64-bit systems).
constexpr int MMAP_THRESHOLD_BYTES = 32 << 20;
// Free memory at the top of the heap is handed back only beyond this, so one frame's storage
// stays mapped for the next.
constexpr int TRIM_THRESHOLD_BYTES = 128 << 20;

}  // namespace

void keepRendererMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
#endif
  });
}

}  // namespace velqa::platform::gpu

// The render thread's message queue lives with the audio graph; the runtime uses the same one.
#pragma once

#include "platform/audio/spsc_ring.h"

namespace velqa::runtime {
using platform::audio::SpscRing;
}  // namespace velqa::runtime

#include "host/tvcast.h"

namespace velqa::host {

void tvcastFeed(const uint8_t* frame, size_t size) {
  (void)frame;
  (void)size;
}

}  // namespace velqa::host

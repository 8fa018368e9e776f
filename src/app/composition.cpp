/*
 * Forwards registration to the worlds registry, so callers need only this one function.
 */
#include "app/composition.h"

#include "worlds/registry.h"

namespace velqa::app {

void registerWorldFamilies() {
  worlds::registerThreeWorlds();
}

}  // namespace velqa::app

#include "app/composition.h"

#include "worlds/world_factory.h"

namespace velqa::app {

void registerWorldFamilies() { worlds::registerThreeWorlds(); }

}  // namespace velqa::app

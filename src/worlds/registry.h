// The 3D worlds this program has: one line per world class in registry.cpp, keyed by the
// threeId of the world records it renders. registerThreeWorlds() copies the table into the
// engine's renderer table (engine/visual/world_registry.h), which the host's mode factory, the
// director's pool, the tests and the benchmarks read, and installs the 3D family's factory.
//
// Adding a world: its folder under src/worlds/ and one line in the table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/visual/visual_mode.h"
#include "engine/visual/world_registry.h"

namespace velqa::worlds {

struct WorldClass {
  const char* threeId;
  visual::WorldMaker make;
};

// The built-in world classes, in registration order.
const std::vector<WorldClass>& worldClasses();

// Registers every built-in class and the factory for mode "three" (once per process).
void registerThreeWorlds();

// A new, unattached world for `world`: its class for a "three" record (Night Drive 3D for a
// missing or unknown threeId; a mode that reports itself unavailable for a known world whose
// class this build lacks), or the engine's own factory for any other mode.
std::unique_ptr<visual::VisualMode> threeWorldsModeFactory(const visual::World& world);

// Every threeId of the built-in world table, in table order.
std::vector<std::string> knownThreeIds();
bool isThreeWorldBuilt(const std::string& threeId);

}  // namespace velqa::worlds

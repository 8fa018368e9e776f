// The 3D family's mode factory: maps a world record's threeId to its world class.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/visual/visual_mode.h"

namespace velqa::worlds {

// A new, unattached world for `world`: its class for a "three" record (Night Drive 3D for a
// missing or unknown threeId; a mode that reports itself unavailable for a known world whose
// class this build lacks), or the engine's own factory for any other mode.
std::unique_ptr<visual::VisualMode> threeWorldsModeFactory(const visual::World& world);

// Registers the factory for mode "three" in the visual registry (once per process).
void registerThreeWorlds();

// Every threeId of the world table, and whether this build has its class.
std::vector<std::string> knownThreeIds();
bool isThreeWorldBuilt(const std::string& threeId);

}  // namespace velqa::worlds

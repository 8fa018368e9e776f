// The one table of world renderers: which 3D world classes this program has, keyed by the
// world record's `threeId`. The host's mode factory, the director's pool, the catalogue, the
// tests and the benchmarks all read it; the worlds layer fills it at start (one line per world)
// and world packages may add to it while the program runs.
//
// A world is "built" when this program can draw it: a 2D or shader world when its family has a
// factory, a 3D world when its class is in this table. A world that is not built is never put
// in a journey; pinned, it still falls back to the starfield with its log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/visual/visual_mode.h"
#include "engine/visual/world.h"

namespace velqa::visual {

using WorldMaker = std::function<std::unique_ptr<VisualMode>()>;

// Registers, or replaces, the class that renders the 3D worlds with this threeId.
void registerWorldRenderer(const std::string& threeId, WorldMaker make);
// Every 3D renderer in the table, in the order of first registration.
std::vector<std::string> registeredWorldRenderers();
// A new instance of the 3D renderer `threeId`, or null when the table has none.
std::unique_ptr<VisualMode> makeWorldRenderer(const std::string& threeId);
bool hasWorldRenderer(const std::string& threeId);

// One world record per registered 3D renderer: the first of the engine's world table that it
// draws, in registration order (a renderer no record uses is left out).
std::vector<World> registeredWorlds();

bool isWorldBuilt(const World& world);
// The worlds of `worlds` this program can draw, in their order.
std::vector<World> builtWorlds(const std::vector<World>& worlds);

}  // namespace velqa::visual

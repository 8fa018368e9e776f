/*
 * Holds the engine table that the rest of the program reaches late. The first call to Engine()
 * builds the built-in namespace, and setEngine() later swaps another into the same slot. The world
 * functions go through Engine() on each call, so they act on whichever table is current, and
 * worlds registered before a swap stay with the old one.
 */
#include "engine/visual/engine.h"

namespace velqa {

std::vector<EngineContract> builtinEngineContracts() {
  return {{"MusicalFrame", "1.2.0"},
          {"worldProtocol", "1.3.0"},
          {"engineApi", "1.7.0"},
          {"castProtocol", "1.1.0"}};
}

std::shared_ptr<EngineNamespace> makeBuiltinEngine() {
  auto ns = std::make_shared<EngineNamespace>();
  ns->build = ENGINE_BUILD;
  ns->contracts = builtinEngineContracts();
  ns->worlds = visual::builtinWorlds();
  ns->classifyArchetype = &visual::classifyArchetype;
  ns->modeKey = &visual::modeKey;
  ns->resolve = &visual::resolve;
  ns->worldEnergy = &visual::worldEnergy;
  ns->richnessOf = &visual::richnessOf;
  ns->makeSyntheticMusic = [] { return std::make_unique<visual::SyntheticMusic>(); };
  ns->makeSectionTracker = [](analysis::SectionTrackerOptions o) {
    return std::make_unique<analysis::SectionTracker>(o);
  };
  ns->makeDirector = [](visual::DirectorOptions o) {
    return std::make_unique<visual::Director>(std::move(o));
  };
  ns->buildTrackMap = &analysis::buildTrackMap;
  return ns;
}

namespace {

struct EngineSlot {
  std::shared_ptr<EngineNamespace> current;
  std::vector<std::shared_ptr<EngineNamespace>> retired;
};

EngineSlot& slot() {
  static EngineSlot s{makeBuiltinEngine(), {}};
  return s;
}

}  // namespace

EngineNamespace& Engine() {
  return *slot().current;
}

// A null argument leaves the current engine in place. The old one must move to the retired list
// before its slot is overwritten, or references into it would dangle.
void setEngine(std::shared_ptr<EngineNamespace> ns) {
  if (!ns) return;
  EngineSlot& s = slot();
  s.retired.push_back(std::move(s.current));
  s.current = std::move(ns);
}

std::vector<visual::World>& WORLDS() {
  return Engine().worlds;
}

// Appending may reallocate the table, which invalidates pointers obtained from findWorld().
void registerWorld(visual::World world) {
  auto& table = WORLDS();
  for (auto& w : table) {
    if (w.id == world.id) {
      w = std::move(world);
      return;
    }
  }
  table.push_back(std::move(world));
}

const visual::World* findWorld(const std::string& id) {
  for (const auto& w : WORLDS()) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

}  // namespace velqa

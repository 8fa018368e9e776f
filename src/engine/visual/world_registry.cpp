/*
 * Maps three ids to makers of world renderers and tells which worlds can be built. The rows sit in
 * one mutex-guarded vector in registration order, and replacing a maker keeps its place. A world
 * of mode "three" needs both a factory for that mode and a maker for its threeId; other modes need
 * just the factory.
 */
#include "engine/visual/world_registry.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/visual/engine.h"

namespace velqa::visual {

namespace {

struct Table {
  std::mutex mutex;
  std::vector<std::pair<std::string, WorldMaker>> rows;
};

Table& table() {
  static Table t;
  return t;
}

// Returns a copy, so the maker runs after the lock is released and may use this registry itself.
WorldMaker find(const std::string& threeId) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const auto& [id, make] : t.rows) {
    if (id == threeId) return make;
  }
  return nullptr;
}

}  // namespace

void registerWorldRenderer(const std::string& threeId, WorldMaker make) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& row : t.rows) {
    if (row.first == threeId) {
      row.second = std::move(make);
      return;
    }
  }
  t.rows.emplace_back(threeId, std::move(make));
}

std::vector<std::string> registeredWorldRenderers() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<std::string> ids;
  for (const auto& row : t.rows) ids.push_back(row.first);
  return ids;
}

std::unique_ptr<VisualMode> makeWorldRenderer(const std::string& threeId) {
  const WorldMaker make = find(threeId);
  return make ? make() : nullptr;
}

bool hasWorldRenderer(const std::string& threeId) {
  return find(threeId) != nullptr;
}

std::vector<World> registeredWorlds() {
  std::vector<World> out;
  const std::vector<World>& table = WORLDS();
  // Follows registration order, not table order. An id without a matching world is skipped, and if
  // several worlds share an id only the first is taken.
  for (const std::string& threeId : registeredWorldRenderers()) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const World& w) {
      return w.mode == "three" && w.threeId == threeId;
    });
    if (it != table.end()) out.push_back(*it);
  }
  return out;
}

bool isWorldBuilt(const World& world) {
  if (!hasVisualFactory(world.mode)) return false;
  if (world.mode != "three") return true;
  return world.threeId && hasWorldRenderer(*world.threeId);
}

std::vector<World> builtWorlds(const std::vector<World>& worlds) {
  std::vector<World> out;
  std::copy_if(worlds.begin(), worlds.end(), std::back_inserter(out), isWorldBuilt);
  return out;
}

}  // namespace velqa::visual

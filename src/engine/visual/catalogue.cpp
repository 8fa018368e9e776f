/*
 * Builds the world lists shown to users by filtering and joining the engine's current table with
 * the worlds an installable lookup returns. Each volume is resolved first; the journey, experiment
 * and TV lists are then derived from those results, so a change to volume building reaches them
 * all. The lookup is the one piece of state kept between calls.
 */
#include "engine/visual/catalogue.h"

#include <algorithm>
#include <set>

#include "engine/visual/engine.h"

namespace velqa::visual {

namespace {

// A function-local static is constructed on first use, so installing a lookup during another
// unit's static initialisation still finds a live object.
PackageVolumeLookup& packageLookup() {
  static PackageVolumeLookup lookup;
  return lookup;
}

template <size_t N>
bool listed(const std::array<const char*, N>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Appends `w` unless a world with its id is already in `out`.
void appendUnique(std::vector<World>& out, std::set<std::string>& seen, const World& w) {
  // insert() reports true in second only for a new id, so the test and the marking are one step.
  if (seen.insert(w.id).second) out.push_back(w);
}

// The listed worlds present in the table, in list order, then the volume's package worlds.
template <size_t N>
std::vector<World> volumeList(const std::array<const char*, N>& ids, int volume) {
  std::vector<World> out;
  std::set<std::string> seen;
  for (const char* id : ids) {
    // An id without a table entry is skipped, so the result can be shorter than the id list.
    if (const World* w = findWorld(id)) appendUnique(out, seen, *w);
  }
  for (const World& w : otaWorldsForVolume(volume)) appendUnique(out, seen, w);
  return out;
}

}  // namespace

void setOtaWorldsForVolume(PackageVolumeLookup lookup) {
  packageLookup() = std::move(lookup);
}

std::vector<World> otaWorldsForVolume(int volume) {
  const PackageVolumeLookup& lookup = packageLookup();
  // Calling an empty std::function throws, hence the test first.
  return lookup ? lookup(volume) : std::vector<World>{};
}

std::vector<World> artWorlds() {
  return volumeList(ART_WORLD_IDS, 1);
}

std::vector<World> volume2Worlds() {
  return volumeList(VOLUME2_WORLD_IDS, 2);
}

std::vector<World> volumeWorlds(int volume) {
  return volume == 2 ? volume2Worlds() : artWorlds();
}

std::vector<World> journeyWorlds() {
  std::vector<World> out;
  std::set<std::string> seen;
  for (const World& w : artWorlds()) appendUnique(out, seen, w);
  for (const World& w : volume2Worlds()) appendUnique(out, seen, w);
  return out;
}

std::vector<World> journeyPool() {
  return journeyWorlds();
}

std::vector<World> experimentWorlds() {
  std::set<std::string> seen;
  for (const World& w : journeyWorlds()) seen.insert(w.id);
  for (const char* id : ART_WORLD_IDS) seen.insert(id);
  for (const char* id : VOLUME2_WORLD_IDS) seen.insert(id);
  std::vector<World> out;
  for (const World& w : WORLDS()) appendUnique(out, seen, w);
  return out;
}

std::vector<TvWorld> tvHomeWorlds() {
  const auto entry = [](const World& w, int volume) {
    // Matching is by id, so a package world that reuses a listed id counts as shipped and is not
    // flagged new on that ground.
    const bool shipped = listed(ART_WORLD_IDS, w.id) || listed(VOLUME2_WORLD_IDS, w.id);
    return TvWorld{w.id, w.name, volume, listed(TV_NEW_WORLD_IDS, w.id) || !shipped};
  };
  std::vector<TvWorld> out;
  std::set<std::string> seen;
  for (const World& w : artWorlds()) {
    if (!listed(TV_HIDDEN_WORLD_IDS, w.id) && seen.insert(w.id).second) out.push_back(entry(w, 1));
  }
  for (const World& w : volume2Worlds()) {
    // An id already entered under Volume 1 keeps that entry and its volume number.
    if (seen.insert(w.id).second) out.push_back(entry(w, 2));
  }
  return out;
}

std::vector<World> tvJourneyPool(bool lowMem) {
  std::vector<World> pool;
  for (const World& w : journeyWorlds()) {
    if (!listed(TV_HIDDEN_WORLD_IDS, w.id)) pool.push_back(w);
  }
  if (!lowMem) return pool;
  std::vector<World> light;
  for (const World& w : pool) {
    // Filtering keeps journey order, not the order of the low-memory list: snow-pass comes before
    // star-voyage.
    if (listed(LOW_MEM_WORLD_IDS, w.id)) light.push_back(w);
  }
  return light.size() < 3 ? pool : light;
}

}  // namespace velqa::visual

/*
 * Turns a world record into a mode object and registers that function for mode "three". The id
 * table only tells known worlds without a class from unknown ids; the classes themselves are
 * picked by the branches of the factory.
 */
#include "worlds/world_factory.h"

#include <algorithm>
#include <mutex>

#include "engine/visual/visual_host.h"
#include "worlds/night_drive/night_drive.h"
#include "worlds/starfarer/starfarer.h"

namespace velqa::worlds {

namespace {

const std::vector<std::string>& ids() {
  static const std::vector<std::string> all = {
      "spaceflight", "desert",    "jungle",     "ocean",          "lake",           "dinos",
      "magicforest", "starship",  "snowpass",   "beach",          "reef",           "gemcave",
      "fireworks",   "volcano",   "storm",      "drones",         "orbit",          "river",
      "fields",      "canyon",    "starfarer",  "elderwood",      "canyon2",        "alpine",
      "nightcity",   "coderain",  "innerbody",  "cosmiceye",      "calibgrid",      "paintbrush",
      "spectrum",    "tulip-pipeline", "tulip-stylized", "tulip-hybrid", "tulip-splat", "painting",
      "subway",      "sourcecode", "coaster",   "cityride"};
  return all;
}

}  // namespace

std::vector<std::string> knownThreeIds() { return ids(); }

// Keep this in step with the factory's branches: a new world class needs a change in both.
bool isThreeWorldBuilt(const std::string& threeId) { return threeId == "cityride" || threeId == "starfarer"; }

std::unique_ptr<visual::VisualMode> threeWorldsModeFactory(const visual::World& world) {
  if (world.mode != "three") return visual::createMode(world);
  const std::string id = world.threeId.value_or("cityride");
  if (id == "starfarer") return std::make_unique<StarfarerWorld>();
  const auto& known = ids();
  // A listed id such as "desert" reports itself unavailable, while an id outside the table falls
  // through to CityRideWorld.
  if (id != "cityride" && std::find(known.begin(), known.end(), id) != known.end()) {
    return visual::makeUnavailableMode("three", "the 3D world '" + id + "' is not in this build yet");
  }
  return std::make_unique<CityRideWorld>();
}

void registerThreeWorlds() {
  // The flag makes repeated or concurrent calls register the factory once.
  static std::once_flag once;
  std::call_once(once, [] { visual::registerVisualFactory("three", threeWorldsModeFactory); });
}

}  // namespace velqa::worlds

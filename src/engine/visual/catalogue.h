// The catalogue: which worlds the user meets, and in which order.
//
// Volume 1 is the shipped stylised set, Volume 2 the near-realistic remakes; the journey
// travels both. Every list is computed from the engine's world table at the moment of the
// call, never kept: world packages register while the program runs and an engine
// replacement swaps the whole table. Ids are deduplicated, the first occurrence winning, so a
// package world that shadows a built-in one is listed once, at the built-in position.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "engine/visual/world.h"

namespace velqa::visual {

// Volume 1, in catalogue order.
inline constexpr std::array<const char*, 24> ART_WORLD_IDS = {
    "night-drive-3d", "fireworks-bay", "drone-show",      "snow-pass",    "star-voyage",
    "earth-orbit",    "starship",      "dune-sea",        "canyon-drive", "caribbean-shore",
    "verdant",        "river-run",     "magical-forest",  "abyss",        "coral-reef",
    "gem-cave",       "moonlit-lake",  "golden-fields",   "lost-valley",  "volcano-isle",
    "storm-front",    "neon-pulse",    "sacred-geometry", "bass-citadel"};

// Volume 2, in catalogue order.
inline constexpr std::array<const char*, 11> VOLUME2_WORLD_IDS = {
    "midnight-drive", "alpine-pass",    "painted-canyon", "elderwood",
    "starfarer",      "tulip-stylized", "digital-rain",   "inner-voyage",
    "cosmic-eye",     "source-code",    "source-subway"};

// First-generation visuals that follow the music too little for the TV grid and journey.
inline constexpr std::array<const char*, 2> TV_HIDDEN_WORLD_IDS = {"neon-pulse", "bass-citadel"};
// The worlds flagged newest on the TV.
inline constexpr std::array<const char*, 2> TV_NEW_WORLD_IDS = {"inner-voyage", "cosmic-eye"};
// The cheapest worlds to build on a TV box with little memory: geometry first, no large
// painted textures or model files.
inline constexpr std::array<const char*, 6> LOW_MEM_WORLD_IDS = {
    "star-voyage", "cosmic-eye", "canyon-drive", "snow-pass", "gem-cave", "dune-sea"};

// The worlds installed packages add to volume `v`, as found in the current world table. The
// over-the-air client installs the lookup; until then there are none.
using PackageVolumeLookup = std::function<std::vector<World>(int volume)>;
void setOtaWorldsForVolume(PackageVolumeLookup lookup);
std::vector<World> otaWorldsForVolume(int volume);

std::vector<World> artWorlds();               // Volume 1, then its package worlds
std::vector<World> volume2Worlds();           // Volume 2, then its package worlds
std::vector<World> volumeWorlds(int volume);  // 2: Volume 2; anything else: Volume 1
std::vector<World> journeyWorlds();           // Volume 1 followed by Volume 2
std::vector<World> journeyPool();             // what the player's director travels: both volumes
// Every world of the table, in table order, that is in no volume.
std::vector<World> experimentWorlds();

// One entry of the TV home grid.
struct TvWorld {
  std::string id;
  std::string name;
  int volume = 1;
  bool isNew = false;  // flagged newest, or a package world the build never shipped with
  bool operator==(const TvWorld&) const = default;
};

// Volume 1 without the TV-hidden worlds, then Volume 2.
std::vector<TvWorld> tvHomeWorlds();
// The journey without the TV-hidden worlds. With `lowMem`, only the low-memory worlds among
// them, unless fewer than 3 remain: then the whole TV pool, so a journey is never stranded.
std::vector<World> tvJourneyPool(bool lowMem = false);

}  // namespace velqa::visual

/*
 * Ties each threeId string to the class that draws it and turns world records into running modes.
 * One static table pairs ids with maker functions; registerThreeWorlds() copies those pairs into
 * the visual host and installs the factory for the "three" mode. From then on the factory looks
 * ids up in the host, not in the table, so registration has to come before the first 3D world is
 * requested. Ids without a renderer end in the default world or in a mode that reports why nothing
 * can be shown.
 */
#include "worlds/registry.h"

#include <algorithm>
#include <mutex>

#include "engine/visual/visual_host.h"
#include "worlds/abyss/abyss.h"
#include "worlds/alpine_pass/alpine_pass.h"
#include "worlds/calibration_grid/calibration_grid.h"
#include "worlds/canyon_drive/canyon_drive.h"
#include "worlds/caribbean_shore/caribbean_shore.h"
#include "worlds/coral_reef/coral_reef.h"
#include "worlds/cosmic_eye/cosmic_eye.h"
#include "worlds/digital_rain/digital_rain.h"
#include "worlds/drone_show/drone_show.h"
#include "worlds/dune_sea/dune_sea.h"
#include "worlds/earth_orbit/earth_orbit.h"
#include "worlds/elderwood/elderwood.h"
#include "worlds/fireworks_bay/fireworks_bay.h"
#include "worlds/gem_cave/gem_cave.h"
#include "worlds/golden_fields/golden_fields.h"
#include "worlds/inner_voyage/inner_voyage.h"
#include "worlds/living_painting/living_painting.h"
#include "worlds/lost_valley/lost_valley.h"
#include "worlds/magical_forest/magical_forest.h"
#include "worlds/midnight_drive/midnight_drive.h"
#include "worlds/moonlit_lake/moonlit_lake.h"
#include "worlds/night_drive/night_drive.h"
#include "worlds/paintbrush/paintbrush.h"
#include "worlds/painted_canyon/painted_canyon.h"
#include "worlds/river_run/river_run.h"
#include "worlds/sacred_geometry/sacred_geometry.h"
#include "worlds/snow_pass/snow_pass.h"
#include "worlds/source_code/source_code.h"
#include "worlds/spectrum/spectrum.h"
#include "worlds/star_voyage/star_voyage.h"
#include "worlds/starfarer/starfarer.h"
#include "worlds/starship/starship.h"
#include "worlds/storm_front/storm_front.h"
#include "worlds/subway/subway.h"
#include "worlds/tulip_hills/tulip_hills.h"
#include "worlds/verdant/verdant.h"
#include "worlds/volcano_isle/volcano_isle.h"

namespace velqa::worlds {

namespace {

// Gives each class a function of the same signature, so different worlds fit in one table. Filling
// the table constructs no world; that happens when the maker is called.
template <typename W>
std::unique_ptr<visual::VisualMode> make() {
  return std::make_unique<W>();
}

// The factory's default for a record without a threeId, or with one no table knows.
constexpr const char* DEFAULT_THREE_ID = "cityride";

}  // namespace

const std::vector<WorldClass>& worldClasses() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // language makes this first initialisation thread-safe.
  static const std::vector<WorldClass> table = {
      {"cityride", make<CityRideWorld>},
      {"starfarer", make<StarfarerWorld>},
      {"nightcity", make<NightCityWorld>},
      {"jungle", make<JungleWorld>},
      {"dinos", make<DinosWorld>},
      {"magicforest", make<MagicForestWorld>},
      {"volcano", make<VolcanoWorld>},
      {"storm", make<StormWorld>},
      {"river", make<RiverWorld>},
      {"fields", make<FieldsWorld>},
      {"elderwood", make<ElderwoodWorld>},
      {"canyon2", make<PaintedCanyonWorld>},
      {"alpine", make<AlpineWorld>},
      {"spaceflight", make<SpaceFlightWorld>},
      {"desert", make<DesertWorld>},
      {"ocean", make<OceanWorld>},
      {"lake", make<LakeWorld>},
      {"starship", make<StarshipWorld>},
      {"snowpass", make<SnowPassWorld>},
      {"beach", make<BeachWorld>},
      {"reef", make<ReefWorld>},
      {"gemcave", make<GemCaveWorld>},
      {"orbit", make<OrbitWorld>},
      {"canyon", make<CanyonWorld>},
      {"coaster", make<CoasterWorld>},
      {"fireworks", make<FireworksWorld>},
      {"drones", make<DroneShowWorld>},
      {"innerbody", make<InnerBodyWorld>},
      {"cosmiceye", make<CosmicEyeWorld>},
      {"coderain", make<CodeRainWorld>},
      {"sourcecode", make<SourceCodeWorld>},
      {"subway", make<SubwayWorld>},
      {"painting", make<LivingPaintingWorld>},
      {"tulip-stylized", make<TulipStylizedWorld>},
      {"tulip-pipeline", make<TulipPipelineWorld>},
      {"tulip-hybrid", make<TulipHybridWorld>},
      {"tulip-splat", make<TulipSplatWorld>},
      {"paintbrush", make<PaintbrushWorld>},
      {"spectrum", make<SpectrumWorld>},
      {"calibgrid", make<CalibrationGridWorld>},
  };
  return table;
}

// May be called repeatedly and from several threads: the first call does the work, and the others
// wait for it to finish and then return.
void registerThreeWorlds() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const WorldClass& c : worldClasses()) visual::registerWorldRenderer(c.threeId, c.make);
    visual::registerVisualFactory("three", threeWorldsModeFactory);
  });
}

// Lists the ids named by the built-in world records, whether or not a class exists for them.
// Records that share an id yield it once, in the order first seen.
std::vector<std::string> knownThreeIds() {
  std::vector<std::string> ids;
  for (const visual::World& w : visual::builtinWorlds()) {
    if (w.mode == "three" && w.threeId &&
        std::find(ids.begin(), ids.end(), *w.threeId) == ids.end()) {
      ids.push_back(*w.threeId);
    }
  }
  return ids;
}

// Asks the host, so an id from the table counts as built only once it has been registered.
bool isThreeWorldBuilt(const std::string& threeId) {
  return visual::hasWorldRenderer(threeId);
}

// Tries the record's own renderer, then tells a planned id from an unknown one, and falls back to
// the default world only for the latter.
std::unique_ptr<visual::VisualMode> threeWorldsModeFactory(const visual::World& world) {
  if (world.mode != "three") return visual::createMode(world);
  // Only an absent threeId gets the default here; an id that is present but unknown goes through
  // the lookups below.
  const std::string id = world.threeId.value_or(DEFAULT_THREE_ID);
  if (auto mode = visual::makeWorldRenderer(id)) return mode;
  const auto known = knownThreeIds();
  // An id that a built-in record names but nothing draws gets a message, not a substitute. An id
  // in neither place, such as a misspelt one, passes on to "cityride".
  if (std::find(known.begin(), known.end(), id) != known.end()) {
    return visual::makeUnavailableMode("three",
                                       "the 3D world '" + id + "' is not in this build yet");
  }
  // This yields nothing only when the default itself isn't registered, for example if
  // registerThreeWorlds() hasn't run.
  if (auto mode = visual::makeWorldRenderer(DEFAULT_THREE_ID)) return mode;
  return visual::makeUnavailableMode("three", "no 3D world classes are registered");
}

}  // namespace velqa::worlds

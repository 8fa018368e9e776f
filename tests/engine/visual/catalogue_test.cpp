/*
 * Checks the world lists that the catalogue derives from the engine's current table and from a
 * lookup for installed packages. Each test starts with a fresh built-in table and no package
 * lookup, then edits the table, swaps the engine or installs packages, and reads the lists again.
 * Both the table and the lookup are shared state set through free functions, so the engine must be
 * set before a world is looked up or registered. Comparing lists of ids checks order and repeats
 * as well as membership.
 */
#include "engine/visual/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/visual/engine.h"

namespace velqa::visual {
namespace {

std::vector<std::string> ids(const std::vector<World>& worlds) {
  std::vector<std::string> out;
  for (const World& w : worlds) out.push_back(w.id);
  return out;
}

// Turns the char pointers into strings, so that lists are compared by content and not by address.
template <size_t N>
std::vector<std::string> ids(const std::array<const char*, N>& list) {
  return {list.begin(), list.end()};
}

// Starts from the built-in neon-pulse row, which must be in the current table because the lookup
// result is dereferenced.
World packageWorld(const std::string& id) {
  World w = *findWorld("neon-pulse");
  w.id = id;
  w.name = "Package " + id;
  w.mode = "ribbon";
  return w;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEngine(makeBuiltinEngine());
    setOtaWorldsForVolume(nullptr);
  }
  // Drops the lookup so that its captured package list does not reach a later test; the engine is
  // replaced by the next SetUp.
  void TearDown() override { setOtaWorldsForVolume(nullptr); }

  // Installed packages: each id with its volume, looked up in the current table.
  void installPackages(std::vector<std::pair<std::string, int>> packages) {
    for (const auto& [id, volume] : packages) {
      // An id already in the table keeps its row, so a test that wants to shadow a built-in world
      // has to register the replacement itself.
      if (!findWorld(id)) registerWorld(packageWorld(id));
    }
    // The package list is captured by value because the callback outlives this call. Worlds are
    // looked up anew on each call, so rows registered later show up and ids missing from the table
    // are skipped.
    setOtaWorldsForVolume([packages](int volume) {
      std::vector<World> out;
      for (const auto& [id, v] : packages) {
        if (v == volume && findWorld(id)) out.push_back(*findWorld(id));
      }
      return out;
    });
  }
};

TEST_F(CatalogueTest, VolumesFollowTheirListsOnTheBuiltinTable) {
  EXPECT_EQ(ids(artWorlds()), ids(ART_WORLD_IDS));
  EXPECT_EQ(ids(volume2Worlds()), ids(VOLUME2_WORLD_IDS));
  EXPECT_EQ(ids(volumeWorlds(1)), ids(ART_WORLD_IDS));
  EXPECT_EQ(ids(volumeWorlds(2)), ids(VOLUME2_WORLD_IDS));
  // A volume number that does not exist falls back to Volume 1.
  EXPECT_EQ(ids(volumeWorlds(7)), ids(ART_WORLD_IDS));
  std::vector<std::string> both = ids(ART_WORLD_IDS);
  both.insert(both.end(), VOLUME2_WORLD_IDS.begin(), VOLUME2_WORLD_IDS.end());
  EXPECT_EQ(ids(journeyWorlds()), both);
  EXPECT_EQ(ids(journeyPool()), both);
  // 24 worlds of Volume 1 and 11 of Volume 2.
  EXPECT_EQ(journeyPool().size(), 35u);
}

TEST_F(CatalogueTest, ExperimentsAreEveryOtherWorldInTableOrder) {
  EXPECT_EQ(
      ids(experimentWorlds()),
      (std::vector<std::string>{"aurora-drift", "deep-bass", "still-waters", "hyperdrive",
                                "liquid-dream", "symphony-hall", "crystal-prism", "tulip-pipeline",
                                "tulip-hybrid", "tulip-splat", "living-painting", "weeping-willow",
                                "calibration-grid", "paintbrush", "spectrum"}));
}

TEST_F(CatalogueTest, TvListsHideFirstGenerationWorldsAndFlagNewOnes) {
  const std::vector<TvWorld> home = tvHomeWorlds();
  // The 35 journey worlds less the two hidden ones. Both of those belong to Volume 1, which leaves
  // 22 of its worlds ahead of the 11 of Volume 2.
  ASSERT_EQ(home.size(), 33u);
  for (size_t i = 0; i < home.size(); ++i) {
    EXPECT_EQ(home[i].volume, i < 22 ? 1 : 2) << home[i].id;
    EXPECT_NE(home[i].id, "neon-pulse");
    EXPECT_NE(home[i].id, "bass-citadel");
    EXPECT_EQ(home[i].isNew, home[i].id == "inner-voyage" || home[i].id == "cosmic-eye")
        << home[i].id;
  }
  EXPECT_EQ(home.front(), (TvWorld{"night-drive-3d", "Night Drive 3D", 1, false}));
  EXPECT_EQ(home.back().id, "source-subway");

  const std::vector<World> pool = tvJourneyPool();
  EXPECT_EQ(pool.size(), 33u);
  EXPECT_EQ(ids(tvJourneyPool(true)),
            (std::vector<std::string>{"snow-pass", "star-voyage", "dune-sea", "canyon-drive",
                                      "gem-cave", "cosmic-eye"}));
}

TEST_F(CatalogueTest, LowMemoryPoolNeverStrandsTheJourney) {
  const struct {
    const char* name;
    std::vector<std::string> keep;  // low-memory worlds left in the table
    // 0 stands for the whole TV pool, whose size is measured in the loop.
    size_t expected;
  } cases[] = {
      {"two left: the whole TV pool", {"star-voyage", "cosmic-eye"}, 0},
      {"three left: those three", {"star-voyage", "cosmic-eye", "gem-cave"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = makeBuiltinEngine();
    // Removes the low-memory worlds that the row does not keep and leaves every other world in
    // place.
    std::erase_if(ns->worlds, [&](const World& w) {
      const bool lowMem = std::find(LOW_MEM_WORLD_IDS.begin(), LOW_MEM_WORLD_IDS.end(), w.id) !=
                          LOW_MEM_WORLD_IDS.end();
      return lowMem && std::find(c.keep.begin(), c.keep.end(), w.id) == c.keep.end();
    });
    setEngine(ns);
    // Measured after the engine is swapped, because the removals shrink the full pool too.
    const size_t whole = tvJourneyPool().size();
    EXPECT_EQ(tvJourneyPool(true).size(), c.expected ? c.expected : whole);
  }
}

TEST_F(CatalogueTest, ListsAreRecomputedFromTheLiveTable) {
  EXPECT_EQ(artWorlds()[0].name, "Night Drive 3D");
  World renamed = *findWorld("night-drive-3d");
  renamed.name = "Night Drive 3D (new)";
  // Registering an id that is already there replaces its row, and the world keeps its place at the
  // head of the list.
  registerWorld(renamed);
  EXPECT_EQ(artWorlds()[0].name, "Night Drive 3D (new)");
  EXPECT_EQ(journeyPool()[0].name, "Night Drive 3D (new)");

  auto ns = makeBuiltinEngine();
  std::erase_if(ns->worlds, [](const World& w) { return w.id == "starfarer" || w.id == "abyss"; });
  setEngine(ns);
  // starfarer belongs to Volume 2 and abyss to Volume 1, so this list loses one world (11 - 1)
  // while the journey and TV lists below lose two.
  EXPECT_EQ(volume2Worlds().size(), 10u);
  EXPECT_EQ(journeyPool().size(), 33u);
  EXPECT_EQ(tvHomeWorlds().size(), 31u);
}

TEST_F(CatalogueTest, PackageWorldsJoinTheirVolumeOnceAndCountAsNewOnTheTv) {
  // One package shadows a built-in Volume 1 world, one adds to Volume 1, one to Volume 2.
  installPackages({{"neon-pulse", 1}, {"aurora-ribbons", 1}, {"glass-sea", 2}});
  World shadow = *findWorld("neon-pulse");
  shadow.name = "Neon Pulse (package)";
  registerWorld(shadow);

  const auto art = artWorlds();
  std::vector<std::string> expected = ids(ART_WORLD_IDS);
  expected.push_back("aurora-ribbons");
  EXPECT_EQ(ids(art), expected);  // the shadowing package keeps the built-in position
  EXPECT_EQ(art[21].name, "Neon Pulse (package)");
  EXPECT_EQ(ids(volume2Worlds()).back(), "glass-sea");
  // 35 + 2: the package that shadows neon-pulse replaces a world and adds none.
  EXPECT_EQ(journeyPool().size(), 37u);
  const auto experiments = ids(experimentWorlds());
  EXPECT_EQ(experiments.size(), 15u);
  EXPECT_EQ(std::count(experiments.begin(), experiments.end(), "aurora-ribbons"), 0);

  const auto home = tvHomeWorlds();
  // 33 + 2: neon-pulse stays hidden on the TV even when a package supplies it.
  ASSERT_EQ(home.size(), 35u);
  // Index 22 comes right after the 22 built-in Volume 1 worlds, so a package joins the end of its
  // own volume and not the end of the whole list.
  EXPECT_EQ(home[22], (TvWorld{"aurora-ribbons", "Package aurora-ribbons", 1, true}));
  EXPECT_EQ(home.back(), (TvWorld{"glass-sea", "Package glass-sea", 2, true}));
}

TEST_F(CatalogueTest, DuplicateIdsAreListedOnceFirstOccurrenceWinning) {
  auto ns = makeBuiltinEngine();
  // Taken as a copy, because push_back may move the table's storage and leave a reference
  // dangling.
  World twin = *std::find_if(ns->worlds.begin(), ns->worlds.end(),
                             [](const World& w) { return w.id == "abyss"; });
  twin.name = "Abyss (second row)";
  ns->worlds.push_back(twin);
  World expTwin = ns->worlds[1];  // aurora-drift, an experiment
  expTwin.name = "Aurora Drift (second row)";
  ns->worlds.push_back(expTwin);
  setEngine(ns);
  // A lookup that reports a world twice must not list it twice either.
  setOtaWorldsForVolume([](int v) {
    return v == 1 ? std::vector<World>{*findWorld("abyss"), *findWorld("abyss")}
                  : std::vector<World>{};
  });

  const auto art = artWorlds();
  // Still the built-in 24: abyss is already in Volume 1, so neither its second row nor the two
  // lookup results add an entry.
  EXPECT_EQ(art.size(), 24u);
  EXPECT_EQ(art[13].name, "Abyss");
  const auto experiments = experimentWorlds();
  EXPECT_EQ(experiments.size(), 15u);
  EXPECT_EQ(experiments[0].name, "Aurora Drift");
  EXPECT_EQ(journeyPool().size(), 35u);
}

}  // namespace
}  // namespace velqa::visual

// The world SDK: defineWorld fills in the contract and the 3D id, and a package's switches are
// its own, apart from the framework's.
#include "worlds/kit/sdk.h"

#include <gtest/gtest.h>

namespace velqa::worlds::sdk {
namespace {

// Each row leaves some fields unset and names what defineWorld must put there. An unset 3D id
// becomes the world's id in three mode but stays empty in shader mode, and an unset contract
// becomes 1 while a given 2 is kept.
TEST(WorldSdk, DefineWorldFillsTheContractAndTheThreeId) {
  const struct {
    const char* mode;
    std::optional<std::string> threeId;
    std::optional<int> contract;
    std::optional<std::string> expectedThreeId;
    int expectedContract;
  } cases[] = {
      {"three", std::nullopt, std::nullopt, "glass-sea", 1},
      {"three", "glass", std::nullopt, "glass", 1},
      {"shader", std::nullopt, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    WorldDefinition def;
    def.meta.world.id = "glass-sea";
    def.meta.world.mode = c.mode;
    def.meta.world.threeId = c.threeId;
    def.contract = c.contract;
    def.create = [] { return std::unique_ptr<visual::VisualMode>(); };
    const WorldPackage p = defineWorld(def);
    EXPECT_EQ(p.meta.world.threeId, c.expectedThreeId) << c.mode;
    EXPECT_EQ(p.contract, c.expectedContract) << c.mode;
    EXPECT_TRUE(static_cast<bool>(p.create));
  }
  EXPECT_EQ(WORLD_PROTOCOL, 1);
}

TEST(WorldSdk, APackagesSwitchesAreItsOwn) {
  // Inside this namespace a bare call reaches the sdk's own function, which hides the framework's,
  // so the outer one needs the worlds:: prefix. With 0.5 in one and 1 in the other, scaling 40
  // gives 20 and 40.
  worlds::setWorldDetail(1);
  setWorldDetail(0.5);
  EXPECT_EQ(worldDetail(), 0.5);
  EXPECT_EQ(worlds::worldDetail(), 1);
  EXPECT_EQ(scaleCount(40), 20);
  EXPECT_EQ(worlds::scaleCount(40), 40);
  // Detail has a floor: 0.01 is raised to 0.2.
  setWorldDetail(0.01);
  EXPECT_EQ(worldDetail(), 0.2);
  setTilePreview(true);
  EXPECT_FALSE(worlds::tilePreview());
  setLowEnd(true);
  EXPECT_FALSE(worlds::lowEnd());
  setAssetBase("https://cdn.example.test/assets//");
  EXPECT_EQ(assetUrl("/models/fish.glb"), "https://cdn.example.test/assets/models/fish.glb");
  EXPECT_EQ(worlds::assetUrl("/models/fish.glb"), "/models/fish.glb");
  // The switches outlive the test, so they are put back for whatever runs next in the same
  // process.
  setWorldDetail(1);
  setTilePreview(false);
  setLowEnd(false);
  setAssetBase("");
}

}  // namespace
}  // namespace velqa::worlds::sdk

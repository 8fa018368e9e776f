// A world package for the client's tests: a GL-free mode whose id names the package, built in
// variants through compile definitions (world id, mode, requirements or contract).
#include <memory>

#include "worlds/kit/package.h"

namespace {

class StubMode : public velqa::visual::VisualMode {
 public:
  std::string id() const override { return "stub:" STUB_WORLD_ID; }
  void attach(velqa::visual::Canvas&) override {}
  void update(const velqa::visual::ModeInput&) override {}
  void render() override {}
  void dispose() override {}
};

velqa::worlds::sdk::WorldDefinition stub() {
  velqa::worlds::sdk::WorldDefinition def;
  def.meta.world.id = STUB_WORLD_ID;
  def.meta.world.name = "Stub " STUB_WORLD_ID;
  def.meta.world.archetype = "acoustic";
  def.meta.world.mode = "three";
  def.meta.volume = STUB_VOLUME;
#ifdef STUB_REQUIRES
  def.requirements = std::map<std::string, std::string>{{"worldProtocol", STUB_REQUIRES}};
#endif
#ifdef STUB_CONTRACT
  def.contract = STUB_CONTRACT;
#endif
  def.create = [] { return std::make_unique<StubMode>(); };
  return def;
}

}  // namespace

VELQA_WORLD_PACKAGE(stub())

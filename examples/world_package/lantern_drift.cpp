// Lantern Drift: a sample world package. Paper lanterns rise over a dark lake; each voice
// lights its own lantern, the kick swells the glow of all of them, and section changes send
// the whole flock upward faster.
//
// Built the way an outside author builds a package: against the world SDK's headers only, into
// a shared library that exports its package object through VELQA_WORLD_PACKAGE.
#include <cmath>
#include <memory>
#include <vector>

#include "gfx/geometry.h"
#include "worlds/kit/package.h"

namespace {

using namespace velqa;
namespace sdk = velqa::worlds::sdk;

constexpr int LANTERNS = 12;

class LanternDrift : public worlds::ThreeWorldMode {
 protected:
  void build() override {
    scene->background = gfx::Color::hex(0x0A1024);
    scene->add(gfx::makeAmbient(gfx::Color::hex(0x5060A0), 0.6f));
    auto lake = gfx::makeMesh(gfx::geometry::plane(200, 200),
                              gfx::Material::standard(gfx::Color::hex(0x14203A), 0.3f));
    lake->rotation = gfx::Euler{-gfx::PI / 2, 0, 0};
    scene->add(lake);
    for (int i = 0; i < LANTERNS; ++i) {
      auto glow = gfx::Material::standard(gfx::Color::hex(0xFFB060));
      glow->emissive = gfx::Color::hex(0xFF9040);
      glow->emissiveIntensity = 1.5f;
      auto lantern = gfx::makeMesh(gfx::geometry::sphere(0.6f, 12, 8), glow);
      lantern->position = {static_cast<float>((i % 4) * 3 - 4.5), static_cast<float>(1 + i * 0.7),
                           static_cast<float>(-8 - (i / 4) * 4)};
      scene->add(lantern);
      lanterns_.push_back({lantern, glow});
    }
    camera->position = {0, 3, 6};
  }

  void tick(const worlds::WorldContext& ctx) override {
    rise_ += ctx.dt * (0.4 + 0.8 * ctx.intensity() + (ctx.section.change ? 2.0 : 0.0));
    for (int i = 0; i < LANTERNS; ++i) {
      auto& l = lanterns_[i];
      l.mesh->position.y = static_cast<float>(std::fmod(1 + i * 0.7 + rise_, 9.0));
      l.glow->emissiveIntensity =
          static_cast<float>(0.8 + 2.5 * ctx.amp(i % 8) + 1.5 * ctx.env.pulse);
    }
  }

 private:
  struct Lantern {
    std::shared_ptr<gfx::Mesh> mesh;
    std::shared_ptr<gfx::Material> glow;
  };
  std::vector<Lantern> lanterns_;
  double rise_ = 0;
};

sdk::WorldDefinition lanternDrift() {
  sdk::WorldDefinition def;
  def.meta.world.id = "lantern-drift";
  def.meta.world.name = "Lantern Drift";
  def.meta.world.archetype = "acoustic";
  def.meta.world.mode = "three";
  def.meta.volume = 1;
  def.requirements = std::map<std::string, std::string>{{"worldProtocol", "^1.0.0"}};
  def.create = [] { return std::make_unique<LanternDrift>(); };
  return def;
}

}  // namespace

VELQA_WORLD_PACKAGE(lanternDrift())

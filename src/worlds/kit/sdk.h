// The world SDK: the one header that built-in worlds and world packages are written against.
// It brings the 3D world base and its per-frame context, the framework helpers (asset
// addresses, models, palette colours, voice placement, geometry jitter, shadows, the detail
// budget), the kit pieces (with the quad and text batches), the journey rig, the effect
// pools, the shared textures and the source reactor, and adds what a package needs to
// describe itself: defineWorld() and the protocol number.
//
// A package keeps its own copies of the process-wide switches (world detail, tile preview,
// low end, asset base) under sdk::; the host sets only the framework's own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/visual/visual_mode.h"
#include "engine/visual/world.h"
#include "worlds/journey_rig.h"
#include "worlds/kit/batches.h"
#include "worlds/kit/city.h"
#include "worlds/kit/context.h"
#include "worlds/kit/glyphs.h"
#include "worlds/kit/journey.h"
#include "worlds/kit/pieces.h"
#include "worlds/kit/rig_world.h"
#include "worlds/kit/roadside.h"
#include "worlds/kit/scenery.h"
#include "worlds/kit/street.h"
#include "worlds/pools.h"
#include "worlds/source_reactor.h"
#include "worlds/textures.h"
#include "worlds/three_world.h"

namespace velqa::worlds::sdk {

inline constexpr int WORLD_PROTOCOL = 1;

struct PackageMeta {
  visual::World world;        // id required; a "three" world's threeId defaults to its id
  std::optional<int> volume;  // the catalogue volume it joins (1 when absent)
};

// What a package author writes.
struct WorldDefinition {
  std::function<std::unique_ptr<visual::VisualMode>()> create;
  PackageMeta meta;
  // Engine contracts the package needs, name -> version range ("^1.0.0").
  std::optional<std::map<std::string, std::string>> requirements;
  // The older form of the same check: the protocol number the package was written for.
  std::optional<int> contract;
};

// The package object: the definition with its contract filled in.
struct WorldPackage {
  int contract = WORLD_PROTOCOL;
  std::function<std::unique_ptr<visual::VisualMode>()> create;
  PackageMeta meta;
  std::optional<std::map<std::string, std::string>> requirements;
};

// contract 1 (or the definition's own) plus every member of `def`; a "three" world without a
// threeId gets its id.
WorldPackage defineWorld(WorldDefinition def);

// ---- The package's own switches ----
void setWorldDetail(double scale);  // clamped to [0.2, 1]
double worldDetail();
int scaleCount(int n);
void setTilePreview(bool on);
bool tilePreview();
void setLowEnd(bool on);
bool lowEnd();
// Starts from VELQA_ASSET_BASE when that is set.
void setAssetBase(const std::string& url);
std::string getAssetBase();
std::string assetUrl(const std::string& path);

// ---- The framework helpers, the same functions the built-in worlds use ----
using worlds::enableShadow;
using worlds::jitterGeometry;
using worlds::loadModel;
using worlds::palColor;
using worlds::sourceSlot;
using worlds::spreadPan;

}  // namespace velqa::worlds::sdk

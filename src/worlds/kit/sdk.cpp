#include "worlds/kit/sdk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velqa::worlds::sdk {

namespace {

// The package's own copies of the process-wide switches.
struct Switches {
  double detail = 1;
  bool tilePreview = false;
  bool lowEnd = false;
  std::string assetBase;
  bool assetBaseRead = false;
};

Switches& switches() {
  static Switches s;
  return s;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

WorldPackage defineWorld(WorldDefinition def) {
  WorldPackage p;
  p.contract = def.contract.value_or(WORLD_PROTOCOL);
  p.create = std::move(def.create);
  p.meta = std::move(def.meta);
  p.requirements = std::move(def.requirements);
  if (p.meta.world.mode == "three" && !p.meta.world.threeId) p.meta.world.threeId = p.meta.world.id;
  return p;
}

void setWorldDetail(double scale) { switches().detail = std::isnan(scale) ? 1.0 : std::clamp(scale, 0.2, 1.0); }
double worldDetail() { return switches().detail; }
int scaleCount(int n) { return scaleCountAt(n, worldDetail()); }
void setTilePreview(bool on) { switches().tilePreview = on; }
bool tilePreview() { return switches().tilePreview; }
void setLowEnd(bool on) { switches().lowEnd = on; }
bool lowEnd() { return switches().lowEnd; }

void setAssetBase(const std::string& url) {
  switches().assetBase = stripTrailingSlashes(url);
  switches().assetBaseRead = true;
}

std::string getAssetBase() {
  Switches& s = switches();
  if (!s.assetBaseRead) {
    s.assetBaseRead = true;
    if (const char* env = std::getenv("VELQA_ASSET_BASE")) s.assetBase = stripTrailingSlashes(env);
  }
  return s.assetBase;
}

std::string assetUrl(const std::string& path) { return assetUrlFrom(getAssetBase(), path); }

}  // namespace velqa::worlds::sdk

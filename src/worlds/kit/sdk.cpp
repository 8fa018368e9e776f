/*
 * Turns an author's definition into a package object and keeps one set of switches that the
 * setters and getters here share. A new detail scale or asset base takes effect at the next
 * scaleCount() or assetUrl() call, since both read the switch when called.
 */
#include "worlds/kit/sdk.h"

namespace velqa::worlds::sdk {

namespace {

// The package's own copies of the process-wide switches.
WorldSwitches& switches() {
  static WorldSwitches s;
  return s;
}

}  // namespace

WorldPackage defineWorld(WorldDefinition def) {
  WorldPackage p;
  p.contract = def.contract.value_or(WORLD_PROTOCOL);
  p.create = std::move(def.create);
  p.meta = std::move(def.meta);
  p.requirements = std::move(def.requirements);
  // Tests p rather than def, whose meta has been moved from by now; a threeId the author gave is
  // kept.
  if (p.meta.world.mode == "three" && !p.meta.world.threeId) p.meta.world.threeId = p.meta.world.id;
  return p;
}

void setWorldDetail(double scale) {
  switches().setDetail(scale);
}
double worldDetail() {
  return switches().detail();
}
int scaleCount(int n) {
  return scaleCountAt(n, worldDetail());
}
void setTilePreview(bool on) {
  switches().setTilePreview(on);
}
bool tilePreview() {
  return switches().tilePreview();
}
void setLowEnd(bool on) {
  switches().setLowEnd(on);
}
bool lowEnd() {
  return switches().lowEnd();
}
void setAssetBase(const std::string& url) {
  switches().setAssetBase(url);
}
std::string getAssetBase() {
  return switches().assetBase();
}
std::string assetUrl(const std::string& path) {
  return assetUrlFrom(getAssetBase(), path);
}

}  // namespace velqa::worlds::sdk

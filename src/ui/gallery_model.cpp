/*
 * Decides, without drawing, which worlds a lane holds and which of its tiles should be live. The
 * spotlight runs on a countdown: when it expires, the live tiles are released and the next column
 * is proposed. The caller starts those renderers and reports back for each tile, and only that
 * report changes its live or failed flag to true.
 */
#include "ui/gallery_model.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"

namespace velqa::ui {

std::vector<visual::World> galleryWorlds(GalleryFilter filter) {
  switch (filter) {
    case GalleryFilter::V1:
      return visual::artWorlds();
    case GalleryFilter::V2:
      return visual::volume2Worlds();
    case GalleryFilter::Exp:
      return visual::experimentWorlds();
  }
  return {};
}

const char* laneLabel(GalleryFilter filter) {
  switch (filter) {
    case GalleryFilter::V1:
      return "Volume 1";
    case GalleryFilter::V2:
      return "Volume 2";
    case GalleryFilter::Exp:
      return "Experiments";
  }
  return "";
}

std::string tileCaption(const visual::World& world) {
  return Engine().modeKey(world) + " · " + world.archetype;
}

void Spotlight::reset(std::vector<SpotTile> tiles) {
  tiles_ = std::move(tiles);
  firstLap_ = true;
  active_ = -1;
  timer_ = 0;
}

std::vector<std::vector<size_t>> Spotlight::columns() const {
  std::map<long, std::vector<size_t>> byLeft;
  // The map keeps its keys sorted, which gives the columns from left to right, and indices rise
  // within each column. Edges of 99.8 and 100.3 both round to 100 and share a column.
  for (size_t i = 0; i < tiles_.size(); ++i) byLeft[std::lround(tiles_[i].left)].push_back(i);
  std::vector<std::vector<size_t>> out;
  for (auto& [left, idx] : byLeft) out.push_back(std::move(idx));
  return out;
}

std::vector<size_t> Spotlight::retireAll() {
  std::vector<size_t> out;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    if (tiles_[i].live) out.push_back(i);
    tiles_[i].live = false;
  }
  return out;
}

std::optional<Spotlight::Move> Spotlight::advance(double dt) {
  timer_ -= dt;
  if (timer_ > 0) return std::nullopt;
  const auto cols = columns();
  Move move;
  move.retire = retireAll();
  // The countdown starts afresh, so any overshoot is dropped and a late frame moves on by one
  // column only.
  timer_ = firstLap_ ? FIRST_PASS_SEC : COL_SEC;
  if (cols.empty()) return move;
  ++active_;
  // With six columns, the step from 5 to 6 wraps to 0 and ends the first lap. That column already
  // gets the full 4.2 s instead of the 1.1 s chosen above.
  if (active_ >= static_cast<int>(cols.size())) {
    active_ = 0;
    firstLap_ = false;
    timer_ = COL_SEC;
  }
  for (size_t i : cols[static_cast<size_t>(active_)]) {
    // The cap counts proposed tiles, so a skipped one leaves its place to a tile further down the
    // column.
    if (move.goLive.size() >= MAX_LIVE) break;
    if (tiles_[i].failed || !tiles_[i].hasCanvas) continue;
    move.goLive.push_back(i);
  }
  return move;
}

void Spotlight::setLive(size_t i) {
  if (i >= tiles_.size()) return;
  tiles_[i].live = true;
  tiles_[i].everLive = true;
}

void Spotlight::setFailed(size_t i) {
  if (i >= tiles_.size()) return;
  tiles_[i].failed = true;
  tiles_[i].live = false;
}

}  // namespace velqa::ui

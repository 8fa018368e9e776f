/*
 * Holds the focus, filter and selection of the home grid and changes them in answer to remote
 * keys, phone picks and timers. Tile 0 is the Director and tile i + 1 is entry i of visible(), so
 * the filter decides what a grid index means. key() opens the grid, moves the focus between rail
 * and tiles, and closes it on a choice. tick() closes it once a deadline has passed.
 */
#include "tv/home_grid.h"

#include <algorithm>
#include <cmath>

#include "tv/render_policy.h"

namespace velqa::tv {

int railWidth(double viewportWidth) {
  // About a quarter of the viewport, held between 230 and 380: a width of 1280 gives 332.8,
  // rounded to 333.
  return static_cast<int>(std::lround(std::min(380.0, std::max(230.0, 0.26 * viewportWidth))));
}

int gridColumns(double viewportWidth) {
  // A width of 1920 has a rail of 380, leaving 1480 / 300 = 4.93, so 4 columns. The result stays
  // between 3 and 6.
  const double fit = std::floor((viewportWidth - railWidth(viewportWidth) - 60) / 300);
  return static_cast<int>(std::max(3.0, std::min(6.0, fit)));
}

HomeGrid::HomeGrid(std::vector<visual::TvWorld> worlds, bool openAtStart,
                   const std::string& sceneId, bool directed)
    : worlds_(std::move(worlds)), open_(openAtStart), directed_(directed) {
  sceneId_ = !sceneId.empty() ? sceneId : worlds_.empty() ? "starfarer" : worlds_.front().id;
}

std::vector<visual::TvWorld> HomeGrid::visible() const {
  std::vector<visual::TvWorld> out;
  for (const auto& w : worlds_) {
    // The filter's numeric value is compared with the world's volume number, so the two must stay
    // aligned.
    if (filter_ == GridFilter::All || static_cast<int>(filter_) == w.volume) out.push_back(w);
  }
  return out;
}

std::optional<size_t> HomeGrid::pinnedPosition() const {
  const auto list = visible();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].id == sceneId_) return i;
  return std::nullopt;
}

void HomeGrid::pinWorld(const visual::TvWorld& w) {
  directed_ = false;
  sceneId_ = w.id;
  label_ = w.name;
}

void HomeGrid::openGrid() {
  open_ = true;
  zone_ = Zone::Grid;
  // The cast works because FILTERS lists its entries in the order of the enum's values.
  railRow_ = static_cast<int>(filter_);
  if (directed_) {
    gridIndex_ = 0;
  } else {
    const auto pos = pinnedPosition();
    // Focus goes to the pinned world's tile. If the filter hides that world, it goes to the first
    // world tile, or to the Director when no world is visible.
    gridIndex_ = pos ? *pos + 1 : std::min<size_t>(1, lastTile());
  }
}

bool HomeGrid::key(RemoteKey key, double nowMs) {
  idleCloseAt_ = nowMs + GRID_IDLE_CLOSE_MS;
  if (!open_) {
    if (key == RemoteKey::Ok || key == RemoteKey::Up || key == RemoteKey::Back) {
      openGrid();
      return true;
    }
    if (key == RemoteKey::Left || key == RemoteKey::Right) {
      const auto list = visible();
      if (list.empty()) return true;
      const auto pos = pinnedPosition();
      const size_t from = pos ? *pos : 0;
      const size_t n = list.size();
      // Steps wrap around. Adding n before subtracting keeps the unsigned value from going below
      // zero: with 5 worlds, Left from 0 gives 4.
      const size_t to = key == RemoteKey::Right ? (from + 1) % n : (from + n - 1) % n;
      pinWorld(list[to]);
      return true;
    }
    return true;  // Down with the grid closed: handled, nothing to do
  }
  if (key == RemoteKey::Back) {
    open_ = false;
    return true;
  }
  const size_t last = lastTile();
  if (zone_ == Zone::Rail) {
    const int rows = static_cast<int>(std::size(FILTERS));
    if (key == RemoteKey::Up) railRow_ = std::max(0, railRow_ - 1);
    if (key == RemoteKey::Down) railRow_ = std::min(rows - 1, railRow_ + 1);
    if (key == RemoteKey::Right || key == RemoteKey::Ok) {
      // The filter changes only on leaving the rail. The new list may be shorter, so the focus is
      // clamped to its last tile.
      filter_ = FILTERS[railRow_].filter;
      zone_ = Zone::Grid;
      gridIndex_ = std::min(gridIndex_, lastTile());
    }
    return true;
  }
  const auto cols = static_cast<size_t>(columns_);
  switch (key) {
    case RemoteKey::Left:
      if (gridIndex_ % cols == 0) {
        zone_ = Zone::Rail;
        railRow_ = static_cast<int>(filter_);
      } else {
        --gridIndex_;
      }
      break;
    case RemoteKey::Right:
      if (gridIndex_ % cols != cols - 1 && gridIndex_ < last) ++gridIndex_;
      break;
    case RemoteKey::Up:
      // Up from the top row goes to the Director, whatever the column.
      gridIndex_ = gridIndex_ >= cols ? gridIndex_ - cols : 0;
      break;
    case RemoteKey::Down:
      // A short last row catches the focus on its final tile: with 4 columns and last = 9, Down
      // from 7 gives 9, not 11.
      gridIndex_ = std::min(gridIndex_ + cols, last);
      break;
    case RemoteKey::Ok:
      if (gridIndex_ == 0) {
        directed_ = true;
      } else {
        const auto list = visible();
        if (gridIndex_ - 1 < list.size()) pinWorld(list[gridIndex_ - 1]);
      }
      open_ = false;
      break;
    case RemoteKey::Back:
      break;
  }
  return true;
}

void HomeGrid::tick(double nowMs) {
  if (!open_) return;
  if ((idleCloseAt_ && nowMs >= *idleCloseAt_) || (connectCloseAt_ && nowMs >= *connectCloseAt_)) {
    open_ = false;
    idleCloseAt_.reset();
    connectCloseAt_.reset();
  }
}

void HomeGrid::senderConnected(double nowMs) {
  if (open_) connectCloseAt_ = nowMs + GRID_CONNECT_CLOSE_MS;
}

void HomeGrid::pick(const std::string& id) {
  open_ = false;
  if (id.empty()) {
    directed_ = true;
    return;
  }
  // The search covers hidden worlds too. An unknown id closes the grid but leaves the selection
  // alone.
  for (const auto& w : worlds_) {
    if (w.id == id) {
      pinWorld(w);
      return;
    }
  }
}

}  // namespace velqa::tv

// The TV's home grid as the remote drives it: a left rail with the volume filters and a grid
// whose first tile is the Director and the rest one tile per visible world. Arrow keys, OK
// and BACK move the focus, pick the journey or pin a world; with the grid closed, Left and
// Right step through the worlds. Handled keys restart an idle timer that closes the grid;
// a sender connecting while the grid is open closes it after a while so the art shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/visual/catalogue.h"

namespace velqa::tv {

enum class RemoteKey { Left, Right, Up, Down, Ok, Back };
enum class GridFilter { All = 0, Volume1 = 1, Volume2 = 2 };

struct FilterEntry {
  GridFilter filter;
  const char* label;
};
inline constexpr FilterEntry FILTERS[] = {{GridFilter::All, "All Worlds"},
                                          {GridFilter::Volume1, "Volume 1"},
                                          {GridFilter::Volume2, "Volume 2"}};

// The rail's width and the grid's column count for a viewport width.
int railWidth(double viewportWidth);
int gridColumns(double viewportWidth);

class HomeGrid {
 public:
  enum class Zone { Rail, Grid };

  // `sceneId`: the world pinned at start (the first grid world when empty).
  HomeGrid(std::vector<visual::TvWorld> worlds, bool openAtStart, const std::string& sceneId,
           bool directed);

  // Answers whether the key was handled.
  bool key(RemoteKey key, double nowMs);
  // Closes the grid when its idle or connection timer ran out.
  void tick(double nowMs);
  // A sender connected (the transition only).
  void senderConnected(double nowMs);
  void setViewportWidth(double width) { columns_ = gridColumns(width); }
  // Picks as a phone shell's own picker does: a world id pins it, empty selects the director.
  void pick(const std::string& id);

  bool open() const { return open_; }
  Zone zone() const { return zone_; }
  int railRow() const { return railRow_; }
  size_t gridIndex() const { return gridIndex_; }
  GridFilter filter() const { return filter_; }
  bool directed() const { return directed_; }
  const std::string& sceneId() const { return sceneId_; }
  int columns() const { return columns_; }
  // The worlds the filter shows, in grid order (tile i + 1 is entry i).
  std::vector<visual::TvWorld> visible() const;
  // The label set when a world tile was picked.
  const std::string& worldLabel() const { return label_; }

 private:
  void openGrid();
  size_t lastTile() const { return visible().size(); }
  std::optional<size_t> pinnedPosition() const;
  void pinWorld(const visual::TvWorld& w);

  std::vector<visual::TvWorld> worlds_;
  bool open_;
  Zone zone_ = Zone::Grid;
  int railRow_ = 0;
  size_t gridIndex_ = 0;
  GridFilter filter_ = GridFilter::All;
  bool directed_;
  std::string sceneId_;
  std::string label_;
  int columns_ = 4;
  std::optional<double> idleCloseAt_, connectCloseAt_;
};

}  // namespace velqa::tv

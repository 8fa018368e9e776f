// The gallery's rules without pixels: the lanes and their worlds, and the spotlight that
// decides which tiles hold a live renderer. Only one column of tiles animates at a time (at
// most MAX_LIVE tiles): live renderers share the one GL context, and every other tile shows
// the last frame its world drew.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/visual/world.h"

namespace velqa::ui {

inline constexpr int TILE_W = 480;
inline constexpr int TILE_H = 270;
inline constexpr size_t MAX_LIVE = 10;
inline constexpr double COL_SEC = 4.2;
inline constexpr double FIRST_PASS_SEC = 1.1;
inline constexpr int GALLERY_COLUMNS = 6;

enum class GalleryFilter { V1, V2, Exp };
// "v1": Volume 1; "v2": Volume 2; "exp": the worlds in no volume.
std::vector<visual::World> galleryWorlds(GalleryFilter filter);
const char* laneLabel(GalleryFilter filter);  // "Volume 1", "Volume 2", "Experiments"

// "<mode key> · <archetype>", the caption's second line.
std::string tileCaption(const visual::World& world);

struct SpotTile {
  float left = 0;  // the left edge of the tile's picture on screen
  bool hasCanvas = true;
  bool failed = false;  // never retried
  bool live = false;
  bool everLive = false;
};

class Spotlight {
 public:
  struct Move {
    std::vector<size_t> retire;  // every live tile
    std::vector<size_t> goLive;  // the next column's first tiles
  };

  // A new set of tiles (a new lane): the first lap starts, and the timer starts expired so the
  // first column goes live at once.
  void reset(std::vector<SpotTile> tiles);
  // Advances the timer by dt; when it runs out, the spotlight moves on to the next column and
  // the move says which renderers to retire and which to start. Going live is confirmed with
  // `setLive` or refused with `setFailed`.
  std::optional<Move> advance(double dt);
  // Retires every tile, as when a world is focused or the gallery closes.
  std::vector<size_t> retireAll();

  void setLive(size_t i);
  void setFailed(size_t i);
  const std::vector<SpotTile>& tiles() const { return tiles_; }
  // Tile indices grouped by their rounded left edge, columns ordered left to right.
  std::vector<std::vector<size_t>> columns() const;
  bool firstLap() const { return firstLap_; }
  int activeColumn() const { return active_; }

 private:
  std::vector<SpotTile> tiles_;
  bool firstLap_ = true;
  int active_ = -1;
  double timer_ = 0;  // seconds left on the current column
};

}  // namespace velqa::ui

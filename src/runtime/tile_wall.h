// The gallery's tiles on the GPU: one 480x270 canvas per tile, which keeps the last frame its
// world drew (the tile's poster), and a live renderer for the few tiles the spotlight has on
// stage. All renderers share the program's one GL context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/analysis/frame.h"
#include "engine/visual/visual_mode.h"
#include "engine/visual/world.h"

namespace velqa::runtime {

class TileWall {
 public:
  TileWall(std::vector<visual::World> worlds, int width, int height, visual::ModeFactory factory);
  ~TileWall();
  TileWall(const TileWall&) = delete;
  TileWall& operator=(const TileWall&) = delete;

  size_t size() const { return tiles_.size(); }
  const visual::World& world(size_t i) const { return tiles_[i].world; }
  // Starts the tile's renderer, with the worlds' tile preview (no environment bake, no
  // shadows) on around its attach. An error text when the world cannot be drawn.
  std::string goLive(size_t i);
  // Disposes the tile's renderer (errors ignored); the canvas keeps its last frame.
  void retire(size_t i);
  void retireAll();
  bool live(size_t i) const { return tiles_[i].mode != nullptr; }
  size_t liveCount() const;
  // Updates and renders every live tile with the frame and the world's own render parameters.
  void renderLive(const analysis::MusicalFrame& frame, double intensity, double density,
                  double richness, double dt, double timeSec);
  // The canvas texture (GL name) of the tile: its poster.
  unsigned texture(size_t i) const;

 private:
  struct Tile {
    visual::World world;
    std::unique_ptr<visual::Canvas> canvas;
    std::unique_ptr<visual::VisualMode> mode;
  };
  std::vector<Tile> tiles_;
  int width_, height_;
  visual::ModeFactory factory_;
};

}  // namespace velqa::runtime

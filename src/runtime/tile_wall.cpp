/*
 * Keeps a grid of equally sized canvases, one per world, of which only the tiles made live own a
 * renderer. goLive() builds and attaches a renderer, renderLive() draws one refresh of each live
 * tile, and retire() drops the renderer but keeps the canvas, so texture() still has one to
 * return. A renderer that throws a standard exception while drawing costs its own tile only.
 */
#include "runtime/tile_wall.h"

#include <cstdio>

#include "platform/gpu/program.h"
#include "worlds/three_world.h"

namespace velqa::runtime {

TileWall::TileWall(std::vector<visual::World> worlds, int width, int height,
                   visual::ModeFactory factory)
    : width_(width), height_(height), factory_(std::move(factory)) {
  for (auto& w : worlds) {
    Tile t;
    t.world = std::move(w);
    t.canvas = std::make_unique<visual::Canvas>(width_, height_);
    // The grid reads at once: every tile starts on its world's background colour.
    const auto& bg = t.world.palette.bg;
    // Palette channels run to 255 and the clear takes 0..1, so 51 becomes 0.2.
    t.canvas->clear(static_cast<float>(bg.r / 255.0), static_cast<float>(bg.g / 255.0),
                    static_cast<float>(bg.b / 255.0));
    tiles_.push_back(std::move(t));
  }
}

TileWall::~TileWall() {
  retireAll();
}

std::string TileWall::goLive(size_t i) {
  Tile& t = tiles_.at(i);
  // An empty result means the tile is live, whether it was already or has just become so.
  if (t.mode) return {};
  worlds::setTilePreview(true);
  std::string error;
  try {
    auto mode = factory_(t.world);
    if (!mode) throw std::runtime_error("no renderer for this world");
    mode->attach(*t.canvas);
    // Stored only once attach has succeeded, so a failed start leaves the tile without a mode and
    // a later call can try again.
    t.mode = std::move(mode);
  } catch (const std::exception& e) {
    error = e.what();
    // An empty message would read as success to the caller.
    if (error.empty()) error = "unknown error";
  }
  worlds::setTilePreview(false);
  return error;
}

void TileWall::retire(size_t i) {
  Tile& t = tiles_.at(i);
  if (!t.mode) return;
  try {
    t.mode->dispose();
  } catch (...) {
    // A renderer that fails while letting go has nothing more to give.
  }
  t.mode.reset();
}

void TileWall::retireAll() {
  for (size_t i = 0; i < tiles_.size(); ++i) retire(i);
}

size_t TileWall::liveCount() const {
  size_t n = 0;
  for (const Tile& t : tiles_) n += t.mode ? 1 : 0;
  return n;
}

void TileWall::renderLive(const analysis::MusicalFrame& frame, double intensity, double density,
                          double richness, double dt, double timeSec) {
  for (size_t i = 0; i < tiles_.size(); ++i) {
    Tile& t = tiles_[i];
    if (!t.mode) continue;
    const visual::DirectorState state = visual::pinnedState(t.world, intensity, density, richness);
    const visual::ModeInput input{frame, state.render, dt, timeSec, width_, height_, &state};
    try {
      // Reset before each tile, so GL state left by one renderer does not reach the next; the
      // reset after the loop does the same for the caller.
      platform::gpu::resetGlState();
      t.mode->update(input);
      t.mode->render();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[velqa] gallery tile '%s' failed: %s\n", t.world.id.c_str(), e.what());
      // Retiring keeps the tile in the list, so the loop's indices stay valid.
      retire(i);
    }
  }
  platform::gpu::resetGlState();
}

unsigned TileWall::texture(size_t i) const {
  return tiles_.at(i).canvas->texture();
}

}  // namespace velqa::runtime

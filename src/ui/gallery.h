// The world gallery: every world of one lane rendering in a grid of 480x270 tiles, a spotlight
// column live at a time; a click on a tile hands that world to the player. With `--world` the
// gallery opens on that world focused: full screen, through the real visual host and its post
// stage.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/frame_loop.h"
#include "runtime/stage.h"
#include "runtime/tile_wall.h"
#include "ui/gallery_model.h"
#include "ui/shell.h"
#include "ui/source_picker.h"

namespace velqa::ui {

inline constexpr const char* TILE_FAILED_PREFIX = "[velqa] gallery tile '";

class GalleryUi : public View {
 public:
  explicit GalleryUi(Shell& shell);
  ~GalleryUi() override;
  void start() override;
  void frame(double nowSec) override;
  void onKey(const platform::WindowEvent& event) override;
  void onDrop(const std::vector<std::string>& paths) override;
  void stop() override;

 private:
  void setLane(GalleryFilter lane);
  void focus(const std::optional<std::string>& worldId);
  void pick(const std::string& worldId);  // hands the world to the player
  void drawGrid();
  void drawFocusOverlay();
  std::string uiTrace(const std::string& frameLine) const;

  Shell& shell_;
  runtime::FrameLoop loop_;
  GalleryFilter lane_ = GalleryFilter::V1;
  std::vector<visual::World> worlds_;
  Spotlight spotlight_;
  std::unique_ptr<runtime::TileWall> wall_;
  std::optional<std::string> focused_;
  std::unique_ptr<runtime::Stage> stage_;  // the focused world's visual host
  std::unique_ptr<SourcePicker> picker_;
  double lastNow_ = -1;
  double now_ = 0;
  // Where the tiles were drawn this frame (x, y, w, h), for the trace and pointer tests.
  std::vector<std::array<float, 4>> tileRects_;
};

}  // namespace velqa::ui

/*
 * Runs the world gallery as a view of the shell. Each frame steps a pinned music loop and then
 * either presents the focused world through a full stage, or lets the spotlight choose which tiles
 * are live and renders those into textures that the grid shows. The world list, the tile wall and
 * the spotlight's tiles share one index, so they are replaced together when the lane changes. A
 * click on a tile leaves the world's id in the session store and asks the shell for the player.
 */
#include "ui/gallery.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/visual/engine.h"
#include "platform/gpu/program.h"
#include "platform/window/ui_overlay.h"
#include "ui/player_model.h"

namespace velqa::ui {

namespace {

constexpr float GAP = 12;
constexpr float MARGIN = 16;
constexpr float HEADER_H = 44;
constexpr float CAPTION_H = 30;
const float PAGE_BG[3] = {6 / 255.0f, 6 / 255.0f, 10 / 255.0f};

runtime::FrameLoopOptions galleryLoopOptions() {
  runtime::FrameLoopOptions o;
  o.directed = false;
  return o;
}

}  // namespace

GalleryUi::GalleryUi(Shell& shell)
    : shell_(shell), loop_(shell.options.world.value_or(DEFAULT_WORLD), galleryLoopOptions()) {
  // The gallery's analysis runs at the analyser's own default sensitivity, without instrument
  // drive: every tile shows its world's reaction to the mix.
  loop_.setSensitivity(0.5);
  loop_.setInstrumentDrive(false);
}

GalleryUi::~GalleryUi() = default;

void GalleryUi::start() {
  loop_.setAnalyser(&shell_.audio->stereo(), shell_.audio->pendingAudio());
  // The callback holds a plain pointer to the shell's audio session, so the session has to outlive
  // the loop.
  loop_.setMapFeed([audio = shell_.audio.get()] { return audio->mapFeed(); });
  setLane(GalleryFilter::V1);
  if (shell_.overlay) picker_ = std::make_unique<SourcePicker>(*shell_.audio);
  // `--world` opens on that world focused, looked up in the whole library.
  if (shell_.options.world && findWorld(*shell_.options.world)) focus(*shell_.options.world);
}

void GalleryUi::setLane(GalleryFilter lane) {
  // The old wall's renderers are retired before the wall is replaced, while their indices still
  // refer to it.
  if (wall_) wall_->retireAll();
  lane_ = lane;
  worlds_ = galleryWorlds(lane);
  wall_ = std::make_unique<runtime::TileWall>(worlds_, TILE_W, TILE_H, runtime::playerModeFactory);
  // The spotlight's columns are the grid's: the grid is sized from the list.
  std::vector<SpotTile> tiles(worlds_.size());
  for (size_t i = 0; i < tiles.size(); ++i) {
    // The column number stands in for a pixel position, since the spotlight only groups tiles by
    // equal left edges. Tiles 1, 7 and 13 all get 1 and so light up together.
    tiles[i].left = static_cast<float>(i % GALLERY_COLUMNS);
  }
  spotlight_.reset(std::move(tiles));
}

void GalleryUi::focus(const std::optional<std::string>& worldId) {
  if (worldId == focused_) return;
  // The old stage is destroyed before a new one is built, so two never exist side by side. Closing
  // the focus ends below with no stage; the spotlight kept its timer and column, so the grid
  // resumes with the next column once the remaining time has run out.
  stage_.reset();
  focused_ = worldId;
  if (!focused_) return;
  // With a focused world no tile holds a live renderer.
  for (size_t i : spotlight_.retireAll()) wall_->retire(i);
  // The loop is pinned, so this id decides which world its steps describe and the stage shows.
  loop_.setSceneId(*focused_);
  runtime::StageOptions so;
  so.flashGuard = shell_.options.flashGuard;
  so.governor = adaptiveResolution(*shell_.settings);
  so.sensitivity = SENSITIVITY_DEFAULT;
  so.governorOptions =
      runtime::governorForRenderer(platform::gpu::rendererName(), shell_.window->refreshRate());
  stage_ = std::make_unique<runtime::Stage>(0, so);
}

void GalleryUi::pick(const std::string& worldId) {
  // The player opens on this world: the hand-over wins once the world option is spent.
  sessionStore().set(SCENE_KEY, worldId);
  // Nothing is torn down here: this is called from the middle of drawing the grid, which still
  // needs the worlds and the wall until the frame ends.
  shell_.options.world.reset();
  shell_.requested = ViewKind::Player;
}

void GalleryUi::frame(double nowSec) {
  now_ = nowSec;
  // The first frame has no predecessor and is taken as one refresh at 60 Hz.
  const double realDt = lastNow_ < 0 ? 1.0 / 60 : nowSec - lastNow_;
  lastNow_ = nowSec;
  // The spotlight and the tiles get the capped step, while the focused stage is given the real
  // one. A stall of 2 s thus takes only 0.05 s off the current column's time.
  const double dt = std::min(0.05, realDt);
  const runtime::LoopStep step = loop_.step(nowSec);
  int w = 0, h = 0;
  shell_.window->drawableSize(&w, &h);
  // Filled again by the grid. While a world is focused it stays empty, and the trace then lists
  // tiles without a rectangle.
  tileRects_.clear();

  if (focused_ && stage_) {
    stage_->present(step, realDt, w, h);
  } else {
    if (auto move = spotlight_.advance(dt)) {
      // Retiring comes first, so the old column's renderers are given up before new ones start and
      // the number of live ones stays within the cap.
      for (size_t i : move->retire) wall_->retire(i);
      for (size_t i : move->goLive) {
        const std::string err = wall_->goLive(i);
        if (err.empty()) {
          // A tile counts as live only after its renderer has started. An error text marks it
          // failed instead, and the spotlight passes over it on later laps.
          spotlight_.setLive(i);
        } else {
          spotlight_.setFailed(i);
          std::fprintf(stderr, "%s%s' failed: %s\n", TILE_FAILED_PREFIX,
                       Engine().modeKey(worlds_[i]).c_str(), err.c_str());
        }
      }
    }
    const auto& cal = step.frame.cal;
    // Live tiles draw into their own textures, so the window's framebuffer has to be bound again
    // before the overlay puts the grid there.
    wall_->renderLive(step.frame, cal.energy, cal.onsetDensity, Engine().richnessOf(cal), dt,
                      nowSec);
    platform::gpu::bindDefaultFramebuffer(w, h, PAGE_BG);
  }

  if (shell_.overlay) {
    shell_.overlay->beginFrame();
    if (focused_) {
      drawFocusOverlay();
    } else {
      drawGrid();
    }
    shell_.overlay->render();
  }
  // Written after the overlay, so the line carries the rectangles drawn in this very frame.
  if (shell_.trace.isOpen()) {
    shell_.trace.write(uiTrace(runtime::traceLine(shell_.frameIndex, step)));
    shell_.trace.flush();
  }
  // The count belongs to the shell and the player advances the same one, so trace lines keep
  // counting when the view changes.
  ++shell_.frameIndex;
}

void GalleryUi::drawGrid() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  // The window covers the whole display without a background of its own, so the page colour behind
  // it shows through.
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::Begin("gallery", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Header: the wordmark (back to the player), the title, the lane selector, the status.
  ImGui::SetCursorPos(ImVec2(MARGIN, 10));
  ImGui::PushFont(shell_.overlay->mark());
  if (ImGui::Selectable("VELQA® Art", false, 0, ImGui::CalcTextSize("VELQA® Art"))) {
    shell_.requested = ViewKind::Player;
  }
  ImGui::PopFont();
  ImGui::SameLine(0, 18);
  // This font stays pushed through the rest of the header and the whole grid; its pop comes after
  // the child window ends.
  ImGui::PushFont(shell_.overlay->body());
  ImGui::TextDisabled("world gallery");
  ImGui::SameLine(0, 18);
  ImGui::SetNextItemWidth(190);
  // The count in the label comes from building the lane's world list, which happens anew for each
  // label drawn.
  const auto label = [](GalleryFilter f) {
    return std::string(laneLabel(f)) + " (" + std::to_string(galleryWorlds(f).size()) + ")";
  };
  if (ImGui::BeginCombo("##lane", label(lane_).c_str())) {
    for (GalleryFilter f : {GalleryFilter::V1, GalleryFilter::V2, GalleryFilter::Exp}) {
      // The lane changes before the grid below is drawn, so the same frame already walks the new
      // worlds and the new wall. Picking the current lane again does nothing, which spares a
      // restart of its tiles.
      if (ImGui::Selectable(label(f).c_str(), f == lane_) && f != lane_) setLane(f);
    }
    ImGui::EndCombo();
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("filter worlds by volume");
  ImGui::SameLine(0, 18);
  if (picker_) picker_->draw(PickerVariant::Bar, 220);
  ImGui::SameLine(0, 18);
  const std::string& src = shell_.audio->sourceLabel();
  const std::string status =
      (src.empty() ? std::string("synthetic groove") : "♪ " + src) + " · click a tile to focus";
  // Printed without formatting, because a source name may contain a percent sign.
  ImGui::TextUnformatted(status.c_str());

  // The grid: six columns with 12 px gaps, tiles at 16:9 with a two-line caption.
  const float tileW = (display.x - 2 * MARGIN - GAP * (GALLERY_COLUMNS - 1)) / GALLERY_COLUMNS;
  const float tileH = tileW * 9 / 16;
  ImGui::SetCursorPos(ImVec2(0, HEADER_H));
  ImGui::BeginChild("grid", ImVec2(display.x, display.y - HEADER_H), false);
  for (size_t i = 0; i < worlds_.size(); ++i) {
    const int col = static_cast<int>(i % GALLERY_COLUMNS);
    const int row = static_cast<int>(i / GALLERY_COLUMNS);
    // Positions count from the top of the scrolling child, not from the display. With tiles 198
    // wide, tile 7 is column 1, row 1, at x = 16 + 210 = 226 and y = 111.375 + 42 = 153.375.
    const ImVec2 at(MARGIN + col * (tileW + GAP), row * (tileH + CAPTION_H + GAP));
    ImGui::SetCursorPos(at);
    ImGui::PushID(static_cast<int>(i));
    const ImTextureID tex = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(wall_->texture(i)));
    // GL targets are stored bottom row first.
    ImGui::Image(tex, ImVec2(tileW, tileH), ImVec2(0, 1), ImVec2(1, 0));
    const ImVec2 a = ImGui::GetItemRectMin();
    // The rectangle is in screen coordinates, so scrolling is already included. One is added per
    // tile in index order, which is how the trace matches them to worlds.
    tileRects_.push_back({a.x, a.y, tileW, tileH});
    // ImGui answers these queries for the last item submitted, so click and hover are read before
    // the caption adds items of its own.
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    if (ImGui::IsItemHovered()) {
      ImGui::GetWindowDrawList()->AddRect(a, ImVec2(a.x + tileW, a.y + tileH),
                                          IM_COL32(140, 200, 255, 200), 2, 0, 2);
    }
    ImGui::SetCursorPos(ImVec2(at.x, at.y + tileH + 2));
    ImGui::PushFont(shell_.overlay->small());
    ImGui::TextUnformatted(worlds_[i].name.c_str());
    ImGui::SetCursorPos(ImVec2(at.x, at.y + tileH + 15));
    ImGui::TextDisabled("%s", tileCaption(worlds_[i]).c_str());
    ImGui::PopFont();
    ImGui::PopID();
    // Acted on after the tile's font and id are popped, so the ImGui stacks are balanced whatever
    // the click leads to.
    if (clicked) pick(worlds_[i].id);
  }
  ImGui::EndChild();
  ImGui::PopFont();
  ImGui::End();
}

void GalleryUi::drawFocusOverlay() {
  // A click anywhere but on the controls closes the focus.
  const bool clickedBackground = ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                                 !ImGui::IsAnyItemHovered() && !ImGui::GetIO().WantCaptureMouse;
  if (!shell_.options.bare) {
    // Needs a focused world; the frame calls this only while there is one.
    const visual::World* w = findWorld(*focused_);
    ImGui::SetNextWindowPos(ImVec2(MARGIN, MARGIN));
    ImGui::SetNextWindowBgAlpha(0.55f);
    ImGui::Begin("focus", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushFont(shell_.overlay->body());
    if (ImGui::Button(platform::overlayText("← gallery").c_str())) {
      // This empties the focused id and destroys the stage, so the function leaves at once. The
      // font and the window are closed by hand because the normal ending is skipped.
      focus(std::nullopt);
      ImGui::PopFont();
      ImGui::End();
      return;
    }
    ImGui::SameLine();
    if (ImGui::Button(platform::overlayText("⛶").c_str())) shell_.services->toggleFullscreen();
    if (w) {
      ImGui::PushFont(shell_.overlay->mark());
      ImGui::TextUnformatted(w->name.c_str());
      ImGui::PopFont();
      ImGui::TextDisabled("%s · full PostFX", tileCaption(*w).c_str());
    }
    ImGui::PopFont();
    ImGui::End();
  }
  if (clickedBackground) focus(std::nullopt);
}

void GalleryUi::onKey(const platform::WindowEvent& event) {
  using platform::Key;
  // Escape undoes one layer per press: first the focus, then fullscreen. It works even while a
  // widget has the keyboard, unlike F11.
  if (event.key == Key::Escape) {
    if (focused_) {
      focus(std::nullopt);
    } else if (shell_.services->isFullscreen()) {
      shell_.services->toggleFullscreen();
    }
  } else if (event.key == Key::F11 && !event.widgetFocused) {
    shell_.services->toggleFullscreen();
  }
}

void GalleryUi::onDrop(const std::vector<std::string>& paths) {
  // As in the player: one file plays, several are a stem set.
  const std::string problem = playDropped(*shell_.audio, paths);
  // An empty text means the files were accepted.
  if (!problem.empty()) std::fprintf(stderr, "[velqa] %s\n", problem.c_str());
}

void GalleryUi::stop() {
  // Leaving the gallery retires every tile and the focused world's host; the audio plays on.
  stage_.reset();
  if (wall_) wall_->retireAll();
  wall_.reset();
}

std::string GalleryUi::uiTrace(const std::string& frameLine) const {
  nlohmann::ordered_json g;
  g["view"] = "gallery";
  g["lane"] = laneLabel(lane_);
  g["focused"] = focused_ ? nlohmann::ordered_json(*focused_) : nlohmann::ordered_json(nullptr);
  g["column"] = spotlight_.activeColumn();
  g["firstLap"] = spotlight_.firstLap();
  nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
  for (size_t i = 0; i < worlds_.size(); ++i) {
    // Safe to index without a check because setLane gives the spotlight one tile per world.
    const SpotTile& t = spotlight_.tiles()[i];
    nlohmann::ordered_json tile = {{"id", worlds_[i].id},
                                   {"live", wall_ && wall_->live(i)},
                                   {"everLive", t.everLive},
                                   {"failed", t.failed}};
    if (i < tileRects_.size()) {
      const auto& r = tileRects_[i];
      tile["rect"] = {r[0], r[1], r[2], r[3]};
    }
    tiles.push_back(std::move(tile));
  }
  g["tiles"] = std::move(tiles);
  // Adds the gallery's object before the line's last closing brace: {"a":1} becomes
  // {"a":1,"gallery":{...}}. The comma relies on the line already having a member, and a line
  // without a brace is returned unchanged.
  const size_t end = frameLine.rfind('}');
  if (end == std::string::npos) return frameLine;
  return frameLine.substr(0, end) + ",\"gallery\":" + g.dump() + frameLine.substr(end);
}

}  // namespace velqa::ui

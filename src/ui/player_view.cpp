// The player's widgets, drawn with ImGui over the picture each refresh: the home overlay while
// no source is connected, the control panel in the top-right corner, the toast, and the file
// chooser. What they show and what a click changes is decided in player_model.h.
//
//   1. Helpers (emoji-aware text)
//   2. Frame: overlay, hover corner
//   3. Home overlay
//   4. Control panel and source picker
//   5. Toast, separation chip and file chooser
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "engine/visual/catalogue.h"
#include "ota/client.h"
#include "platform/assets.h"
#include "platform/window/ui_overlay.h"
#include "ui/player.h"

namespace velqa::ui {

namespace fs = std::filesystem;

// --- 1. Helpers -----------------------------------------------------------------------------

namespace {

constexpr float PANEL_WIDTH = 230;
constexpr float PANEL_MARGIN = 12;  // the corner's hover padding
constexpr float PANEL_FADE_SEC = 0.6f;
const ImVec4 MUTED(1, 1, 1, 0.55f);
const ImVec4 AMBER(1.0f, 0.83f, 0.47f, 1);

void text(const std::string& s) {
  const std::string t = platform::overlayText(s);
  // Unformatted, so a percent sign in a world name or message is printed as it is.
  ImGui::TextUnformatted(t.c_str());
}
void mutedText(const std::string& s) {
  ImGui::PushStyleColor(ImGuiCol_Text, MUTED);
  text(s);
  ImGui::PopStyleColor();
}
bool button(const std::string& label, const ImVec2& size = ImVec2(0, 0)) {
  // ImGui also derives the widget's identity from the label, so two buttons in the same window and
  // ID scope need different labels.
  return ImGui::Button(platform::overlayText(label).c_str(), size);
}
void tooltip(const char* title) {
  // Refers to the item submitted last, so call it directly after the widget it describes.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", title);
}

// What the file chooser lists: audio, and video whose sound track can be played.
bool isMediaFile(const fs::path& p) {
  static const std::set<std::string> ext = {".wav",  ".flac", ".ogg",  ".oga", ".opus", ".mp3",
                                            ".aiff", ".aif",  ".aifc", ".au",  ".caf",  ".m4a",
                                            ".mp4",  ".m4v",  ".webm", ".mkv", ".mov",  ".aac"};
  std::string e = p.extension().string();
  // The set holds lower-case endings, so "SONG.WAV" matches ".wav". The unsigned char parameter
  // matters because std::tolower is undefined for negative values other than EOF.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext.count(e) > 0;
}

}  // namespace

// --- 2. Frame -------------------------------------------------------------------------------

void PlayerUi::probe(const std::string& name) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // ImGui gives two corners, stored here as place and size: (100, 50) to (170, 74) becomes {100,
  // 50, 70, 24}. Call this before another item is submitted, or the name gets that item's place.
  widgets_[name] = {a.x, a.y, b.x - a.x, b.y - a.y};
}

void PlayerUi::drawOverlay(double nowMs, double dt) {
  // Opens the ImGui frame, so it must come before the widgets below, and render() must close it
  // after the last of them.
  overlay_->beginFrame();
  // Emptied each frame, so a widget that is not drawn leaves no old place behind.
  widgets_.clear();
  homeShown_ = !screen_->loaded();
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 display = io.DisplaySize;
  // The corner: the panel's area with its padding. Entering it shows the panel at once.
  const ImVec2 m = io.MousePos;
  // On a 1280 px wide display the corner starts at 1280 - 230 - 24 = 1026. Its height comes from
  // the last panel drawn, and that value is kept while the panel is hidden, so the pointer can
  // still find the corner. Before the first drawing it is 24 px high.
  const bool inCorner = m.x >= display.x - PANEL_WIDTH - 2 * PANEL_MARGIN && m.x <= display.x &&
                        m.y >= 0 && m.y <= panelHeight_ + 2 * PANEL_MARGIN;
  // Set before drawPanel, which asks controlsShown, so entering the corner starts the fade-in in
  // this same frame.
  screen_->setHover(inCorner && ImGui::IsMousePosValid(), nowMs);
  mouse_ = ImGui::IsMousePosValid() ? std::array<float, 2>{m.x, m.y} : std::array<float, 2>{-1, -1};

  if (!screen_->loaded()) drawHome(nowMs);
  drawPanel(nowMs, dt);
  drawToast(nowMs);
  drawSeparationChip(nowMs);
  // Comes after the home overlay and the panel because either may set chooserOpen_; the chooser
  // then appears in the same frame as the click.
  if (chooserOpen_) drawFileChooser(nowMs);
  overlay_->render();
}

// --- 3. Home overlay ------------------------------------------------------------------------

void PlayerUi::drawHome(double nowMs) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The picture goes on, dimmed, under the invitation.
  overlay_->dimBehind(6 / 255.0f, 6 / 255.0f, 10 / 255.0f, 150 / 255.0f);
  // The pivot of one half centres the window on that point whatever size its contents give it.
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::Begin("home", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Wordmark: "VELQA", a raised ®, " Art".
  ImGui::PushFont(overlay_->wordmark());
  // Measured while the wordmark font is pushed, because the gap below the title is computed after
  // that font is popped.
  const float lineH = ImGui::GetTextLineHeight();
  ImGui::TextUnformatted("VELQA");
  ImGui::PopFont();
  ImGui::SameLine(0, 2);
  // The line's height position is kept so that the mark can be shifted by 2 px and "Art" put back
  // level with the first word.
  const float y = ImGui::GetCursorPosY();
  ImGui::PushFont(overlay_->mark());
  ImGui::SetCursorPosY(y + 2);
  ImGui::TextUnformatted("®");
  ImGui::PopFont();
  ImGui::SameLine(0, 2);
  ImGui::SetCursorPosY(y);
  ImGui::PushFont(overlay_->wordmark());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.62f, 0.82f, 1, 1));
  ImGui::TextUnformatted("Art");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, lineH * 0.2f));

  const ImVec2 size(440, 34);
  if (button("📁 Choose / drop an audio or video file", size)) {
    chooserOpen_ = true;
  }
  probe("home.file");
  ImGui::Dummy(ImVec2(0, 4));
  if (audio_->isNativeAudio()) {
    if (button("🔊 Connect visualizer to system audio or specific app", size)) {
      audio_->captureNative();
    }
    probe("home.system");
  } else {
    mutedText("no audio host: drop a file to play it");
  }
  ImGui::Dummy(ImVec2(0, 10));
  mutedText("the Director reads the music and journeys through worlds that tell its story");
  ImGui::Dummy(ImVec2(0, 14));
  ImGui::PushFont(overlay_->small());
  for (const char* page : {"privacy", "terms", "support"}) {
    // The page name serves as button label and popup id. OpenPopup acts on the click, while
    // BeginPopup has to be asked each frame for the popup to stay up.
    if (ImGui::SmallButton(page)) ImGui::OpenPopup(page);
    if (ImGui::BeginPopup(page)) {
      // The legal pages travel in the asset bundle.
      const auto body = platform::readAssetText(std::string("/legal/") + page + ".txt");
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40);
      ImGui::TextUnformatted(body ? body->c_str() : "this page is missing from the bundle");
      ImGui::PopTextWrapPos();
      ImGui::EndPopup();
    }
    ImGui::SameLine();
  }
  // Each button ends with SameLine, so the row has to be closed after the last one.
  ImGui::NewLine();
  ImGui::PopFont();
  ImGui::End();
}

// --- 4. Control panel and source picker -----------------------------------------------------

void PlayerUi::drawPanel(double nowMs, double dt) {
  const bool shown = screen_->controlsShown(nowMs);
  const float step = static_cast<float>(dt) / PANEL_FADE_SEC;
  // The opacity moves by dt / 0.6 a frame: at 60 frames a second that is about 0.028, or 36 frames
  // from clear to solid. Clamping lets a fade reverse from wherever it stands.
  panelAlpha_ = std::clamp(panelAlpha_ + (shown ? step : -step), 0.0f, 1.0f);
  // Leaves before anything is pushed, so no pop is owed, and panelHeight_ keeps its last value for
  // the hover test.
  if (panelAlpha_ <= 0) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x - PANEL_MARGIN - PANEL_WIDTH, PANEL_MARGIN));
  // A height of 0 leaves that axis to fit the contents, which change with the journey mode.
  ImGui::SetNextWindowSize(ImVec2(PANEL_WIDTH, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, panelAlpha_);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;
  if (!shown) flags |= ImGuiWindowFlags_NoInputs;  // a fading panel ignores the pointer
  ImGui::PushFont(overlay_->small());
  ImGui::Begin("panel", nullptr, flags);

  // 1. Header: the small wordmark, the gallery and full-screen buttons.
  ImGui::PushFont(overlay_->mark());
  ImGui::TextUnformatted("VELQA® Art");
  ImGui::PopFont();
  ImGui::SameLine(PANEL_WIDTH - 62);
  // Only records the wish; the rest of the panel is still drawn this frame.
  if (button("⊞")) shell_.requested = ViewKind::Gallery;
  tooltip("worlds gallery");
  ImGui::SameLine();
  if (button("⛶")) services_->toggleFullscreen();
  tooltip("fullscreen");

  // 2. The source picker.
  ImGui::Dummy(ImVec2(0, 2));
  // The picker reports its widgets through the callback while it draws, when the item it has just
  // submitted is still the last one. A true result opens the file chooser.
  if (picker_ && picker_->draw(PickerVariant::Menu, PANEL_WIDTH - 16,
                               [this](const std::string& name) { probe(name); })) {
    chooserOpen_ = true;
  }

  // 3. The TV cast picker (inside the desktop host only).
  if (tvPicker_) {
    ImGui::Dummy(ImVec2(0, 2));
    tvPicker_->draw(nowMs, PANEL_WIDTH - 16);
    probe("panel.tv");
  }

  // 4. Journey.
  ImGui::Dummy(ImVec2(0, 2));
  mutedText("JOURNEY");
  // A local copy that the checkbox flips. The branch below reads the copy, so the controls for the
  // new mode appear in the same frame.
  bool directed = screen_->directed();
  if (ImGui::Checkbox("let the Director drive", &directed)) screen_->setDirected(directed, nowMs);
  probe("panel.director");

  if (!directed) {
    // 5. Visuals: volume and world.
    mutedText("VISUALS");
    // Read once, before the combo. After a click on the other volume, the world list below still
    // shows the old volume for this frame and follows on the next.
    const int volume = screen_->volume();
    ImGui::SetNextItemWidth(70);
    if (ImGui::BeginCombo("##volume", volume == 2 ? "Vol 2" : "Vol 1")) {
      for (int v : {1, 2}) {
        if (ImGui::Selectable(v == 2 ? "Vol 2" : "Vol 1", v == volume)) {
          screen_->chooseVolume(v, nowMs);
        }
      }
      ImGui::EndCombo();
    }
    tooltip("visual volume");
    probe("panel.volume");
    const auto worlds = visual::volumeWorlds(volume);
    if (worlds.size() > 1) {
      ImGui::SameLine();
      ImGui::SetNextItemWidth(-1);
      // Stays a dash when the pinned world is not in this list, as for a world outside both
      // volumes.
      std::string current = "—";
      for (const auto& w : worlds) {
        if (w.id == screen_->sceneId()) current = w.name;
      }
      if (ImGui::BeginCombo("##world", current.c_str(), ImGuiComboFlags_HeightLarge)) {
        for (const auto& w : worlds) {
          const std::string entry = worldEntryLabel(w, ota::isNewWorld(w.id));
          if (ImGui::Selectable(entry.c_str(), w.id == screen_->sceneId())) {
            screen_->setSceneId(w.id, nowMs);
          }
          // Recorded while the list is open, so these places exist only in frames where the
          // entries are drawn.
          probe("world:" + w.id);
        }
        ImGui::EndCombo();
      }
      probe("panel.world");
      tooltip("world");
    }
  } else {
    // 6. The world label of the journey.
    text(screen_->label());
  }

  // 7. Sensitivity.
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Text("sensitivity %.2f", screen_->sensitivity());
  // Taken afresh from the model each frame, so the handle settles on the grid: dragging to 0.57
  // stores 0.55, and the next frame draws 0.55. The empty format hides the slider's own number,
  // since the line above shows it.
  float s = static_cast<float>(screen_->sensitivity());
  ImGui::SetNextItemWidth(-1);
  if (ImGui::SliderFloat("##sensitivity", &s, static_cast<float>(SENSITIVITY_MIN),
                         static_cast<float>(SENSITIVITY_MAX), "")) {
    screen_->setSensitivity(s, nowMs);
  }
  probe("panel.sensitivity");

  // 8. World updates.
  drawUpdates(nowMs);
  // Must be read between Begin and End, where the panel is the current window. The hover test in
  // drawOverlay uses it from the next frame on.
  panelHeight_ = ImGui::GetWindowHeight();
  // A window is not an item, so probe() cannot measure it and the entry is written directly.
  widgets_["panel"] = {ImGui::GetWindowPos().x, ImGui::GetWindowPos().y, ImGui::GetWindowWidth(),
                       panelHeight_};
  ImGui::End();
  ImGui::PopFont();
  ImGui::PopStyleVar();
}

void PlayerUi::drawUpdates(double nowMs) {
  if (!updates_) return;
  ImGui::Dummy(ImVec2(0, 2));
  mutedText(UPDATES_TITLE);
  bool automatic = updates_->automatic();
  if (ImGui::Checkbox("auto", &automatic)) updates_->setAutomatic(automatic);
  probe("panel.updates.auto");
  // Asked again after the checkbox, not taken from before it, so the button comes or goes in the
  // frame of the click.
  if (!updates_->automatic()) {
    ImGui::SameLine();
    ImGui::BeginDisabled(!updates_->canCheck());
    if (ImGui::SmallButton("check now")) updates_->checkNow();
    ImGui::EndDisabled();
    probe("panel.updates.check");
    if (!updates_->message().empty()) {
      ImGui::SameLine();
      text(updates_->message());
    }
  }
}

// --- 5. Toast and file chooser --------------------------------------------------------------

void PlayerUi::drawToast(double nowMs) {
  const Toast* t = screen_->toast(nowMs);
  if (!t) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Anchored by its top centre, so a longer text grows to both sides and stays in the middle.
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, 18), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowBgAlpha(0.75f);
  // Takes no input and no focus, so clicks and keys meant for what lies beneath are not caught.
  ImGui::Begin("toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  text(t->text);
  ImGui::End();
}

void PlayerUi::drawSeparationChip(double nowMs) {
  const std::optional<ChipText> chip = chip_.shown(nowMs);
  if (!chip) return;
  constexpr float MAX_W = 520, MAX_H = 240, MARGIN = 12;
  const ImVec4 colour = chip->failed ? ImVec4(1.0f, 0xb4 / 255.0f, 0xb4 / 255.0f, 1)
                                     : ImVec4(0xcf / 255.0f, 0xe3 / 255.0f, 1.0f, 1);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The pivot (1, 1) pins the bottom-right corner, so a longer text extends the chip up and to the
  // left, inside the display's edge.
  ImGui::SetNextWindowPos(ImVec2(display.x - MARGIN, display.y - MARGIN), ImGuiCond_Always,
                          ImVec2(1, 1));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(MAX_W, MAX_H));
  ImGui::SetNextWindowBgAlpha(0.6f);
  ImGui::PushFont(overlay_->small());
  // No title or resize grip, but a scroll bar when a long failure reason passes 240 px.
  ImGui::Begin("separation", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // The window sizes itself to its text, so the wrap needs a fixed position: the widest window
  // less its padding on both sides. With a padding of 8 that is 520 - 16 = 504.
  ImGui::PushTextWrapPos(MAX_W - 2 * ImGui::GetStyle().WindowPadding.x);
  text(chip->text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  probe("separation chip");
  ImGui::End();
  ImGui::PopFont();
}

void PlayerUi::drawFileChooser(double nowMs) {
  // Applies to the first opening; later ones find the folder visited last.
  if (chooserDir_.empty()) {
    const char* home = std::getenv("HOME");
    chooserDir_ = home && *home ? home : "/";
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Position and size are set only as the window appears, so the user can then move and resize it.
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(std::min(620.0f, display.x - 40), display.y * 0.7f),
                           ImGuiCond_Appearing);
  ImGui::SetNextWindowBgAlpha(0.92f);
  bool open = true;
  ImGui::Begin("open an audio or video file", &open,
               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
  mutedText(chooserDir_);
  mutedText("click a file to play it; ctrl-click several for a stem set");
  // Static because the choice must outlive the frame in which a file was ctrl-clicked. It holds
  // full paths and is emptied on entering a folder and on playing.
  static std::set<std::string> selected;
  std::error_code ec;
  std::vector<fs::directory_entry> dirs, files;
  // The folder is read again each frame, so new files turn up while the chooser is open. With the
  // error code, a folder that cannot be opened gives an empty range and no exception, which leaves
  // "../" as the way out.
  for (const auto& e : fs::directory_iterator(chooserDir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (e.is_directory(ec)) {
      dirs.push_back(e);
    } else if (isMediaFile(e.path())) {
      files.push_back(e);
    }
  }
  // A directory iterator promises no order, so without sorting the entries could stand in any
  // sequence.
  auto byName = [](const auto& a, const auto& b) { return a.path() < b.path(); };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  // The negative height leaves 30 px under the list for the buttons.
  ImGui::BeginChild("entries", ImVec2(0, -30));
  std::string enter;
  // The parent of "/" is "/" itself, so going up stops at the root.
  if (ImGui::Selectable("../")) enter = fs::path(chooserDir_).parent_path().string();
  for (const auto& d : dirs) {
    if (ImGui::Selectable((d.path().filename().string() + "/").c_str())) enter = d.path().string();
  }
  std::vector<std::string> play;
  for (const auto& f : files) {
    const std::string path = f.path().string();
    if (ImGui::Selectable(f.path().filename().string().c_str(), selected.count(path) > 0)) {
      if (ImGui::GetIO().KeyCtrl) {
        // Toggles: erase returns 0 when the path was not chosen, and only then is it inserted.
        if (!selected.erase(path)) selected.insert(path);
      } else {
        play = {path};
      }
    }
  }
  ImGui::EndChild();
  if (!selected.empty()) {
    if (ImGui::Button(("play " + std::to_string(selected.size()) + " files as stems").c_str())) {
      // The set is ordered, so stems are passed on sorted by path, not in the order of the clicks.
      play.assign(selected.begin(), selected.end());
    }
    ImGui::SameLine();
  }
  if (ImGui::Button("cancel")) open = false;
  ImGui::End();
  // Clicks are only noted while drawing and carried out after End(), so the listing and the
  // selection do not change under the loops that read them.
  if (!enter.empty()) {
    chooserDir_ = enter;
    selected.clear();
  }
  if (!play.empty()) {
    // A plain click on one file also drops an earlier ctrl-click selection.
    selected.clear();
    open = false;
    playFiles(play, nowMs);
  }
  // The title bar's close button, "cancel" and a started playback all clear the same local flag
  // and close the chooser here.
  if (!open) chooserOpen_ = false;
}

}  // namespace velqa::ui

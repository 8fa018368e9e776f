/*
 * Draws the audio source selector and starts the capture of the source picked. Listing is
 * asynchronous: a refresh leaves a future behind, each draw collects it once it is ready, and the
 * previous list stays on screen meanwhile. The selection is not stored here but read back from the
 * audio session on every draw.
 */
#include "ui/source_picker.h"

#include <imgui.h>

#include "platform/window/ui_overlay.h"
#include "ui/player_model.h"

namespace velqa::ui {

SourcePicker::SourcePicker(runtime::AudioSession& audio) : audio_(audio) {
  refresh();
}

void SourcePicker::refresh() {
  // One listing at a time: a refresh during a pending one is ignored, and get() in poll makes the
  // future invalid again, which allows the next.
  if (!audio_.isNativeAudio() || pending_.valid()) return;
  pending_ = audio_.listNativeSources();
}

void SourcePicker::poll() {
  // A zero wait only tests readiness, so drawing never blocks on the host.
  if (pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    sources_ = pending_.get();
  }
}

bool SourcePicker::draw(PickerVariant variant, float width,
                        const std::function<void(const std::string&)>& probe) {
  poll();
  auto probed = [&](const std::string& name) {
    if (probe) probe(name);
  };
  if (variant == PickerVariant::Menu) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 0.55f));
    ImGui::TextUnformatted("AUDIO SOURCE");
    ImGui::PopStyleColor();
  }
  const SourceGroups groups = groupSources(sources_);
  const PickerValue value = pickerValue(groups, audio_.currentSourceId(), audio_.sourceLabel());
  std::string preview = value.placeholder;
  if (value.selectedId) {
    for (const auto* list : {&groups.system, &groups.devices, &groups.apps}) {
      for (const auto& src : *list) {
        if (src.id == *value.selectedId) preview = src.name;
      }
    }
  }
  // The menu leaves 30 px for the file button: a width of 300 gives 270. The bar caps at 220, so
  // 300 gives 220 and 150 stays 150.
  ImGui::SetNextItemWidth(variant == PickerVariant::Bar ? std::min(width, 220.0f) : width - 30);
  const bool open = ImGui::BeginCombo("##source", preview.c_str(), ImGuiComboFlags_HeightLarge);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("audio source");
  probed("panel.source");
  if (open) {
    // Opening refreshes the list: applications come and go.
    if (ImGui::IsWindowAppearing()) refresh();
    auto option = [&](const runtime::NativeSource& src) {
      const std::string name = src.name.empty() ? src.id : src.name;
      // ImGui hides what follows "##" but uses it for the widget's identity, so two sources with
      // the same name stay separate. A source without an id is listed but starts nothing.
      if (ImGui::Selectable((name + "##" + src.id).c_str(), value.selectedId == src.id) &&
          !src.id.empty()) {
        audio_.captureNative(src.id, src.name.empty() ? "audio source" : src.name);
      }
      probed("source:" + src.id);
    };
    if (groups.system.empty() && groups.devices.empty() && groups.apps.empty()) {
      ImGui::TextDisabled("%s", pending_.valid() ? "listing…" : "no sources found");
    }
    for (const auto& src : groups.system) option(src);
    if (!groups.devices.empty()) {
      ImGui::TextDisabled("input devices");
      for (const auto& src : groups.devices) option(src);
    }
    if (!groups.apps.empty()) {
      ImGui::TextDisabled("apps");
      for (const auto& src : groups.apps) option(src);
    }
    // EndCombo may be called only when BeginCombo returned true.
    ImGui::EndCombo();
  }
  if (variant == PickerVariant::Bar) return false;
  ImGui::SameLine();
  const bool file = ImGui::Button(platform::overlayText("📁").c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("open an audio or video file");
  return file;
}

}  // namespace velqa::ui

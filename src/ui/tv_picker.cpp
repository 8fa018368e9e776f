/*
 * Lets the user send the visuals to a TV or start a broadcast, keeping timing and state in a model
 * apart from the drawing. Each draw first polls: finished host answers go into the model, then the
 * model says which calls are due and the picker makes them. Answers arrive through futures, one
 * slot per kind of call, so the interface never waits. Time is passed in as milliseconds, and
 * polling advances only while draw is called.
 */
#include "ui/tv_picker.h"

#include <imgui.h>

#include "platform/window/ui_overlay.h"

namespace velqa::ui {

namespace {

const ImU32 NOTICE = IM_COL32(0xff, 0x9d, 0x9d, 255);
const ImU32 ACCENT = IM_COL32(200, 170, 255, 255);

template <typename T>
bool ready(const std::optional<std::future<T>>& f) {
  // The slot must be reset after get(), since a future gives its value once and must not be waited
  // on afterwards.
  return f && f->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

std::string receiverCommand(const runtime::CastInfo& info) {
  std::string s = "velqa-tv --ws ws://" + info.ip + ":" + std::to_string(info.port);
  if (!info.token.empty()) s += " --token " + info.token;
  return s;
}

void TvPickerModel::setOpen(bool open, double nowMs) {
  if (open == open_) return;
  open_ = open;
  if (open) {
    // Due at once, so the first device query does not wait a full interval.
    nextDevices_ = nowMs;
  } else {
    nextDevices_.reset();
    // A stop is owed only if browsing had really started; opening and closing between two polls
    // causes no host call.
    stopBrowse_ = browsing_;
  }
  armStatus(nowMs);
}

void TvPickerModel::armStatus(double nowMs) {
  // The fast pace holds while the list is open or a cast is not idle. At 10000 the next query
  // falls at 11000, or at 14000 when closed and idle.
  const bool fast = open_ || status_.state != "idle";
  nextStatus_ = nowMs + (fast ? TV_STATUS_POLL_OPEN_MS : TV_STATUS_POLL_IDLE_MS);
}

TvPickerModel::Due TvPickerModel::due(double nowMs) {
  Due d;
  if (open_ && !browsing_) {
    d.browseStart = true;
    browsing_ = true;
  }
  // Start and stop never fall in the same answer. After a quick close and reopen, this poll stops
  // the old browse and the next one starts a new one.
  if (stopBrowse_) {
    d.browseStop = true;
    stopBrowse_ = false;
    browsing_ = false;
  }
  if (nextDevices_ && nowMs >= *nextDevices_) {
    d.devices = true;
    nextDevices_ = nowMs + TV_DEVICES_POLL_MS;
  }
  // The first call only sets the timer, so the first status query comes one interval later.
  if (!nextStatus_) armStatus(nowMs);
  if (nowMs >= *nextStatus_) {
    d.status = true;
    armStatus(nowMs);
  }
  return d;
}

void TvPickerModel::devicesAnswered(std::vector<runtime::TvDevice> devices) {
  // An answer that lands after closing is dropped; the rows from the last opening stay and show
  // again on reopening.
  if (open_) devices_ = std::move(devices);
}

void TvPickerModel::statusAnswered(runtime::TvCastStatus status, double nowMs) {
  const bool stateChanged = status.state != status_.state;
  if (status.error && !status.error->empty()) {
    notice_ = *status.error;
    // An error at 10000 shows until just before 14000, and the same error reported again extends
    // that time.
    noticeUntil_ = nowMs + TV_NOTICE_MS;
  }
  status_ = std::move(status);
  // Re-armed only on a change, so the new state's pace applies at once; otherwise the timer set
  // when the query was made stands.
  if (stateChanged) armStatus(nowMs);
}

void TvPickerModel::choseThisComputer(double nowMs) {
  status_ = runtime::TvCastStatus{};
  armStatus(nowMs);
}

void TvPickerModel::choseDevice(const runtime::TvDevice& device, double nowMs) {
  // Shown before the host answers; leaving idle also switches status polling to the fast pace.
  status_ = runtime::TvCastStatus{"connecting", device.name, std::nullopt};
  armStatus(nowMs);
}

std::string TvPickerModel::toggleLabel() const {
  std::string s;
  if (status_.state == "connected") {
    s = "\U0001F4FA " + status_.name.value_or("");
  } else if (status_.state == "connecting") {
    s = "\U0001F4FA connecting\u2026";
  } else {
    s = "\U0001F4FA Play on\u2026";
  }
  return s + (open_ ? "  \u25B4" : "  \u25BE");
}

std::vector<TvPickerModel::Row> TvPickerModel::rows() const {
  std::vector<Row> out;
  const bool local = status_.state == "idle" && !broadcast_;
  out.push_back(
      {std::string("\U0001F4BB This computer") + (local ? " \u2713" : ""), false, std::nullopt});
  for (const auto& d : devices_) {
    const bool named = status_.name && *status_.name == d.name;
    const bool connected = named && status_.state == "connected";
    // The accent marks the named device while still connecting; the check mark waits for
    // "connected".
    out.push_back({"\U0001F4FA " + d.name + (connected ? " \u2713" : ""), named, d});
  }
  return out;
}

std::optional<std::string> TvPickerModel::notice(double nowMs) const {
  if (notice_.empty() || nowMs >= noticeUntil_) return std::nullopt;
  return notice_;
}

void TvPicker::poll(double nowMs) {
  if (ready(devices_)) {
    model_.devicesAnswered(devices_->get());
    devices_.reset();
  }
  if (ready(status_)) {
    model_.statusAnswered(status_->get(), nowMs);
    status_.reset();
  }
  if (ready(cast_)) {
    // An empty answer means no broadcast started, so the model is left alone and the row stays
    // clickable.
    if (auto info = cast_->get()) model_.setBroadcast(std::move(info));
    cast_.reset();
  }
  const TvPickerModel::Due d = model_.due(nowMs);
  if (d.browseStart) audio_.tvcastBrowseStart();
  if (d.browseStop) audio_.tvcastBrowseStop();
  // If the previous query is still in flight this one is skipped, and the model asks again an
  // interval later.
  if (d.devices && !devices_) devices_ = audio_.tvcastDevices();
  if (d.status && !status_) status_ = audio_.tvcastStatus();
}

void TvPicker::draw(double nowMs, float width) {
  poll(nowMs);
  const std::string toggle = platform::overlayText(model_.toggleLabel());
  if (ImGui::Button(toggle.c_str(), ImVec2(width, 0))) model_.setOpen(!model_.open(), nowMs);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", TV_PICKER_TITLE);
  if (model_.open()) {
    int i = 0;
    // The loop walks a copy of the rows, so the choice handlers may change the model's status
    // meanwhile.
    for (const auto& row : model_.rows()) {
      // The index gives each row its own identity, even when two devices share a name.
      ImGui::PushID(i++);
      if (row.accent) ImGui::PushStyleColor(ImGuiCol_Text, ACCENT);
      if (ImGui::Selectable(platform::overlayText(row.text).c_str())) {
        if (row.device) {
          audio_.tvcastConnect(*row.device);
          model_.choseDevice(*row.device, nowMs);
        } else {
          audio_.tvcastDisconnect();
          model_.choseThisComputer(nowMs);
        }
      }
      if (row.accent) ImGui::PopStyleColor();
      ImGui::PopID();
    }
    // One row means only "This computer", so no device has been found yet.
    if (model_.rows().size() == 1)
      ImGui::TextDisabled("%s", platform::overlayText(TV_SEARCHING).c_str());
    if (!model_.broadcast()) {
      if (ImGui::Selectable(platform::overlayText(TV_BROADCAST_ROW).c_str()) && !cast_) {
        // With no current source, the broadcast falls back to the system mix.
        const std::string src =
            audio_.currentSourceId().empty() ? "system" : audio_.currentSourceId();
        cast_ = audio_.startCast(src);
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", TV_BROADCAST_TITLE);
    } else {
      ImGui::TextUnformatted(platform::overlayText(TV_BROADCASTING).c_str());
      // Shown on this screen only; never logged.
      ImGui::TextWrapped("%s", receiverCommand(*model_.broadcast()).c_str());
      if (ImGui::SmallButton("stop broadcast")) {
        audio_.stopNative();
        model_.setBroadcast(std::nullopt);
      }
    }
  }
  // Outside the open block, so an error is visible even with the list closed.
  if (const auto n = model_.notice(nowMs)) {
    ImGui::PushStyleColor(ImGuiCol_Text, NOTICE);
    ImGui::TextWrapped("%s", n->c_str());
    ImGui::PopStyleColor();
  }
}

}  // namespace velqa::ui

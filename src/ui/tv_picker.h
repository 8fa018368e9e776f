// The "Play on…" picker: TV receivers found on the network, the push to the one picked, and
// the broadcast row for receivers that pull. The model keeps the rows, the polls of the host
// (devices while open, status at all times) and the error notice, without drawing; the view
// draws it with ImGui inside the player's panel.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "runtime/audio/audio_session.h"

namespace velqa::ui {

inline constexpr double TV_DEVICES_POLL_MS = 1200;
inline constexpr double TV_STATUS_POLL_OPEN_MS = 1000;
inline constexpr double TV_STATUS_POLL_IDLE_MS = 4000;
inline constexpr double TV_NOTICE_MS = 4000;
inline constexpr const char* TV_PICKER_TITLE = "play the visuals on a VELQA Art TV on your network";
inline constexpr const char* TV_SEARCHING = "searching your Wi-Fi for a VELQA Art TV\u2026";
inline constexpr const char* TV_BROADCAST_ROW = "\U0001F4E1 Broadcast mode (older TVs)";
inline constexpr const char* TV_BROADCAST_TITLE =
    "older TV app? broadcast this audio \u2014 the TV finds this computer automatically";
inline constexpr const char* TV_BROADCASTING = "Broadcasting \u2014 or on the TV run:";

// What a receiver here needs to pull a broadcast: the velqa-tv command line with the cast's
// ws:// address and, when set, its token (shown on the user's own screen only).
std::string receiverCommand(const runtime::CastInfo& info);

class TvPickerModel {
 public:
  struct Due {
    bool browseStart = false, browseStop = false, devices = false, status = false;
  };
  struct Row {
    std::string text;
    bool accent = false;                      // the status names this device
    std::optional<runtime::TvDevice> device;  // none: "This computer"
  };

  void setOpen(bool open, double nowMs);
  bool open() const { return open_; }
  // The host calls to make now; each answer comes back through the setters below.
  Due due(double nowMs);
  void devicesAnswered(std::vector<runtime::TvDevice> devices);
  void statusAnswered(runtime::TvCastStatus status, double nowMs);
  // A click on "This computer" (disconnect) or on a device (connect), shown at once.
  void choseThisComputer(double nowMs);
  void choseDevice(const runtime::TvDevice& device, double nowMs);
  void setBroadcast(std::optional<runtime::CastInfo> info) { broadcast_ = std::move(info); }
  const std::optional<runtime::CastInfo>& broadcast() const { return broadcast_; }

  std::string toggleLabel() const;
  // "This computer", then one row per device (or none: the searching line is drawn instead).
  std::vector<Row> rows() const;
  std::optional<std::string> notice(double nowMs) const;
  const runtime::TvCastStatus& status() const { return status_; }

 private:
  void armStatus(double nowMs);
  bool open_ = false;
  bool browsing_ = false;
  bool stopBrowse_ = false;
  std::optional<double> nextDevices_, nextStatus_;
  std::vector<runtime::TvDevice> devices_;
  runtime::TvCastStatus status_;
  std::optional<runtime::CastInfo> broadcast_;
  std::string notice_;
  double noticeUntil_ = -1;
};

// The picker with its host calls in flight; draws inside the current ImGui window.
class TvPicker {
 public:
  explicit TvPicker(runtime::AudioSession& audio) : audio_(audio) {}
  void draw(double nowMs, float width);
  TvPickerModel& model() { return model_; }

 private:
  void poll(double nowMs);
  runtime::AudioSession& audio_;
  TvPickerModel model_;
  std::optional<std::future<std::vector<runtime::TvDevice>>> devices_;
  std::optional<std::future<runtime::TvCastStatus>> status_;
  std::optional<std::future<std::optional<runtime::CastInfo>>> cast_;
};

}  // namespace velqa::ui

// The TV push cast's state as the host commands see it. Until pushing to TVs exists, the
// state is what a host that never browsed or pushed has: no devices, "idle", and frames
// handed to feed() go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velqa::host {

struct TvDevice {
  std::string name;
  std::string host;
  uint16_t port = 0;
};

struct TvCastStatus {
  std::string state = "idle";
  std::optional<std::string> name;
  std::optional<std::string> error;
};

class TvCast {
 public:
  void browseStart() {}
  void browseStop() {}
  std::vector<TvDevice> devices() const { return {}; }
  TvCastStatus status() { return {}; }
  void connect(const std::string& name, const std::string& host, uint16_t port) {}
  void disconnect() {}
};

// Called by the capture session thread with every wire frame; costs nothing while no push
// runs.
void tvcastFeed(const uint8_t* frame, size_t size);

}  // namespace velqa::host

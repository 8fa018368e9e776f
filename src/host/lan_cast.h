// The LAN cast: a capture session on all IPv4 interfaces (port 7780 unless taken), an
// optional six-digit pairing token, this computer's LAN address, and the "VELQA Cast"
// advertisement on the local network for as long as the session runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/audio.h"

namespace velqa::host {

inline constexpr uint16_t CAST_PORT = 7780;
inline constexpr const char* CAST_SERVICE_TYPE = "_velqa-art._tcp.local.";
inline constexpr const char* CAST_INSTANCE = "VELQA Cast";

struct CastInfo {
  uint16_t port = 0;
  std::string ip;
  std::string token;  // six digits, or empty
  std::string url;    // "ws://" + ip + ":" + port; never holds the token
};

struct CastStart {
  std::string error;  // empty on success
  CastInfo info;
  std::shared_ptr<SessionControl> control;
  // Set once the advertisement has been withdrawn (or never started).
  std::shared_ptr<std::atomic<bool>> advertisementDone;
  // What the cast's admission remembers of wrong tokens; a restart with the same token keeps it.
  std::shared_ptr<AdmissionMemory> admissionMemory;
  bool ok() const { return error.empty(); }
};

// Six decimal digits, zero-padded, uniformly random from a secure source.
std::string drawPairingToken();

// "velqa-" + the address with dots as dashes + ".local." (10.0.0.5: velqa-10-0-0-5.local.).
std::string castHostName(const std::string& ip);

// Starts a cast. With `token` set, that token is used (a restarted cast keeps its token, and
// hands on its admission's `memory`); otherwise `secure` draws a fresh one.
CastStart startLanCast(AudioState& state, const std::string& sourceId, bool secure,
                       uint16_t port = CAST_PORT,
                       const std::optional<std::string>& token = std::nullopt,
                       std::shared_ptr<AdmissionMemory> memory = nullptr);

}  // namespace velqa::host

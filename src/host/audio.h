// The capture session: one capture source served as a live PCM stream over WebSocket to any
// number of clients.
//
// Wire format of every stream: binary messages of exactly 3840 bytes, 480 interleaved stereo
// frames of little-endian float32 at 48 kHz, in capture order, nothing else. While the source
// delivers nothing no message is sent; an empty ping goes out whenever 500 ms pass without
// captured audio. A normal end offers each client a close frame without status; an end with
// an error just closes the connections.
//
// One thread per session ("velqa-audio") owns the capture and every admitted client; it
// never waits for a client that is not admitted yet. The session's admission thread owns the
// listening socket and runs every opening handshake with deadlines of its own, bounded in
// number (see platform/net/ws_admission.h and admission_guard.h). Only the session's control
// block is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/admission_guard.h"

namespace velqa::host {

inline constexpr int STREAM_SAMPLE_RATE = 48000;
inline constexpr int STREAM_CHANNELS = 2;
inline constexpr size_t WIRE_FRAME_BYTES = 3840;
inline constexpr const char* START_TIMEOUT_TEXT = "audio capture did not start in time";
inline constexpr const char* NEVER_CONNECTED_TEXT = "the audio view never connected";

// What a session shares with the rest of the process.
struct SessionControl {
  std::atomic<bool> run{true};  // the stop flag: true while the session may run
  enum class End { Running, Normal, Error };
  std::atomic<End> end{End::Running};  // set by the session thread as its last act
  std::string error;                   // the error of an End::Error (written before `end`)
  AdmissionCounters admission;         // what the session's admission has seen
};

// The process's one running session, by its control block.
class AudioState {
 public:
  // Puts `control` in place of the stored one and stops that one.
  void replace(std::shared_ptr<SessionControl> control);
  // Takes the stored one out and stops it.
  void stop();
  // Clears `control`'s flag and forgets it if it is still the stored one.
  void stopIf(const std::shared_ptr<SessionControl>& control);

 private:
  std::mutex mu_;
  std::shared_ptr<SessionControl> current_;
};

struct SessionParams {
  std::string sourceId;
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;                 // 0: any free port
  std::optional<std::string> token;  // every client must present it when set
  bool lan = false;                  // false: the session ends when no client came within 5 s
  // What the admission remembers of wrong tokens (shared by the sessions of one cast); a
  // fresh memory when none is given.
  std::shared_ptr<AdmissionMemory> admissionMemory;
};

struct SessionStart {
  std::string error;  // empty on success
  uint16_t port = 0;
  std::shared_ptr<SessionControl> control;
  bool ok() const { return error.empty(); }
};

// Replaces any running session, binds the server, starts the session thread and waits until
// the capture runs (at most 25 s).
SessionStart startSession(AudioState& state, const SessionParams& params);

// Asks the running session, if any, to stop; its thread ends within about half a second.
void stopSession(AudioState& state);

}  // namespace velqa::host

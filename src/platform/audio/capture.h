// Audio capture from the sound server: source listing and one capture per session.
//
// Sources:
//   "system"      the monitor of the default output (what the computer plays)
//   "cap:" NAME   one input device that is not a monitor, by its server name
//   "pid:" N      the playback streams of process N and its children, mixed
// Every capture delivers 48 kHz stereo float32 little-endian, interleaved L R, converted by the
// server, in fragments of about 10 ms (the server's default buffering would add seconds). A
// gap the server reports in a stream arrives as silence of the gap's length, so the captured
// audio keeps the server's time.
//
// A Capture belongs to the thread that opened it. It runs the sound server's main loop only
// inside wait() and readAvailable(), so the owner decides when anything happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velqa::platform::audio {

inline constexpr int CAPTURE_RATE = 48000;
inline constexpr int CAPTURE_CHANNELS = 2;
inline constexpr size_t CAPTURE_FRAME_BYTES = 8;  // one stereo frame of two float32
// Capture is read in fragments of this many frames (10.7 ms): a sample waits up to one
// fragment. A power of two on purpose: PipeWire runs its whole graph in cycles of the largest
// power of two not above the shortest latency any stream asks for, so asking for 480 frames
// would put every stream of the desktop on 256-frame (5.3 ms) cycles, which a busy machine
// misses (lost and silenced cycles in the capture, and in the user's music).
inline constexpr size_t CAPTURE_FRAGMENT_FRAMES = 512;
inline constexpr const char* SYSTEM_SOURCE_ID = "system";
inline constexpr const char* SYSTEM_SOURCE_NAME = "System Audio";
inline constexpr const char* DEVICE_NOT_FOUND_PREFIX = "capture device not found: ";
// Every capture stream carries these properties: voice processing stays off.
inline constexpr const char* CAPTURE_MEDIA_ROLE = "production";
inline constexpr const char* CAPTURE_SUPPRESSED_FILTER = "echo-cancel";

struct SourceEntry {
  std::string id;
  std::string name;
  bool isDefault = false;
};

// "system" first, then the input devices that are not monitors, then the applications that
// have playback streams (one entry per process). Never fails: without a sound server the
// list is just the "system" entry.
std::vector<SourceEntry> listSources();

// Whether a sound server answers (within a few seconds).
bool soundServerAvailable();

enum class SourceKind { System, Device, Process };

struct SourceSpec {
  SourceKind kind = SourceKind::System;
  std::string device;  // Device: the server's source name
  uint32_t pid = 0;    // Process
};

// Any text that is not "cap:..." or a well-formed "pid:[+]DIGITS" (fitting 32 bits) means
// the system mix.
SourceSpec parseSourceId(const std::string& id);

// The display name of a process from its executable path: the last path component without
// a final ".exe"/".EXE", first character upper-cased; "PID n" when that leaves nothing.
std::string appNameFromPath(const std::string& path, uint32_t pid);

// Process `root` and every process descended from it, read from /proc.
std::vector<uint32_t> processTree(uint32_t root);

// Appends one block that the server handed over (whole frames) to interleaved samples. No
// data means a hole: the server skipped that much of the stream (an overrun, a seek), and it
// is kept as silence of the same length so that what follows stays in time.
void appendCaptureBlock(std::vector<float>& samples, const void* data, size_t bytes);

class Capture {
 public:
  // Connects to the sound server and sets the capture up (not yet started). Null and an
  // error text on failure.
  static std::unique_ptr<Capture> open(const std::string& sourceId, std::string* error);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool start(std::string* error);

  // Appends the audio that has arrived to `fifo` (whole stereo frames). False with an error
  // text when the server went away or a captured stream died.
  bool readAvailable(std::vector<uint8_t>& fifo, std::string* error);

  enum class Wake { Packet, Timeout, Fd };
  // Waits up to `timeout` for captured audio. `watchFd` (or -1) is polled alongside: when it
  // becomes readable first, the answer is Fd. A pending error answers Packet at once, so the
  // next readAvailable() reports it.
  Wake wait(std::chrono::milliseconds timeout, int watchFd);

  void stop();

  struct Impl;

 private:
  explicit Capture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqa::platform::audio

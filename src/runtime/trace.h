// The per-frame trace: one JSON object per line, for `velqa render --trace` and the window's
// trace option. Keys: t, frame, world, next, blend, energy, bpm, confidence, beatIndex,
// barIndex, beatPhase, barPhase, section, events, prewarm, cutPending, cut; null where a value
// is not known. A window's trace also gives `mono`: the system's monotonic clock (seconds) when
// the frame was stepped, the clock other processes stamp audio with, so a test can set the
// picture's beats against the moments the sound was played. While the director drives, `cut`
// describes the cut fired on that frame (kind, cause, level, armedAt, capAt, fade, holdDeadline)
// and the events name it ("cut:<kind>") and every world the director chose ("pick:<id>").
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "runtime/frame_loop.h"

namespace velqa::runtime {

std::string traceLine(long long frameIndex, const LoopStep& step,
                      std::optional<double> monoSec = std::nullopt);

// The monotonic clock in seconds (CLOCK_MONOTONIC on Linux), as `mono` gives it.
double monotonicSec();

class TraceWriter {
 public:
  TraceWriter() = default;
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Opens (truncates) the file; false with a reason on failure.
  bool open(const std::string& path, std::string* error);
  bool isOpen() const { return file_ != nullptr; }
  // Writes one line; false when the write failed (disk full, say).
  bool write(const std::string& line);
  // Hands what was written to the file, so another process can follow it while it grows.
  void flush();
  bool close(std::string* error);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace velqa::runtime

// The per-frame trace: one JSON object per line, for `velqa render --trace` and the window's
// trace option. Keys: t, frame, world, next, blend, energy, bpm, beatIndex, barIndex,
// beatPhase, barPhase, section, events; null where a value is not known.
#pragma once

#include <cstdio>
#include <string>

#include "ui/frame_loop.h"

namespace velqa::ui {

std::string traceLine(long long frameIndex, const LoopStep& step);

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
  bool close(std::string* error);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace velqa::ui

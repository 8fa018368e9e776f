// The receiver's diagnostics: the performance record it publishes every 0.5 s (frame rate,
// render size and quality, where the main thread's time goes, the slowest frames, frame-time
// percentiles, collection-like pauses, the heap), and the diagnostic commands a shell or a
// developer sends on standard input with `--diag 1` ("perf", "pin-quality Q", "pin-quality").
// No GL and no clock here: the loop hands in what it measured.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velqa::tv {

inline constexpr double PERF_PUBLISH_SEC = 0.5;
inline constexpr size_t PERF_SLOWEST = 4;
// A pause counts as collection-like when the idle gap before a frame is above 60 ms and the
// heap shrank by more than 0.5 MB across it.
inline constexpr double PERF_GC_GAP_MS = 60;
inline constexpr double PERF_GC_SHRINK_MB = 0.5;
// The diagnostic pin clamps to 0.2..1 (the `--q` option to 0.3..1).
inline constexpr double DIAG_PIN_MIN = 0.2;

// What the loop measured for one rendered frame.
struct PerfFrame {
  double frameMs = 0;  // wall time since the previous rendered frame started
  double analysisMs = 0, updateMs = 0, renderMs = 0;
  double gapMs = 0;         // idle time between the previous frame's work and this one's
  double heapBeforeMb = 0;  // the heap at the end of the previous frame's work
  double heapMb = 0;        // the heap at the start of this frame's work
};

struct SlowFrame {
  double frameMs = 0, analysisMs = 0, updateMs = 0, renderMs = 0, gapMs = 0, heapDeltaMb = 0;
};

// What is on screen when a record is published.
struct PerfContext {
  int width = 0, height = 0;  // the render size
  double quality = 0, scale = 0, detail = 0;
  std::optional<std::string> pinnedWorld;  // none while directed
};

// One published record. Means, the slowest frames and the percentiles cover the frames since
// the previous record; `frames` and `gcGaps` count since the receiver started.
struct PerfRecord {
  double fps = 0;
  PerfContext at;
  double analysisMs = 0, updateMs = 0, renderMs = 0;  // means per frame
  std::vector<SlowFrame> slowest;                     // at most four, slowest first
  long long frames = 0;
  double medianMs = 0, p95Ms = 0;
  long long gcGaps = 0;
  double heapMb = 0;
  // One JSON object; the keys are the record's contract with whoever reads it.
  std::string json() const;
};

class PerfRecorder {
 public:
  void frame(const PerfFrame& f);
  // Called after each frame: a record when 0.5 s have passed since the previous one (the
  // first call starts the first period); none otherwise or when no frame was rendered since.
  std::optional<PerfRecord> publish(double nowSec, const PerfContext& at);
  // The latest published record, if any.
  const std::optional<PerfRecord>& latest() const { return latest_; }

 private:
  std::vector<PerfFrame> window_;
  std::optional<double> since_;
  long long frames_ = 0;
  long long gcGaps_ = 0;
  std::optional<PerfRecord> latest_;
};

// One diagnostic command line.
struct DiagCommand {
  enum class Kind { Perf, PinQuality, ReleaseQuality, Unknown };
  Kind kind = Kind::Unknown;
  double quality = 0;  // for PinQuality, clamped to 0.2..1
};
DiagCommand parseDiagCommand(const std::string& line);

}  // namespace velqa::tv

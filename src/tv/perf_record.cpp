/*
 * Collects per-frame timings and condenses them into a performance record, and parses the text
 * commands for diagnostics. frame() adds to a window, and publish() turns that window into
 * averages, percentiles and a list of the slowest frames once enough time has passed, then empties
 * it. json() writes a record as one line, with its fractional figures rounded to two decimals.
 */
#include "tv/perf_record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace velqa::tv {

namespace {

double round2(double v) {
  return std::round(v * 100) / 100;
}

// The value at fraction q of the sorted values (nearest rank).
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank counts from 1, hence the step down to an index. For 10 values, q = 0.95 gives
  // rank 10 and index 9, and q = 0.5 gives rank 5 and index 4.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

std::string PerfRecord::json() const {
  nlohmann::ordered_json j;
  j["fps"] = round2(fps);
  j["width"] = at.width;
  j["height"] = at.height;
  j["quality"] = round2(at.quality);
  j["scale"] = round2(at.scale);
  j["detail"] = round2(at.detail);
  j["pinned"] = at.pinnedWorld ? nlohmann::ordered_json(*at.pinnedWorld) : nullptr;
  j["analysisMs"] = round2(analysisMs);
  j["updateMs"] = round2(updateMs);
  j["renderMs"] = round2(renderMs);
  nlohmann::ordered_json slow = nlohmann::ordered_json::array();
  for (const SlowFrame& s : slowest) {
    slow.push_back({{"frameMs", round2(s.frameMs)},
                    {"analysisMs", round2(s.analysisMs)},
                    {"updateMs", round2(s.updateMs)},
                    {"renderMs", round2(s.renderMs)},
                    {"gapMs", round2(s.gapMs)},
                    {"heapDeltaMb", round2(s.heapDeltaMb)}});
  }
  j["slowest"] = std::move(slow);
  j["frames"] = frames;
  j["medianMs"] = round2(medianMs);
  j["p95Ms"] = round2(p95Ms);
  j["gcGaps"] = gcGaps;
  j["heapMb"] = round2(heapMb);
  return j.dump();
}

void PerfRecorder::frame(const PerfFrame& f) {
  window_.push_back(f);
  ++frames_;
  // A long gap counts as a collection only if the heap also shrank across the frame by more than
  // the threshold.
  if (f.gapMs > PERF_GC_GAP_MS && f.heapBeforeMb - f.heapMb > PERF_GC_SHRINK_MB) ++gcGaps_;
}

std::optional<PerfRecord> PerfRecorder::publish(double nowSec, const PerfContext& at) {
  if (!since_) {
    // The first call starts the first period; the frames before it have no period to share.
    since_ = nowSec;
    window_.clear();
    return std::nullopt;
  }
  // since_ stays put here, so time without frames still lowers the fps of the next record.
  if (window_.empty()) return std::nullopt;
  const double elapsed = nowSec - *since_;
  if (elapsed < PERF_PUBLISH_SEC) return std::nullopt;
  PerfRecord r;
  r.at = at;
  const double n = static_cast<double>(window_.size());
  // Divides by the time that really passed, which may be longer than PERF_PUBLISH_SEC.
  r.fps = n / elapsed;
  std::vector<double> times;
  for (const PerfFrame& f : window_) {
    r.analysisMs += f.analysisMs / n;
    r.updateMs += f.updateMs / n;
    r.renderMs += f.renderMs / n;
    times.push_back(f.frameMs);
  }
  std::vector<const PerfFrame*> order;
  // These pointers refer into window_, so it must not change until the slowest frames have been
  // copied out below. The stable sort keeps equally slow frames in order of arrival.
  for (const PerfFrame& f : window_) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const PerfFrame* a, const PerfFrame* b) { return a->frameMs > b->frameMs; });
  for (size_t i = 0; i < std::min(PERF_SLOWEST, order.size()); ++i) {
    const PerfFrame& f = *order[i];
    // The last value is positive when the heap grew, the opposite sign to the shrink test in
    // frame().
    r.slowest.push_back(
        {f.frameMs, f.analysisMs, f.updateMs, f.renderMs, f.gapMs, f.heapMb - f.heapBeforeMb});
  }
  // Frame and gap counts are running totals that publish() does not reset, unlike the timings.
  r.frames = frames_;
  r.medianMs = percentile(times, 0.5);
  r.p95Ms = percentile(times, 0.95);
  r.gcGaps = gcGaps_;
  r.heapMb = window_.back().heapMb;
  window_.clear();
  since_ = nowSec;
  latest_ = r;
  return r;
}

DiagCommand parseDiagCommand(const std::string& line) {
  std::string t = line;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t start = 0;
  while (start < t.size() && std::isspace(static_cast<unsigned char>(t[start]))) ++start;
  t = t.substr(start);
  DiagCommand c;
  if (t == "perf") {
    c.kind = DiagCommand::Kind::Perf;
  } else if (t == "pin-quality") {
    c.kind = DiagCommand::Kind::ReleaseQuality;
  } else if (t.rfind("pin-quality ", 0) == 0) {
    // 12 is the length of the prefix with its space. A bare command with trailing blanks was
    // trimmed above and has already matched as a release.
    const std::string value = t.substr(12);
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    // The number must use up the whole text, so 0.5x is refused, as are nan and inf; the command
    // then keeps its default kind.
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(q)) return c;
    c.kind = DiagCommand::Kind::PinQuality;
    // Finite values outside the range are pulled in, not refused: 3 becomes 1.0.
    c.quality = std::clamp(q, DIAG_PIN_MIN, 1.0);
  }
  return c;
}

}  // namespace velqa::tv

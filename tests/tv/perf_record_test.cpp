// The receiver's performance record and its diagnostic commands, from made-up frame timings.
#include "tv/perf_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velqa::tv {
namespace {

// Analysis, update and render take fixed shares of 0.2, 0.3 and 0.4, so a case can work out its
// expected averages from ms alone. The default gap of 1 ms and equal heap figures keep a plain
// frame from counting as a collection pause.
PerfFrame frameOf(double ms, double gapMs = 1, double heapBefore = 10, double heap = 10) {
  PerfFrame f;
  f.frameMs = ms;
  f.analysisMs = ms * 0.2;
  f.updateMs = ms * 0.3;
  f.renderMs = ms * 0.4;
  f.gapMs = gapMs;
  f.heapBeforeMb = heapBefore;
  f.heapMb = heap;
  return f;
}

// The expected figures follow from six frames of 20, 20, 300, 20, 40 and 30 ms: 6 / 0.5 s is 12
// fps, the analysis mean is 0.2 * 430 / 6, and the median is the lower middle value, 20. The
// slowest list holds up to four frames, longest first. A gap counts for gcGaps only if the heap
// also shrank enough: 280 ms with a level heap does not count, nor does 70 ms with a 0.2 MB drop,
// while 61 ms with a 1 MB drop does.
TEST(TvPerf, RecordOfAPeriod) {
  const struct {
    const char* name;
    std::vector<PerfFrame> frames;  // rendered over 0.5 s
    double fps, median, p95, analysis;
    std::vector<double> slowest;
    long long gcGaps;
    double heapMb;
  } cases[] = {
      {"steady twenty",
       std::vector<PerfFrame>(10, frameOf(50)),
       20,
       50,
       50,
       10,
       {50, 50, 50, 50},
       0,
       10},
      {"one stall among quick frames",
       {frameOf(20), frameOf(20), frameOf(300, 280), frameOf(20), frameOf(40), frameOf(30)},
       12,
       20,
       300,
       86.0 / 6,
       {300, 40, 30, 20},
       0,
       10},
      {"a pause with the heap shrinking",
       {frameOf(16), frameOf(120, 100, 40, 30), frameOf(16, 70, 30, 29.8), frameOf(16, 61, 31, 30)},
       8,
       16,
       120,
       8.4,
       {120, 16, 16, 16},
       2,
       30},
      {"two frames", {frameOf(10), frameOf(30)}, 4, 10, 30, 4, {30, 10}, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerfRecorder rec;
    PerfContext at;
    at.width = 720;
    at.height = 405;
    at.quality = 0.6;
    at.scale = 0.375;
    at.detail = 0.6;
    EXPECT_FALSE(rec.publish(0, at));  // the first call starts the period
    for (size_t i = 0; i < c.frames.size(); ++i) {
      rec.frame(c.frames[i]);
      // The frames are spread evenly so that only the last one lands on 0.5 s; each earlier
      // publish must return nothing.
      const double now = 0.5 * static_cast<double>(i + 1) / static_cast<double>(c.frames.size());
      const auto r = rec.publish(now, at);
      ASSERT_EQ(r.has_value(), i + 1 == c.frames.size()) << i;
    }
    ASSERT_TRUE(rec.latest());
    const PerfRecord& r = *rec.latest();
    EXPECT_NEAR(r.fps, c.fps, 1e-9);
    EXPECT_EQ(r.frames, static_cast<long long>(c.frames.size()));
    EXPECT_DOUBLE_EQ(r.medianMs, c.median);
    EXPECT_DOUBLE_EQ(r.p95Ms, c.p95);
    EXPECT_NEAR(r.analysisMs, c.analysis, 1e-9);
    ASSERT_EQ(r.slowest.size(), c.slowest.size());
    for (size_t i = 0; i < c.slowest.size(); ++i) EXPECT_EQ(r.slowest[i].frameMs, c.slowest[i]);
    EXPECT_EQ(r.gcGaps, c.gcGaps);
    // The heap figure is the one after the last frame, 30 in the pause case, not the peak or a
    // mean.
    EXPECT_EQ(r.heapMb, c.heapMb);
    // Nothing more until frames come and the next half second has passed.
    EXPECT_FALSE(rec.publish(0.6, at));
    rec.frame(frameOf(10));
    EXPECT_FALSE(rec.publish(0.9, at));
    const auto next = rec.publish(1.0, at);
    ASSERT_TRUE(next);
    // The frame count runs on over all periods, while the slowest list starts afresh with each
    // record.
    EXPECT_EQ(next->frames, static_cast<long long>(c.frames.size()) + 1);
    EXPECT_EQ(next->slowest.size(), 1u);
  }
}

// Pins the key names and the rounding that readers of the JSON see: quality 0.61234 goes out as
// 0.61.
TEST(TvPerf, RecordJsonKeys) {
  PerfRecorder rec;
  PerfContext at;
  at.width = 1280;
  at.height = 720;
  at.quality = 0.61234;
  at.pinnedWorld = "starfarer";
  rec.publish(0, at);
  rec.frame(frameOf(50, 120, 12, 11));
  const auto r = rec.publish(0.5, at);
  ASSERT_TRUE(r);
  const auto j = nlohmann::json::parse(r->json());
  const char* keys[] = {"fps",      "width",      "height",   "quality",  "scale",   "detail",
                        "pinned",   "analysisMs", "updateMs", "renderMs", "slowest", "frames",
                        "medianMs", "p95Ms",      "gcGaps",   "heapMb"};
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["quality"], 0.61);
  EXPECT_EQ(j["pinned"], "starfarer");
  EXPECT_EQ(j["gcGaps"], 1);
  // The delta is the heap after minus before, 11 - 12, so a shrinking heap is negative.
  EXPECT_EQ(j["slowest"][0]["heapDeltaMb"], -1);
  EXPECT_EQ(j["slowest"][0]["gapMs"], 120);
  // Without a pinned world the key stays in the record with a null value.
  at.pinnedWorld.reset();
  rec.frame(frameOf(50));
  EXPECT_TRUE(nlohmann::json::parse(rec.publish(1.0, at)->json())["pinned"].is_null());
}

TEST(TvPerf, DiagnosticCommands) {
  using K = DiagCommand::Kind;
  const struct {
    const char* line;
    K kind;
    double quality;
  } cases[] = {
      {"perf", K::Perf, 0},
      {"  perf \r\n", K::Perf, 0},
      {"pin-quality 0.5", K::PinQuality, 0.5},
      {"pin-quality 0.05", K::PinQuality, 0.2},
      {"pin-quality 3", K::PinQuality, 1},
      {"pin-quality", K::ReleaseQuality, 0},
      {"pin-quality x", K::Unknown, 0},
      {"pin-quality 0.5x", K::Unknown, 0},
      {"pin-quality nan", K::Unknown, 0},
      {"pin-quality ", K::ReleaseQuality, 0},
      {"", K::Unknown, 0},
      {"PERF", K::Unknown, 0},
  };
  for (const auto& c : cases) {
    const DiagCommand d = parseDiagCommand(c.line);
    EXPECT_EQ(d.kind, c.kind) << c.line;
    // Quality is compared only for a pin, as it carries no meaning for the other kinds.
    if (c.kind == K::PinQuality) {
      EXPECT_EQ(d.quality, c.quality) << c.line;
    }
  }
}

}  // namespace
}  // namespace velqa::tv

// Cuts booked on a track map, end to end: a song with an arrangement (the drums drop out for a
// breakdown and come back) is mapped by the map maker and played through the directed frame
// loop with its map, as the player plays a file with the map beside it. The trace must show
// the cut booked while the section is still ahead, and the cut landing on the map's downbeat
// where the section starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/analysis/map_maker.h"
#include "engine/visual/director.h"
#include "engine/visual/engine.h"
#include "map_playback.h"
#include "runtime/trace.h"
#include "signal_gen.h"

namespace velqa::runtime {
namespace {

constexpr double FIRST_BEAT_SEC = 0.25;  // where the generated stems start their grid

struct Arrangement {
  const char* name;
  double bpm;
  int bars;                   // song length
  int breakdownBar, dropBar;  // the drums are out from the first bar to the second
  const char* expectedKind;   // what the map calls the breakdown
};

const Arrangement ARRANGEMENTS[] = {
    {"breakdown at 120 BPM", 120, 22, 10, 16},
    {"breakdown at 128 BPM", 128, 24, 12, 18},
};

void PrintTo(const Arrangement& a, std::ostream* os) {
  *os << a.name;
}

double barStart(const Arrangement& a, int bar) {
  return FIRST_BEAT_SEC + bar * analysis::BEATS_PER_BAR * 60.0 / a.bpm;
}

// The generated stem mix with the drums taken out over the breakdown's bars.
tools::StereoSignal arrangedSong(const Arrangement& a) {
  tools::StemMix stems = tools::makeStemMix(barStart(a, a.bars), a.bpm);
  tools::StereoSignal song = stems.bass;
  const auto from =
      static_cast<size_t>(std::llround(barStart(a, a.breakdownBar) * song.sampleRate));
  const auto to = static_cast<size_t>(std::llround(barStart(a, a.dropBar) * song.sampleRate));
  for (size_t i = 0; i < song.l.size(); ++i) {
    const bool drums = i < from || i >= to;
    song.l[i] += stems.pad.l[i] + (drums ? stems.drums.l[i] : 0.0f);
    song.r[i] += stems.pad.r[i] + (drums ? stems.drums.r[i] : 0.0f);
  }
  return song;
}

// What the trace said on one frame.
struct TraceRow {
  double t = 0;
  bool cutPending = false, downbeat = false, driving = false;
  std::optional<double> nextSectionIn;
  std::optional<std::string> cutCause, cutKind;
  double armedAt = 0;
};

TraceRow readRow(const std::string& line) {
  const auto j = nlohmann::json::parse(line);
  TraceRow r;
  r.t = j["t"];
  r.cutPending = j["cutPending"];
  const auto& events = j["events"];
  r.downbeat = std::find(events.begin(), events.end(), "downbeat") != events.end();
  if (j["map"].is_object()) {
    r.driving = j["map"]["driving"];
    if (j["map"]["nextSectionIn"].is_number()) r.nextSectionIn = j["map"]["nextSectionIn"];
  }
  if (j["cut"].is_object()) {
    r.cutCause = j["cut"]["cause"];
    r.cutKind = j["cut"]["kind"];
    r.armedAt = j["cut"]["armedAt"];
  }
  return r;
}

class FrameLoopBooking : public ::testing::TestWithParam<Arrangement> {};

TEST_P(FrameLoopBooking, CutIsBookedAheadAndLandsOnTheSectionsDownbeat) {
  const Arrangement& a = GetParam();
  setEngine(makeBuiltinEngine());
  const tools::StereoSignal song = arrangedSong(a);
  const auto map = analysis::buildTrackMap(song.l, song.r, song.sampleRate);
  ASSERT_TRUE(map && map->grid && map->grid->downbeats && map->sections);
  const std::vector<double>& downbeats = *map->grid->downbeats;

  // The map must have found the breakdown: a section starting on one of its downbeats. The
  // section tracker hears a change over a couple of seconds, so the mapped start may lie up to
  // two bars after the moment the drums stop, never before it.
  const double breakdownAt = barStart(a, a.breakdownBar);
  const double bar = analysis::BEATS_PER_BAR * 60.0 / a.bpm;
  const auto& sections = *map->sections;
  const auto boundary = std::find_if(sections.begin(), sections.end(), [&](const auto& s) {
    return s.t >= breakdownAt - 0.002 && s.t <= breakdownAt + 2 * bar;
  });
  ASSERT_NE(boundary, sections.end()) << "no mapped section near " << breakdownAt << " s";
  const double sectionAt = boundary->t;
  // The director cuts a drop or a breakdown as such, and anything else as a shift.
  std::string bookedKind = boundary->kind.value_or("shift");
  if (bookedKind != "drop" && bookedKind != "breakdown") bookedKind = "shift";
  const auto nearestDown = [&](double t) {
    double best = 1e9;
    for (double d : downbeats) best = std::min(best, std::abs(d - t));
    return best;
  };
  ASSERT_LE(nearestDown(sectionAt), 0.002);

  FrameLoopOptions options;
  options.directed = true;
  options.seed = 11;
  MapPlayback play(song, &*map, options);
  std::vector<TraceRow> rows;
  const int frames = static_cast<int>(std::ceil((sectionAt + 2) * 60));
  for (int f = 0; f < frames; ++f) {
    rows.push_back(readRow(traceLine(f, play.step(f / 60.0))));
  }

  // The map drives before the booking horizon opens, so the boundary can be booked.
  const double horizonOpens = sectionAt - visual::BOOK_HORIZON_SEC;
  for (const TraceRow& r : rows) {
    if (r.t >= horizonOpens && r.t < sectionAt) {
      ASSERT_TRUE(r.driving) << "map not driving at " << r.t << " s";
      ASSERT_TRUE(r.nextSectionIn) << r.t;
      EXPECT_NEAR(*r.nextSectionIn, sectionAt - r.t, 1e-6);
    }
  }

  // Exactly one cut in the horizon before the section and just after its start: the booked
  // one, on the map's downbeat where the section starts.
  std::vector<const TraceRow*> cuts;
  for (const TraceRow& r : rows) {
    if (r.cutCause && r.t > horizonOpens) cuts.push_back(&r);
  }
  ASSERT_EQ(cuts.size(), 1u);
  const TraceRow& cut = *cuts.front();
  EXPECT_EQ(*cut.cutCause, "booking");
  EXPECT_EQ(*cut.cutKind, bookedKind);
  EXPECT_LE(std::abs(cut.t - sectionAt), visual::BOUNDARY_MATCH_SEC);
  EXPECT_TRUE(cut.downbeat);
  EXPECT_LE(nearestDown(cut.t), visual::BOUNDARY_MATCH_SEC);

  // Booked ahead: armed within the bar before the section, and pending on every frame from
  // then until it fired.
  EXPECT_LT(cut.armedAt, sectionAt);
  EXPECT_GE(cut.armedAt, sectionAt - bar - visual::BOUNDARY_MATCH_SEC);
  int pending = 0;
  for (const TraceRow& r : rows) {
    if (r.t >= cut.armedAt && r.t < cut.t) {
      EXPECT_TRUE(r.cutPending) << r.t;
      ++pending;
    }
  }
  EXPECT_GE(pending, static_cast<int>(0.5 * bar * 60));
}

std::string arrangementName(const ::testing::TestParamInfo<Arrangement>& param) {
  std::string n = param.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Songs, FrameLoopBooking, ::testing::ValuesIn(ARRANGEMENTS),
                         arrangementName);

}  // namespace
}  // namespace velqa::runtime

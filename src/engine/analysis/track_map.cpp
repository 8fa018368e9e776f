/*
 * Reads, checks, writes and queries track maps. Text goes through a parse that does not throw into
 * validateObject(), which copies members into a TrackMap one by one and stops at the first fault
 * with its reason. A map built in memory takes the same path after being written by toJson(), so
 * one set of rules covers both. The lookups work on sorted times by binary search, and it is the
 * strictly increasing order enforced by validation that lets them do so.
 */
#include "engine/analysis/track_map.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velqa::analysis {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The type test comes first because get<double>() throws on a value that is not a number, such as
// null or text.
bool finiteNumber(const json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

TrackMapResult fail(std::string reason) {
  return TrackMapResult{std::nullopt, std::move(reason)};
}

// A list of finite, strictly increasing numbers; the reason names what is wrong, empty if ok.
enum class ListFault { None, NotList, NonFinite, NotIncreasing };
// Fills out as it goes, so after a fault it may hold part of the list; callers use it only on
// None. An empty list passes.
ListFault readTimes(const json& v, std::vector<double>& out) {
  if (!v.is_array()) return ListFault::NotList;
  out.clear();
  out.reserve(v.size());
  for (const json& e : v) {
    if (!finiteNumber(e)) return ListFault::NonFinite;
    out.push_back(e.get<double>());
  }
  for (size_t i = 1; i < out.size(); ++i) {
    // Written as a negated greater-than, so equal neighbours are refused: 1.0, 1.5, 1.5 fails at
    // the third entry.
    if (!(out[i] > out[i - 1])) return ListFault::NotIncreasing;
  }
  return ListFault::None;
}

// A member of the wrong type counts as absent, so a bad text field never refuses the map.
std::optional<std::string> optionalText(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent optional members are accepted, but a grid, sections or energy member that is present and
// malformed refuses the whole map. A null there is malformed, not absent. An identity that is not
// an object is just ignored.
TrackMapResult validateObject(const json& raw) {
  if (!raw.is_object()) return fail("not an object");
  TrackMap map;
  const auto v = raw.find("v");
  if (v == raw.end() || !v->is_number() || v->get<double>() != TRACK_MAP_VERSION) {
    return fail(std::string("unknown map version ") + (v == raw.end() ? "missing" : v->dump()));
  }
  const auto dur = raw.find("durationSec");
  if (dur == raw.end() || !finiteNumber(*dur) || !(dur->get<double>() > 0)) {
    return fail("bad durationSec");
  }
  map.durationSec = dur->get<double>();
  map.source = optionalText(raw, "source");
  if (const auto id = raw.find("identity"); id != raw.end() && id->is_object()) {
    TrackIdentity t;
    t.title = optionalText(*id, "title");
    t.artist = optionalText(*id, "artist");
    t.isrc = optionalText(*id, "isrc");
    t.audioSha256 = optionalText(*id, "audioSha256");
    map.identity = t;
  }

  // Beats and downbeats may run up to one second past the stated duration: a map of 180 s accepts
  // a beat at 180.9 but not at 181.1.
  const double end = map.durationSec + 1;
  if (const auto g = raw.find("grid"); g != raw.end()) {
    if (!g->is_object()) return fail("grid not an object");
    TrackMapGrid grid;
    const auto bpm = g->find("bpm");
    if (bpm == g->end() || !finiteNumber(*bpm) || !(bpm->get<double>() > 0)) {
      return fail("grid.bpm invalid");
    }
    grid.bpm = bpm->get<double>();
    const auto cls = g->find("class");
    if (cls == g->end() || !cls->is_string() ||
        std::find(std::begin(GRID_CLASSES), std::end(GRID_CLASSES), cls->get<std::string>()) ==
            std::end(GRID_CLASSES)) {
      return fail("grid.class invalid");
    }
    grid.gridClass = cls->get<std::string>();
    const auto beats = g->find("beats");
    if (beats == g->end() || !beats->is_array() || beats->size() < 2) {
      return fail("grid.beats missing/short");
    }
    // The array test above already rules out NotList; it shares a case so that the switch covers
    // every fault.
    switch (readTimes(*beats, grid.beats)) {
      case ListFault::NonFinite:
      case ListFault::NotList:
        return fail("grid.beats has non-finite entries");
      case ListFault::NotIncreasing:
        return fail("grid.beats not strictly increasing");
      case ListFault::None:
        break;
    }
    if (grid.beats.front() < 0 || grid.beats.back() > end) return fail("grid.beats out of range");
    if (const auto d = g->find("downbeats"); d != g->end()) {
      std::vector<double> downs;
      if (readTimes(*d, downs) != ListFault::None) return fail("grid.downbeats invalid");
      for (double t : downs) {
        if (t < 0 || t > end) return fail("grid.downbeats out of range");
      }
      for (double t : downs) {
        // Searching from t plus the tolerance also finds a beat slightly after the downbeat. For a
        // beat at 10.000 and a downbeat at 9.999, the search at 10.001 lands on that beat and the
        // gap is 0.001; a search at 9.999 would return the beat before. If any beat lies within
        // the tolerance, the one found does too.
        const long i = indexAtOrBefore(grid.beats, t + DOWNBEAT_MATCH_SEC);
        if (i < 0 || std::abs(grid.beats[static_cast<size_t>(i)] - t) > DOWNBEAT_MATCH_SEC) {
          return fail("grid.downbeats not a subset of beats");
        }
      }
      grid.downbeats = std::move(downs);
    }
    map.grid = std::move(grid);
  }

  if (const auto s = raw.find("sections"); s != raw.end()) {
    if (!s->is_array()) return fail("sections not an array");
    std::vector<TrackMapSection> sections;
    sections.reserve(s->size());
    for (const json& e : *s) {
      // The object test is repeated below so that t is compared with end() only for an object.
      const auto t = e.is_object() ? e.find("t") : e.end();
      if (!e.is_object() || t == e.end() || !finiteNumber(*t)) return fail("section.t invalid");
      TrackMapSection sec;
      sec.t = t->get<double>();
      sec.kind = optionalText(e, "kind");
      if (!sections.empty() && !(sec.t > sections.back().t)) return fail("sections not increasing");
      sections.push_back(std::move(sec));
    }
    map.sections = std::move(sections);
  }

  if (const auto e = raw.find("energy"); e != raw.end()) {
    const auto rate = e->is_object() ? e->find("rateHz") : e->end();
    if (!e->is_object() || rate == e->end() || !finiteNumber(*rate) || !(rate->get<double>() > 0)) {
      return fail("energy.rateHz invalid");
    }
    TrackMapEnergy energy;
    energy.rateHz = rate->get<double>();
    const auto values = e->find("v");
    // An empty curve has nothing to look up, so it is refused like a malformed one.
    if (values == e->end() || !values->is_array() || values->empty()) {
      return fail("energy.v invalid");
    }
    energy.v.reserve(values->size());
    for (const json& x : *values) {
      // One value outside 0..100 refuses the map; nothing is clamped here.
      if (!finiteNumber(x) || x.get<double>() < 0 || x.get<double>() > 100) {
        return fail("energy.v invalid");
      }
      energy.v.push_back(x.get<double>());
    }
    map.energy = std::move(energy);
  }
  return TrackMapResult{std::move(map), {}};
}

// Unset optionals are left out rather than written as null, because validateObject() would refuse
// a null grid, sections or energy. Members appear in the order they are assigned here.
ordered_json toJson(const TrackMap& m) {
  ordered_json o;
  o["v"] = m.v;
  o["durationSec"] = m.durationSec;
  if (m.source) o["source"] = *m.source;
  if (m.identity) {
    ordered_json id = ordered_json::object();
    if (m.identity->title) id["title"] = *m.identity->title;
    if (m.identity->artist) id["artist"] = *m.identity->artist;
    if (m.identity->isrc) id["isrc"] = *m.identity->isrc;
    if (m.identity->audioSha256) id["audioSha256"] = *m.identity->audioSha256;
    o["identity"] = id;
  }
  if (m.grid) {
    ordered_json g;
    g["bpm"] = m.grid->bpm;
    g["class"] = m.grid->gridClass;
    g["beats"] = m.grid->beats;
    if (m.grid->downbeats) g["downbeats"] = *m.grid->downbeats;
    o["grid"] = g;
  }
  if (m.sections) {
    ordered_json list = ordered_json::array();
    for (const TrackMapSection& s : *m.sections) {
      ordered_json e;
      e["t"] = s.t;
      if (s.kind) e["kind"] = *s.kind;
      list.push_back(e);
    }
    o["sections"] = list;
  }
  if (m.energy) {
    ordered_json e;
    e["rateHz"] = m.energy->rateHz;
    e["v"] = m.energy->v;
    o["energy"] = e;
  }
  return o;
}

}  // namespace

TrackMapResult validateTrackMap(std::string_view text) {
  json raw = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Failed parsing yields a discarded value instead of an exception, so it must be caught before
  // the object checks.
  if (raw.is_discarded()) return fail("not an object");
  return validateObject(raw);
}

TrackMapResult validateTrackMap(const TrackMap& map) {
  return validateTrackMap(trackMapToJson(map));
}

std::string trackMapToJson(const TrackMap& map, int indent) {
  // Non-finite numbers become null, which validation then refuses.
  return toJson(map).dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// The limit is inclusive: 180 s and 182 s match. A NaN duration matches nothing.
bool mapMatchesDuration(const TrackMap& map, double durationSec) {
  return std::abs(map.durationSec - durationSec) <= MAP_DURATION_TOLERANCE_SEC;
}

long indexAtOrBefore(std::span<const double> times, double t) {
  // The negated comparison also sends a NaN t to -1.
  if (times.empty() || !(t >= times.front())) return -1;
  // upper_bound finds the first time later than t, so the entry before it is the answer, and a t
  // equal to an entry returns that entry.
  const auto it = std::upper_bound(times.begin(), times.end(), t);
  return static_cast<long>(it - times.begin()) - 1;
}

std::optional<double> nextAfter(std::span<const double> times, double t) {
  // Before the first time the index is -1, so next becomes 0 and the first time is returned; for
  // an empty list 0 already equals the size.
  const size_t next = static_cast<size_t>(indexAtOrBefore(times, t) + 1);
  if (next >= times.size()) return std::nullopt;
  return times[next];
}

// For times 0, 0.5 and 1.0, t = 0.6 gives index 1, phase 0.2 and length 0.5; t = 1.0 has no
// following time and gives none.
std::optional<PhaseAt> phaseAt(std::span<const double> times, double t) {
  const long i = indexAtOrBefore(times, t);
  if (i < 0 || static_cast<size_t>(i) + 1 >= times.size()) return std::nullopt;
  const double a = times[static_cast<size_t>(i)], b = times[static_cast<size_t>(i) + 1];
  if (!(b > a)) return std::nullopt;
  return PhaseAt{i, (t - a) / (b - a), b - a};
}

// Returns a copy of the section, so the result stays usable after the map is gone. Before the
// first section there is none.
std::optional<SectionAt> sectionAt(const TrackMap& map, double t) {
  if (!map.sections || map.sections->empty()) return std::nullopt;
  const auto& list = *map.sections;
  const auto after = std::upper_bound(list.begin(), list.end(), t,
                                      [](double x, const TrackMapSection& s) { return x < s.t; });
  const long i = static_cast<long>(after - list.begin()) - 1;
  if (i < 0) return std::nullopt;
  SectionAt out;
  out.index = i;
  out.section = list[static_cast<size_t>(i)];
  if (static_cast<size_t>(i) + 1 < list.size()) out.nextIn = list[static_cast<size_t>(i) + 1].t - t;
  return out;
}

// Takes the nearest sample without interpolating: at 2 Hz, t = 2.3 gives 4.6, so sample 5.
std::optional<double> energyAt(const TrackMap& map, double t) {
  if (!map.energy || map.energy->v.empty() || !std::isfinite(t)) return std::nullopt;
  const auto& v = map.energy->v;
  const double k = std::round(t * map.energy->rateHz);
  const double last = static_cast<double>(v.size() - 1);
  // Clamping happens before the cast, since a negative or oversized double must not become an
  // index; NaN would pass through the clamp, hence the finite test above.
  return v[static_cast<size_t>(std::clamp(k, 0.0, last))];
}

}  // namespace velqa::analysis

/*
 * Turns JSON control messages into typed records, or into a reason for refusal, and carries timed
 * source snapshots from a sender to a receiver. validateCastMessage() checks the envelope and
 * hands the object to one function per message kind, which stops at the first fault. The caller
 * passes accepted messages to CastReceiver, where accept() queues snapshots and read() picks the
 * one due at the playout position, with limits scaled by the last wire rate. Beat hints take a
 * separate path: hintsToTrackMap() needs the meta message's rate and start sample to place them in
 * track time. CastSourceEmitter paces the opposite direction and writes its text through
 * castSourcesJson().
 */
#include "engine/analysis/cast_protocol.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace velqa::analysis {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- validation helpers --------------------------------------------------------------------

CastValidation refuse(std::string reason) {
  return CastValidation{std::nullopt, std::move(reason)};
}

// A value as a reason shows it: texts as they are, everything else as JSON.
std::string shown(const json& o, const char* key) {
  // A missing member shows as "none", so an empty object is refused with "unknown cast version
  // none".
  const auto it = o.find(key);
  if (it == o.end()) return "none";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool finiteNumber(const json& v) {
  // The type test must come first, because get<double>() throws on a value that is not a number.
  return v.is_number() && std::isfinite(v.get<double>());
}

// A stream sample index: a JSON number with an integral value in 0..2^53-1.
std::optional<int64_t> sampleIndex(const json& v) {
  // The parser stores a non-negative integer literal as unsigned, a negative one as signed and one
  // with a fraction or exponent as float, so 48000, 48000.0 and 4.8e4 all give 48000. Unsigned is
  // tested first because is_number_integer() also holds for it, and a huge value read as int64_t
  // could wrap to a negative one.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(MAX_STREAM_SAMPLE)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0 || i > MAX_STREAM_SAMPLE) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is checked before the cast below, since converting a double that int64_t cannot
    // hold is undefined behaviour.
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(MAX_STREAM_SAMPLE) ||
        std::floor(d) != d)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Length in UTF-16 code units of UTF-8 text (a four-byte sequence is a surrogate pair).
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (const unsigned char c : s) {
    // Continuation bytes (10xxxxxx) add nothing; the lead byte counts for its whole sequence. A
    // two-byte "é" gives 1 and a four-byte emoji gives 2. The unsigned loop variable matters: a
    // signed char would never reach 0xF0.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool shortText(const json& v) {
  return v.is_string() && utf16Length(v.get_ref<const std::string&>()) <= MAX_STR;
}

// Member names every plain object has in a script receiver's object model: a source id equal
// to one of them would look up the prototype instead of the map entry there.
bool reservedId(const std::string& id) {
  static const std::set<std::string> reserved = {
      "constructor",      "toString",         "toLocaleString",       "valueOf",
      "hasOwnProperty",   "isPrototypeOf",    "propertyIsEnumerable", "__proto__",
      "__defineGetter__", "__defineSetter__", "__lookupGetter__",     "__lookupSetter__"};
  return reserved.count(id) > 0;
}

// Both bounds are inclusive. `out` is written even when the value is out of range, so a caller
// must drop the record on false, as sourceFrame() does.
bool inRange(const json& o, const char* key, double lo, double hi, double& out) {
  const auto it = o.find(key);
  if (it == o.end() || !finiteNumber(*it)) return false;
  out = it->get<double>();
  return out >= lo && out <= hi;
}

bool boolean(const json& o, const char* key, bool& out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Every member read here is required, and one bad member rejects the whole entry; there are no
// defaults for partial frames.
std::optional<SourceFrame> sourceFrame(const json& e) {
  if (!e.is_object()) return std::nullopt;
  SourceFrame s;
  const auto id = e.find("id");
  if (id == e.end() || !id->is_string()) return std::nullopt;
  s.id = id->get<std::string>();
  const size_t idLen = utf16Length(s.id);
  // An id needs at least one code unit, while label and kind below may be empty.
  if (idLen < 1 || idLen > MAX_STR || reservedId(s.id)) return std::nullopt;
  for (const auto& [key, out] : {std::pair<const char*, std::string*>{"label", &s.label},
                                 std::pair<const char*, std::string*>{"kind", &s.kind}}) {
    const auto it = e.find(key);
    if (it == e.end() || !shortText(*it)) return std::nullopt;
    *out = it->get<std::string>();
  }
  const auto prov = e.find("provenance");
  if (prov == e.end() || !prov->is_string()) return std::nullopt;
  s.provenance = prov->get<std::string>();
  if (std::none_of(std::begin(PROVENANCES), std::end(PROVENANCES),
                   [&](const char* p) { return s.provenance == p; }))
    return std::nullopt;
  if (!boolean(e, "active", s.active) || !boolean(e, "onset", s.onset)) return std::nullopt;
  if (!inRange(e, "confidence", 0, 1, s.confidence) || !inRange(e, "amp", 0, 1, s.amp) ||
      !inRange(e, "onsetStrength", 0, 1, s.onsetStrength) ||
      !inRange(e, "brightness", 0, 1, s.brightness) || !inRange(e, "hue", 0, 1, s.hue) ||
      !inRange(e, "pan", -1, 1, s.pan))
    return std::nullopt;
  return s;
}

// A list of strictly increasing sample indices (at most MAX_HINTS).
enum class ListFault { None, TooLarge, BadEntry, NotIncreasing };
ListFault sampleList(const json& v, std::vector<int64_t>& out) {
  // `v` must already be known to be an array. The size is checked before reserve(), so an
  // oversized list costs no allocation. After a fault `out` may hold part of the list and must not
  // be used.
  if (v.size() > MAX_HINTS) return ListFault::TooLarge;
  out.clear();
  out.reserve(v.size());
  for (const json& e : v) {
    const auto s = sampleIndex(e);
    if (!s) return ListFault::BadEntry;
    out.push_back(*s);
  }
  // Strict order also rules out duplicates, and hints() depends on it for its binary search.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] <= out[i - 1]) return ListFault::NotIncreasing;
  return ListFault::None;
}

// ---- the three kinds -----------------------------------------------------------------------

CastValidation meta(const json& o) {
  CastMessage m;
  m.kind = CastMessage::Kind::Meta;
  const auto rate = o.find("sampleRate");
  // Zero and negative rates are refused because streamSampleToTrackSec() divides by this value.
  if (rate == o.end() || !finiteNumber(*rate) || rate->get<double>() <= 0)
    return refuse("bad sampleRate");
  m.meta.sampleRate = rate->get<double>();
  const auto start = o.find("startSample");
  const auto startIndex = start == o.end() ? std::nullopt : sampleIndex(*start);
  if (!startIndex) return refuse("bad startSample");
  m.meta.startSample = *startIndex;
  // Absent is fine, but a member that is present must be valid: an explicit null is refused too.
  if (const auto d = o.find("durationSec"); d != o.end()) {
    if (!finiteNumber(*d) || d->get<double>() <= 0) return refuse("bad durationSec");
    m.meta.durationSec = d->get<double>();
  }
  if (const auto id = o.find("identity"); id != o.end()) {
    if (!id->is_object()) return refuse("bad identity");
    TrackIdentity ident;
    for (const auto& [key, out] :
         {std::pair<const char*, std::optional<std::string>*>{"title", &ident.title},
          {"artist", &ident.artist},
          {"isrc", &ident.isrc},
          {"audioSha256", &ident.audioSha256}}) {
      const auto it = id->find(key);
      // Each identity member may be missing on its own, so an empty object still sets an identity,
      // with no fields filled.
      if (it == id->end()) continue;
      if (!shortText(*it)) return refuse("bad identity");
      *out = it->get<std::string>();
    }
    m.meta.identity = ident;
  }
  return CastValidation{std::move(m), ""};
}

CastValidation hints(const json& o) {
  CastMessage m;
  m.kind = CastMessage::Kind::Hints;
  const auto beats = o.find("beats");
  // Two beats are the least that give an interval, which hintsToTrackMap() needs for a tempo.
  if (beats == o.end() || !beats->is_array() || beats->size() < 2)
    return refuse("hints.beats missing/short");
  switch (sampleList(*beats, m.hints.beats)) {
    case ListFault::TooLarge:
      return refuse("hints.beats too large");
    case ListFault::BadEntry:
      return refuse("hints.beats has bad entries (want non-negative integer sample indices)");
    case ListFault::NotIncreasing:
      return refuse("hints.beats not strictly increasing");
    case ListFault::None:
      break;
  }
  if (const auto d = o.find("downbeats"); d != o.end()) {
    std::vector<int64_t> downs;
    if (!d->is_array() || sampleList(*d, downs) != ListFault::None)
      return refuse("hints.downbeats invalid");
    for (const int64_t s : downs) {
      // Downbeats must match a beat's sample exactly: with beats 0, 24000 and 48000, a downbeat at
      // 24001 is refused.
      if (!std::binary_search(m.hints.beats.begin(), m.hints.beats.end(), s))
        return refuse("hints.downbeats not a subset of beats");
    }
    m.hints.downbeats = std::move(downs);
  }
  return CastValidation{std::move(m), ""};
}

CastValidation sources(const json& o) {
  CastMessage m;
  m.kind = CastMessage::Kind::Sources;
  const auto at = o.find("atSample");
  const auto atIndex = at == o.end() ? std::nullopt : sampleIndex(*at);
  if (!atIndex) return refuse("bad atSample");
  m.sources.atSample = *atIndex;
  const auto list = o.find("sources");
  if (list == o.end() || !list->is_array() || list->empty()) return refuse("sources missing/empty");
  if (list->size() > MAX_SOURCES) return refuse("sources too large");
  for (const json& e : *list) {
    auto s = sourceFrame(e);
    if (!s) return refuse("sources has invalid entries (want full SourceFrames, ranges checked)");
    m.sources.sources.push_back(std::move(*s));
  }
  std::set<std::string> ids;
  // Runs after all entries have been checked, so an invalid entry is reported ahead of a duplicate
  // id.
  for (const auto& s : m.sources.sources) {
    if (!ids.insert(s.id).second) return refuse("sources has duplicate ids");
  }
  return CastValidation{std::move(m), ""};
}

double round3(double x) {
  return std::round(x * 1000) / 1000;
}
double round2(double x) {
  return std::round(x * 100) / 100;
}

}  // namespace

// ---- validation ----------------------------------------------------------------------------

CastValidation validateCastMessage(std::string_view raw) {
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  const json o = json::parse(raw, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return refuse("not an object");
  const auto v = o.find("v");
  // Compared as a double, so 1 and 1.0 both pass. The version is settled before the kind is looked
  // at.
  if (v == o.end() || !v->is_number() || v->get<double>() != CAST_PROTOCOL_VERSION)
    return refuse("unknown cast version " + shown(o, "v"));
  const auto k = o.find("k");
  // A kind that is not a text becomes "", which matches no branch and ends in the refusal below
  // with its JSON form.
  const std::string kind = k != o.end() && k->is_string() ? k->get<std::string>() : "";
  if (kind == "meta") return meta(o);
  if (kind == "hints") return hints(o);
  if (kind == "sources") return sources(o);
  return refuse("unknown message kind " + shown(o, "k"));
}

double streamSampleToTrackSec(int64_t streamSample, const CastMeta& meta) {
  // Samples before the track's start give negative seconds. Validated indices lie in 0..2^53-1, so
  // the subtraction cannot overflow. With startSample 48000 and a rate of 48000, sample 72000
  // gives 0.5.
  return static_cast<double>(streamSample - meta.startSample) / meta.sampleRate;
}

// ---- hints to a track map ------------------------------------------------------------------

std::optional<TrackMap> hintsToTrackMap(const CastHints& hints, const CastMeta& meta) {
  // The negated comparison also catches NaN.
  if (!(meta.sampleRate > 0)) return std::nullopt;
  const auto seconds = [&](int64_t s) { return round3(streamSampleToTrackSec(s, meta)); };
  std::vector<double> beats;
  for (const int64_t s : hints.beats) {
    const double t = seconds(s);
    if (t < 0) continue;
    if (meta.durationSec && t > *meta.durationSec) continue;
    // Rounding to milliseconds can merge distinct samples: at 48000 Hz, samples 0 and 10 both
    // become 0.000. Order is therefore tested again and the second one dropped.
    if (!beats.empty() && !(t > beats.back())) continue;
    beats.push_back(t);
  }
  if (beats.size() < 2) return std::nullopt;
  std::vector<double> downs;
  if (hints.downbeats) {
    for (const int64_t s : *hints.downbeats) {
      const double t = seconds(s);
      if (t < 0) continue;
      // An exact match of doubles works here because beats and downbeats pass through the same
      // conversion and rounding. A downbeat whose time was filtered out of the beats goes as well.
      if (!std::binary_search(beats.begin(), beats.end(), t)) continue;
      if (!downs.empty() && !(t > downs.back())) continue;
      downs.push_back(t);
    }
  }
  std::vector<double> intervals;
  for (size_t i = 1; i < beats.size(); ++i) {
    const double d = beats[i] - beats[i - 1];
    // Gaps outside 0.2 to 2.5 s (300 down to 24 BPM) stay in the beat list but do not influence
    // tempo or steadiness.
    if (d > 0.2 && d < 2.5) intervals.push_back(d);
  }
  if (intervals.empty()) return std::nullopt;
  std::vector<double> sorted = intervals;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper of the two middle values: 0.50 and 0.52 give 0.52, hence
  // 115.38 BPM.
  const double med = sorted[sorted.size() / 2];
  if (!(med > 0)) return std::nullopt;
  // The spread is taken around the median, not the mean, and divided by it. Intervals 0.48, 0.50
  // and 0.52 give about 0.0163 / 0.50 = 0.033, which is "steady".
  double sq = 0;
  for (const double d : intervals) sq += (d - med) * (d - med);
  const double cv = std::sqrt(sq / static_cast<double>(intervals.size())) / med;

  TrackMapGrid grid;
  grid.bpm = round2(60 / med);
  grid.gridClass = cv < 0.02 ? "tight" : cv < 0.06 ? "steady" : cv < 0.15 ? "loose" : "rubato";
  grid.beats = beats;
  if (downs.size() >= 2) grid.downbeats = downs;
  TrackMap map;
  map.v = TRACK_MAP_VERSION;
  // Without a stated duration the track ends one beat after the last: a final beat at 10 s and 120
  // BPM give 10.5 s.
  map.durationSec = meta.durationSec ? *meta.durationSec : round3(beats.back() + 60 / grid.bpm);
  map.source = "cast/1";
  map.grid = std::move(grid);
  TrackMapResult checked = validateTrackMap(map);
  if (!checked.ok()) return std::nullopt;
  return map;
}

// ordered_json keeps the members in insertion order. Texts must be valid UTF-8, as dump() throws
// otherwise, and a non-finite number is written as null, which inRange() refuses on the receiving
// side.
std::string castSourcesJson(int64_t atSample, const std::vector<SourceFrame>& sources) {
  ordered_json o;
  o["k"] = "sources";
  o["v"] = CAST_PROTOCOL_VERSION;
  o["atSample"] = atSample;
  ordered_json list = ordered_json::array();
  for (const SourceFrame& s : sources) {
    ordered_json e;
    e["id"] = s.id;
    e["label"] = s.label;
    e["kind"] = s.kind;
    e["provenance"] = s.provenance;
    e["confidence"] = s.confidence;
    e["active"] = s.active;
    e["amp"] = s.amp;
    e["onset"] = s.onset;
    e["onsetStrength"] = s.onsetStrength;
    e["pan"] = s.pan;
    e["brightness"] = s.brightness;
    e["hue"] = s.hue;
    list.push_back(std::move(e));
  }
  o["sources"] = std::move(list);
  return o.dump();
}

// ---- receiver ------------------------------------------------------------------------------

void CastReceiver::reset() {
  // The rate matters even before the first meta message, because read() uses it to turn its limits
  // from seconds into samples.
  wireRate_ = CAST_DEFAULT_WIRE_RATE;
  queue_.clear();
  applied_.reset();
  appliedQuiet_.clear();
}

void CastReceiver::accept(const CastMessage& message) {
  switch (message.kind) {
    case CastMessage::Kind::Meta:
      wireRate_ = message.meta.sampleRate;
      break;
    case CastMessage::Kind::Sources:
      // The limit drops by arrival, not by atSample: the entry that has waited longest goes first.
      queue_.push_back(message.sources);
      while (queue_.size() > CAST_QUEUE_LIMIT) queue_.pop_front();
      break;
    case CastMessage::Kind::Hints:
      break;
  }
}

std::optional<std::vector<SourceFrame>> CastReceiver::read(std::optional<double> playoutSample) {
  // Without a playout position nothing is touched, so queued snapshots wait until the clock is
  // known.
  if (!playoutSample) return std::nullopt;
  const double playout = *playoutSample;
  // At 48000 Hz the limits are 14400 samples back and 240000 ahead. With playout at 100000, an
  // entry at 110000 stays queued, one at 340001 is discarded, one at 85000 is stale, and of 90000
  // and 99000 the latter is applied.
  const double stale = CAST_STALE_SEC * wireRate_;
  const double futureLimit = playout + CAST_FUTURE_SEC * wireRate_;
  // The whole queue is scanned: snapshots may arrive out of order, and a far-future entry at
  // the head must not hold back due ones behind it.
  std::optional<CastSources> ready;
  std::deque<CastSources> keep;
  for (auto& entry : queue_) {
    const auto at = static_cast<double>(entry.atSample);
    if (at > playout) {
      if (at <= futureLimit) keep.push_back(std::move(entry));
      continue;
    }
    if (playout - at > stale) continue;
    // Due entries are not put back in the queue, so an older one passed over here is gone along
    // with its onsets. On equal samples the first to arrive wins.
    if (!ready || entry.atSample > ready->atSample) ready = std::move(entry);
  }
  queue_ = std::move(keep);
  if (ready) {
    applied_ = std::move(ready);
    // The quiet copy is made once, when the snapshot is applied, and serves later frames until
    // another is due.
    appliedQuiet_ = applied_->sources;
    for (SourceFrame& s : appliedQuiet_) {
      s.onset = false;
      s.onsetStrength = 0;
    }
    return applied_->sources;
  }
  if (!applied_) return std::nullopt;
  // A stale snapshot stays in applied_, so appliedAt() still reports it although nothing is
  // returned.
  if (playout - static_cast<double>(applied_->atSample) > stale) return std::nullopt;
  return appliedQuiet_;
}

// ---- sender --------------------------------------------------------------------------------

std::optional<std::string> CastSourceEmitter::frame(double nowSec,
                                                    std::optional<double> playoutSample,
                                                    const std::vector<SourceFrame>& sources,
                                                    Origin origin) {
  // Leaves before lastEmit_ is touched, so a frame that cannot send does not delay the next one.
  if (origin == Origin::Wire || sources.empty() || !playoutSample) return std::nullopt;
  const bool fired =
      std::any_of(sources.begin(), sources.end(), [](const SourceFrame& s) { return s.onset; });
  // The first call has no lastEmit_ and sends at once. An onset skips the wait and restarts it:
  // after a message at 1.00 s, a quiet frame at 1.05 sends nothing, an onset at 1.06 goes out, and
  // quiet frames resume at about 1.16.
  if (!fired && lastEmit_ && nowSec - *lastEmit_ < CAST_EMIT_INTERVAL_SEC) return std::nullopt;
  lastEmit_ = nowSec;
  // The receiver accepts integral sample positions only, so a fractional playout position is
  // rounded to the nearest sample.
  return castSourcesJson(std::llround(*playoutSample), sources);
}

}  // namespace velqa::analysis

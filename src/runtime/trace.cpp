/*
 * Turns one stepped frame of the loop into a line of JSON and appends such lines to a file.
 * traceLine() copies values out of the step's frame, state and director parts and returns the text
 * without a line break. TraceWriter owns the C file handle and adds the line break. The calls go
 * open(), write() per line, flush() when another process is following, then close(), whose answer
 * also covers data that was still buffered.
 */
#include "runtime/trace.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace velqa::runtime {

double monotonicSec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string traceLine(long long frameIndex, const LoopStep& step, std::optional<double> monoSec) {
  using nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are assigned, so moving an assignment changes the
  // layout of the line.
  ordered_json j;
  const auto& f = step.frame;
  const auto& s = step.state;
  j["t"] = f.timeSec;
  j["frame"] = frameIndex;
  if (monoSec) j["mono"] = *monoSec;
  j["world"] = s.world.id;
  j["next"] = s.nextWorld ? ordered_json(s.nextWorld->id) : ordered_json(nullptr);
  j["blend"] = s.blend;
  j["energy"] = f.energy;
  j["sensitivity"] = step.sensitivity;
  j["instrumentDrive"] = step.instrumentDriven;
  j["detected"] = f.detected ? f.detected->size() : 0;
  j["stemDriven"] = step.stemDriven;
  // Who drives the instruments: each source's id, provenance, level and onset.
  if (f.sources) {
    ordered_json sources = ordered_json::array();
    for (const auto& src : *f.sources) {
      // The level is rounded to three decimals to keep lines short: 0.12345 becomes 123.45, then
      // 123, then 0.123.
      sources.push_back({{"id", src.id},
                         {"provenance", src.provenance},
                         {"amp", std::round(src.amp * 1000) / 1000},
                         {"onset", src.onset}});
    }
    j["sources"] = std::move(sources);
  } else {
    // null means the frame carries no source list; a list without entries gives an empty array
    // instead.
    j["sources"] = nullptr;
  }
  int voiceOnsets = 0;
  for (const auto& v : f.voices) voiceOnsets += v.onset;
  j["voiceOnsets"] = voiceOnsets;
  if (f.beat) {
    j["bpm"] = f.beat->bpm;
    j["confidence"] = f.beat->confidence;
    j["beatIndex"] = step.beatIndex ? ordered_json(*step.beatIndex) : ordered_json(nullptr);
    j["barIndex"] = f.beat->bpm > 0 ? ordered_json(f.beat->barIndex) : ordered_json(nullptr);
    j["beatPhase"] = f.beat->beatPhase;
    j["barPhase"] = f.beat->barPhase;
    // Unlike its neighbours, this key is left out rather than set to null when there is no lead or
    // no beat.
    if (step.beatLead) j["lead"] = std::round(*step.beatLead * 1e5) / 1e5;
  } else {
    // Without a beat these keys are still written, so a reader can look them up on any line.
    for (const char* k : {"bpm", "confidence", "beatIndex", "barIndex", "beatPhase", "barPhase"})
      j[k] = nullptr;
  }
  // The track map's reading, when one is loaded and fed.
  if (f.map) {
    ordered_json m;
    m["trust"] = f.map->trust;
    m["driving"] = f.map->driving;
    m["nextDownbeatIn"] = f.map->nextDownbeatIn ? ordered_json(*f.map->nextDownbeatIn) : nullptr;
    m["nextSectionIn"] = f.map->nextSection ? ordered_json(f.map->nextSection->in) : nullptr;
    m["nextSectionKind"] = f.map->nextSection ? ordered_json(f.map->nextSection->kind) : nullptr;
    j["map"] = std::move(m);
  } else {
    j["map"] = nullptr;
  }
  j["section"] = step.lastSection ? ordered_json(*step.lastSection) : ordered_json(nullptr);
  ordered_json events = ordered_json::array();
  if (f.beat && f.beat->onBeat) events.push_back("beat");
  if (f.beat && f.beat->onDownbeat) events.push_back("downbeat");
  if (step.section.change) events.push_back("section:" + step.section.kindName());
  const auto& cut = step.director.cut;
  if (cut) events.push_back(std::string("cut:") + analysis::sectionKindName(cut->kind));
  for (const std::string& id : step.director.picks) events.push_back("pick:" + id);
  j["events"] = std::move(events);
  j["prewarm"] = s.prewarmWorld ? ordered_json(s.prewarmWorld->id) : ordered_json(nullptr);
  j["cutPending"] = s.cutPending.value_or(false);
  if (cut) {
    j["cut"] = {{"kind", analysis::sectionKindName(cut->kind)},
                {"cause", visual::cutCauseName(cut->cause)},
                {"level", visual::gridLevelName(cut->level)},
                {"armedAt", cut->armedAt},
                {"capAt", cut->capAt ? ordered_json(*cut->capAt) : ordered_json(nullptr)},
                {"fade", cut->fade},
                {"holdDeadline", cut->holdDeadline}};
  } else {
    j["cut"] = nullptr;
  }
  // dump() without an indent gives a single line and escapes line breaks inside strings. It throws
  // when a string is not valid UTF-8.
  return j.dump();
}

TraceWriter::~TraceWriter() {
  // Closes a file the caller left open, but a failure here goes unreported; call close() to learn
  // of it.
  if (file_) std::fclose(file_);
}

bool TraceWriter::open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_ && error) *error = path + ": " + std::strerror(errno);
  return file_ != nullptr;
}

bool TraceWriter::write(const std::string& line) {
  if (!file_) return false;
  // The stream is buffered, so a full disk may show only at a later write, flush() or close().
  return std::fputs(line.c_str(), file_) >= 0 && std::fputc('\n', file_) != EOF;
}

void TraceWriter::flush() {
  if (file_) std::fflush(file_);
}

bool TraceWriter::close(std::string* error) {
  if (!file_) return true;
  const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  // fclose() may overwrite errno, so the reason for a failed flush is saved first.
  const int savedErrno = errno;
  const bool closed = std::fclose(file_) == 0;
  // The handle is gone even when fclose() fails; clearing it keeps the destructor from closing it
  // twice.
  file_ = nullptr;
  if ((!ok || !closed) && error) *error = std::strerror(ok ? errno : savedErrno);
  return ok && closed;
}

}  // namespace velqa::runtime

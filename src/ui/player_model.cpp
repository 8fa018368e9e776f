/*
 * Decides what the player shows and does, as plain state and arithmetic with no drawing. The
 * PlayerScreen setters for source, world, director and sensitivity first compare with the stored
 * value, and a real change restamps the activity time that controlsShown measures from. Toasts and
 * the live chip work the same way: a start time is kept and compared with the caller's clock on
 * each query, so no timer has to fire, but calls must share one clock in milliseconds. Training
 * rows travel as JSON text from trainingRow to appendTrainingRow, which parses them back into the
 * stored array.
 */
#include "ui/player_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/visual/catalogue.h"
#include "engine/visual/engine.h"

namespace velqa::ui {

using nlohmann::ordered_json;

std::string initialSceneId(const std::optional<std::string>& worldOption,
                           platform::KeyValueStore& session) {
  // A name that findWorld does not know falls through to the hand-over, which is tested only for
  // being non-empty.
  if (worldOption && findWorld(*worldOption)) return *worldOption;
  if (auto handOver = session.get(SCENE_KEY); handOver && !handOver->empty()) return *handOver;
  return DEFAULT_WORLD;
}

int volumeOf(const std::string& sceneId) {
  for (const auto& w : visual::volume2Worlds()) {
    if (w.id == sceneId) return 2;
  }
  return 1;
}

bool adaptiveResolution(platform::KeyValueStore& settings) {
  const auto v = settings.get(ADAPT_KEY);
  return !(v && *v == "0");
}

double roundHalfUp(double value, double step) {
  // The small bias keeps values that are a half step in decimal (0.125 stored as 0.12499...)
  // rounding upward as written.
  return std::floor(value / step + 0.5 + 1e-9) * step;
}

double snapSensitivity(double value) {
  // NaN would pass through clamp unchanged, so it is caught here; an infinity also gives the
  // default and not the nearer limit.
  if (!std::isfinite(value)) return SENSITIVITY_DEFAULT;
  const double v = std::clamp(value, SENSITIVITY_MIN, SENSITIVITY_MAX);
  // Rounded on the grid, then to two decimals so that 0.55 is exactly the literal 0.55.
  return std::round(roundHalfUp(v, SENSITIVITY_STEP) * 100) / 100;
}

namespace {

// Rounded and tidied to the step's decimals, so the JSON text shows 0.29 and not 0.29000000001.
double rounded(double value, double step, double decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(roundHalfUp(value, step) * scale) / scale;
}

}  // namespace

std::string trainingRow(const std::string& src, const std::optional<std::string>& world,
                        const analysis::MusicalFrame& frame) {
  ordered_json row;
  row["src"] = src;
  // Without a world the member is left out, not written as null.
  if (world) row["world"] = *world;
  row["t"] = rounded(frame.timeSec, 0.01, 2);
  row["energy"] = rounded(frame.energy, 0.001, 3);
  row["build"] = rounded(frame.buildArc, 0.01, 2);
  const analysis::CalibratedAxes& c = frame.cal;
  ordered_json cal;
  const std::pair<const char*, double> axes[] = {
      {"energy", c.energy},     {"panSpread", c.panSpread}, {"onsetDensity", c.onsetDensity},
      {"tonality", c.tonality}, {"dynamics", c.dynamics},   {"brightness", c.brightness},
      {"bass", c.bass},         {"width", c.width},         {"voices", c.voices}};
  for (const auto& [name, value] : axes) cal[name] = rounded(value, 0.01, 2);
  row["cal"] = std::move(cal);
  return row.dump();
}

bool appendTrainingRow(platform::KeyValueStore& store, const std::string& rowJson) {
  // Printed before the store is touched, so the row reaches stderr even when false is returned.
  std::fprintf(stderr, "%s %s\n", TRAIN_TAG, rowJson.c_str());
  ordered_json log = ordered_json::array();
  try {
    if (auto text = store.get(TRAIN_KEY)) log = ordered_json::parse(*text);
    // A stored value that is valid JSON but no array returns before any write, as a parse error
    // does. A missing key starts an empty log.
    if (!log.is_array()) return false;
    log.push_back(ordered_json::parse(rowJson));
  } catch (const std::exception&) {
    return false;
  }
  if (log.size() > TRAINING_LOG_MAX) {
    // Rows are appended at the end, so the oldest are at the front: 801 rows lose one, and a
    // stored log of 850 loses 51 at its next append.
    log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - TRAINING_LOG_MAX));
  }
  return store.set(TRAIN_KEY, log.dump());
}

std::string worldLabel(const visual::DirectorState& state) {
  if (state.nextWorld) return state.world.name + " → " + state.nextWorld->name;
  return state.world.name;
}

std::optional<std::string> TransitionWatch::update(const visual::DirectorState& state) {
  std::optional<std::string> next;
  if (state.nextWorld) next = state.nextWorld->id;
  std::optional<std::string> fresh;
  if (next && next != previousNext_) fresh = next;
  // Stored even when empty, so a later fade to the same world counts as new. The sequence none, A,
  // A, none, A reports A twice, on its first frame each time.
  previousNext_ = next;
  return fresh;
}

PlayerScreen::PlayerScreen(std::string sceneId, double nowMs)
    : sceneId_(std::move(sceneId)), volume_(volumeOf(sceneId_)), lastActivityMs_(nowMs) {}

void PlayerScreen::setDirected(bool on, double nowMs) {
  if (on == directed_) return;
  directed_ = on;
  activity(nowMs);
}

void PlayerScreen::setSceneId(const std::string& id, double nowMs) {
  if (id == sceneId_) return;
  sceneId_ = id;
  activity(nowMs);
}

void PlayerScreen::setLoaded(bool on, double nowMs) {
  if (on == loaded_) return;
  loaded_ = on;
  activity(nowMs);
}

void PlayerScreen::setSensitivity(double value, double nowMs) {
  const double v = snapSensitivity(value);
  if (v == sensitivity_) return;
  sensitivity_ = v;
  activity(nowMs);
}

void PlayerScreen::chooseVolume(int volume, double nowMs) {
  volume_ = volume == 2 ? 2 : 1;
  const auto worlds = visual::volumeWorlds(volume_);
  // Choosing the current volume again also returns to its first world. An empty list changes the
  // volume but keeps the world.
  if (!worlds.empty()) setSceneId(worlds.front().id, nowMs);
}

void PlayerScreen::setHover(bool on, double nowMs) {
  // Only the step from outside to inside restamps activity. After a rest longer than the idle
  // time, the controls therefore start hiding as soon as the pointer leaves.
  if (on && !hover_) activity(nowMs);
  hover_ = on;
}

bool PlayerScreen::controlsShown(double nowMs) const {
  if (!loaded_) return true;
  const bool idle = (nowMs - lastActivityMs_) / 1000 > CONTROLS_IDLE_SEC;
  return !idle || hover_;
}

SpaceAction PlayerScreen::space(bool widgetHasFocus) const {
  if (widgetHasFocus || !directed_) return SpaceAction::Ignore;
  return trainingMode_ ? SpaceAction::MarkOnly : SpaceAction::Transition;
}

void PlayerScreen::toggleTraining(double nowMs) {
  trainingMode_ = !trainingMode_;
  showToast(trainingMode_ ? TOAST_TRAINING_ON : TOAST_TRAINING_OFF, nowMs);
}

void PlayerScreen::toggleInstrumentDrive(double nowMs) {
  instrumentDrive_ = !instrumentDrive_;
  showToast(instrumentDrive_ ? TOAST_DRIVE_ON : TOAST_DRIVE_OFF, nowMs);
}

void PlayerScreen::showToast(std::string text, double nowMs) {
  toast_ = Toast{std::move(text), nowMs};
}

const Toast* PlayerScreen::toast(double nowMs) const {
  // An expired toast stays stored but is no longer returned. The pointer leads into toast_, so
  // read it before the next showToast.
  if (!toast_ || (nowMs - toast_->shownAtMs) / 1000 >= TOAST_SEC) return nullptr;
  return &*toast_;
}

bool PlayerScreen::publishLabel(const std::string& label) {
  if (label == label_) return false;
  label_ = label;
  return true;
}

SourceGroups groupSources(const std::vector<runtime::NativeSource>& sources) {
  SourceGroups g;
  for (const auto& s : sources) {
    switch (s.kind) {
      case runtime::NativeSource::Kind::System:
        g.system.push_back(s);
        break;
      case runtime::NativeSource::Kind::Device:
        g.devices.push_back(s);
        break;
      case runtime::NativeSource::Kind::App:
        g.apps.push_back(s);
        break;
    }
  }
  return g;
}

PickerValue pickerValue(const SourceGroups& groups, const std::string& currentId,
                        const std::string& label) {
  for (const auto* list : {&groups.system, &groups.devices, &groups.apps}) {
    for (const auto& s : *list) {
      // An empty current id matches nothing, so the placeholder is shown even if a source had an
      // empty id.
      if (!currentId.empty() && s.id == currentId) return {s.id, {}};
    }
  }
  return {std::nullopt, label.empty() ? "connect audio source" : label};
}

void SeparationChip::update(const analysis::SeparationStatus& status, double nowMs) {
  // Compared before status_ is overwritten: repeated "live" reports must not restart the 5 s.
  if (status.state == "live" && status_.state != "live") liveSinceMs_ = nowMs;
  status_ = status;
}

std::optional<ChipText> SeparationChip::shown(double nowMs) const {
  if (status_.state == "working") {
    // The percentage is cut, not rounded, so 99.9 shows 99; a missing one shows 0.
    const int pct = static_cast<int>(std::clamp(status_.pct.value_or(0.0), 0.0, 100.0));
    return ChipText{CHIP_WORKING + std::to_string(pct) + "% " + status_.phase.value_or(""), false};
  }
  if (status_.state == "live" && (nowMs - liveSinceMs_) / 1000 < CHIP_LIVE_SEC) {
    return ChipText{CHIP_LIVE, false};
  }
  // Unlike "live", a failure has no time limit and stays until another status arrives.
  if (status_.state == "failed") {
    const std::string reason =
        status_.phase && !status_.phase->empty() ? *status_.phase : CHIP_FAILED_NO_REASON;
    return ChipText{std::string(CHIP_FAILED) + "\n" + reason, true};
  }
  return std::nullopt;
}

DropAction dropAction(size_t fileCount) {
  if (fileCount == 0) return DropAction::Nothing;
  return fileCount == 1 ? DropAction::PlayFile : DropAction::LoadStems;
}

}  // namespace velqa::ui

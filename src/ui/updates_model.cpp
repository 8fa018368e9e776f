/*
 * Builds the texts of the update controls and runs the manual check on a worker thread. checkNow
 * leaves a future in pending_, which blocks a second check until poll collects the result. The
 * worker holds its own copies of the callback and the promise, so it doesn't need the object to
 * outlive it.
 */
#include "ui/updates_model.h"

#include <chrono>
#include <memory>
#include <thread>

namespace velqa::ui {

std::string worldEntryLabel(const visual::World& world, bool isNew) {
  return isNew ? NEW_WORLD_PREFIX + world.name : world.name;
}

std::string shellUpdateToast(const std::string& version) {
  return "VELQA Art " + version + " installed — restarting";
}

std::string worldUpdatesToast(int applied) {
  return applied == 1 ? "1 update arrived" : std::to_string(applied) + " updates arrived";
}

WorldUpdates::WorldUpdates(std::function<int()> check, bool automatic,
                           std::function<void(bool)> saveAuto)
    : check_(std::move(check)), automatic_(automatic), saveAuto_(std::move(saveAuto)) {}

void WorldUpdates::setAutomatic(bool on) {
  if (on == automatic_) return;
  automatic_ = on;
  if (saveAuto_) saveAuto_(on);
}

void WorldUpdates::checkNow() {
  if (!canCheck()) return;
  message_ = UPDATES_CHECKING;
  // A detached worker: leaving the player while a check runs never waits for the network.
  auto done = std::make_shared<std::promise<int>>();
  pending_ = done->get_future();
  std::thread([check = check_, done] {
    int applied = 0;
    try {
      applied = check ? check() : 0;
    } catch (...) {
      applied = 0;
    }
    done->set_value(applied);
  }).detach();
}

std::optional<int> WorldUpdates::poll() {
  if (!pending_.valid()) return std::nullopt;
  if (pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  // get() leaves the future invalid, so a result is reported once and canCheck no longer sees a
  // running check. A check that threw arrives as 0 and reads as up to date.
  const int applied = pending_.get();
  message_ = applied > 0 ? UPDATES_RELOADING : UPDATES_UP_TO_DATE;
  return applied;
}

}  // namespace velqa::ui

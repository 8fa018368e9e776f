// The player's update controls, kept apart from drawing so they can be tested without pixels:
// "world updates" (the automatic setting and "check now" with its message), the "NEW · "
// prefix of fresh package worlds in the world selector, and the toast of the program's own
// update.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "engine/visual/world.h"

namespace velqa::ui {

inline constexpr const char* NEW_WORLD_PREFIX = "NEW · ";
inline constexpr const char* UPDATES_TITLE = "world updates";
inline constexpr const char* UPDATES_CHECKING = "checking…";
inline constexpr const char* UPDATES_RELOADING = "reloading…";
inline constexpr const char* UPDATES_UP_TO_DATE = "up to date";

// A world's entry in the world selector: its name, prefixed "NEW · " while it is badged.
std::string worldEntryLabel(const visual::World& world, bool isNew);

// The toast shown when the program has installed its own update and is about to restart.
std::string shellUpdateToast(const std::string& version);
// The toast after "check now" applied modules: how many arrived.
std::string worldUpdatesToast(int applied);

class WorldUpdates {
 public:
  // `check` goes to the network, so it runs on a worker; it returns the applied module count.
  WorldUpdates(std::function<int()> check, bool automatic, std::function<void(bool)> saveAuto);

  bool automatic() const { return automatic_; }
  void setAutomatic(bool on);
  // "check now" is offered while updates are manual and no check runs.
  bool canCheck() const { return !automatic_ && !pending_.valid(); }
  void checkNow();
  // Call once per frame. When a check has just finished: its applied count, with the message
  // set to "reloading…" (the caller restarts so the new modules activate) or "up to date".
  std::optional<int> poll();
  const std::string& message() const { return message_; }

 private:
  std::function<int()> check_;
  bool automatic_;
  std::function<void(bool)> saveAuto_;
  std::future<int> pending_;
  std::string message_;
};

}  // namespace velqa::ui

// The update controls without pixels: the "NEW · " entries, "check now" and its messages, the
// automatic setting, the toasts.
#include "ui/updates_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velqa::ui {
namespace {

// Polls until the check reports (bounded).
std::optional<int> finish(WorldUpdates& u) {
  // At most 2000 tries with a 1 ms sleep between them, so a check that never reports ends as
  // nullopt and fails the comparison instead of hanging the test.
  for (int i = 0; i < 2000; ++i) {
    if (auto r = u.poll()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

TEST(WorldEntries, NewPrefix) {
  visual::World w;
  w.name = "Lantern Drift";
  EXPECT_EQ(worldEntryLabel(w, true), "NEW · Lantern Drift");
  EXPECT_EQ(worldEntryLabel(w, false), "Lantern Drift");
}

TEST(WorldUpdates, CheckNow) {
  const struct {
    int applied;
    const char* message;
  } cases[] = {{0, "up to date"}, {2, "reloading…"}};
  for (const auto& c : cases) {
    int calls = 0;
    // The comma expression counts the call and then returns the case's number of applied updates.
    WorldUpdates u([&] { return ++calls, c.applied; }, false, nullptr);
    EXPECT_TRUE(u.canCheck());
    u.checkNow();
    EXPECT_EQ(u.message(), "checking…");
    EXPECT_FALSE(u.canCheck());
    u.checkNow();  // ignored while one runs
    // Collecting the result through poll comes first; the final message, the call count and the
    // renewed permission to check are looked at after it.
    EXPECT_EQ(finish(u), c.applied);
    EXPECT_EQ(u.message(), c.message);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(u.canCheck());
    // A result is handed over once, so polling again gives nothing.
    EXPECT_EQ(u.poll(), std::nullopt);
  }
}

TEST(WorldUpdates, AutomaticHidesCheckNowAndIsSaved) {
  std::vector<bool> saved;
  WorldUpdates u([] { return 0; }, true, [&](bool on) { saved.push_back(on); });
  EXPECT_FALSE(u.canCheck());
  u.checkNow();
  EXPECT_EQ(u.message(), "");
  // Automatic is already on, so this is no change and nothing is saved; only the switch to false
  // reaches the callback.
  u.setAutomatic(true);
  u.setAutomatic(false);
  EXPECT_TRUE(u.canCheck());
  EXPECT_EQ(saved, (std::vector<bool>{false}));
}

TEST(UpdateToasts, Texts) {
  EXPECT_EQ(shellUpdateToast("1.4.0"), "VELQA Art 1.4.0 installed — restarting");
  EXPECT_EQ(worldUpdatesToast(1), "1 update arrived");
  EXPECT_EQ(worldUpdatesToast(3), "3 updates arrived");
}

}  // namespace
}  // namespace velqa::ui

/*
 * Checks that one launch at a time holds the lock for a name, and that later launches hand over to
 * it and activate it. The fixture's acquire() uses the same name and the same temporary folder on
 * each call, so two calls in one process stand for two launches. Activations arrive through a
 * callback that raises an atomic counter, and waitFor() polls that counter. The remaining tests
 * cover letting go of the lock, leftovers of a crash, child processes and the choice of the
 * runtime folder.
 */
#include "platform/window/single_instance.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

// POSIX leaves it to the program to declare this variable; posix_spawn() below passes it on to the
// child.
extern char** environ;

namespace velqa::platform {
namespace {

using Role = SingleInstanceGuard::Role;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<velqa::testing::TempDir>("velqa-si");
    dir_ = tmp_->path();
  }

  SingleInstanceGuard::Result acquire() {
    return SingleInstanceGuard::acquire("test.velqa", {"velqa", "--world", "x"}, dir_.string());
  }

  // Looks up to 100 times, 20 ms apart, so it gives up after about 2 s. The last load lets a value
  // that came during the final sleep count.
  static bool waitFor(const std::atomic<int>& n, int value) {
    for (int i = 0; i < 100 && n.load() < value; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n.load() >= value;
  }

  std::unique_ptr<velqa::testing::TempDir> tmp_;
  std::filesystem::path dir_;
};

TEST_F(SingleInstance, SecondLaunchHandsOverAndTheFirstIsActivated) {
  auto first = acquire();
  ASSERT_EQ(first.role, Role::Primary);
  ASSERT_TRUE(first.guard);
  EXPECT_TRUE(first.error.empty()) << first.error;
  std::atomic<int> activations{0};
  first.guard->setOnActivate([&] { ++activations; });

  // Two rounds show that the first instance goes on listening after a handover. The counter is not
  // reset, so round 2 waits for a total of 2.
  for (int launch = 1; launch <= 2; ++launch) {
    auto second = acquire();
    EXPECT_EQ(second.role, Role::Secondary);
    EXPECT_FALSE(second.guard);
    EXPECT_TRUE(second.handedOver);
    EXPECT_TRUE(waitFor(activations, launch));
  }
}

TEST_F(SingleInstance, ReleasedLockCanBeTakenAgain) {
  auto first = acquire();
  ASSERT_EQ(first.role, Role::Primary);
  first.guard->release();
  first.guard->release();  // idempotent
  auto again = acquire();
  EXPECT_EQ(again.role, Role::Primary);
  EXPECT_TRUE(again.guard);
}

TEST_F(SingleInstance, AStaleSocketFromACrashDoesNotBlockStart) {
  // A dead process leaves its socket file; its lock died with it.
  std::ofstream(dir_ / "test.velqa.sock") << "stale";
  auto first = acquire();
  ASSERT_EQ(first.role, Role::Primary);
  std::atomic<int> activations{0};
  first.guard->setOnActivate([&] { ++activations; });
  // A successful handover shows that a working socket has taken the place of the stale file.
  auto second = acquire();
  EXPECT_TRUE(second.handedOver);
  EXPECT_TRUE(waitFor(activations, 1));
}

TEST_F(SingleInstance, ChildrenDoNotInheritTheLock) {
  auto first = acquire();
  ASSERT_EQ(first.role, Role::Primary);
  // A long-lived child (a browser opened for a link, or a relaunched copy) must not keep the
  // lock once this process lets go of it.
  pid_t child = 0;
  char sh[] = "/bin/sleep";
  // Three seconds keep the child alive well past the second acquire().
  char arg[] = "3";
  char* argv[] = {sh, arg, nullptr};
  // With no file actions given, the child inherits each descriptor not marked close-on-exec. A
  // lock descriptor among them would keep the lock held after the guard is gone.
  ASSERT_EQ(posix_spawn(&child, sh, nullptr, nullptr, argv, environ), 0);
  first.guard.reset();
  auto relaunched = acquire();
  EXPECT_EQ(relaunched.role, Role::Primary);
  // Killed and then waited for, so that no zombie process is left.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(SingleInstance, APublicRuntimeDirectoryIsNotUsed) {
  chmod(dir_.c_str(), 0777);
  // The lock is still taken in the given directory; the check applies to the default one.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const std::string chosen = userRuntimeDir();
  EXPECT_NE(chosen, dir_.string());
  // An empty answer is accepted too: it means no folder was chosen. A folder that is named must
  // exist and be private.
  if (!chosen.empty()) {
    struct stat st {};
    ASSERT_EQ(stat(chosen.c_str(), &st), 0);
    // The mask 077 covers the rights of group and others: a folder with mode 0700 gives 0, one
    // with 0777 gives 077.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, getuid());
  }
  unsetenv("XDG_RUNTIME_DIR");
  chmod(dir_.c_str(), 0700);
}

}  // namespace
}  // namespace velqa::platform

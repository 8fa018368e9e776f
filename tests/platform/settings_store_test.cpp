// The settings store: values survive a restart, and a database that cannot be used is moved
// aside so the program starts on defaults.
#include "platform/store/settings_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velqa::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and a database path inside it. A store is opened by path alone,
// so building a second SettingsStore on path_ plays the part of a restart.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel from sharing a folder.
    dir_ = fs::temp_directory_path() /
           ("velqa-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring its old settings
    // in.
    fs::remove_all(dir_);
    // Only the path is formed. The "velqa" folder does not exist yet, so a test that creates
    // nothing itself leaves that to the store.
    path_ = (dir_ / "velqa" / "settings.sqlite").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(SettingsStoreTest, ValuesSurviveARestart) {
  {
    // The inner scope destroys this store before the next one opens, so the later reads can only
    // come from the file.
    SettingsStore s(path_);
    EXPECT_TRUE(s.persistent());
    EXPECT_EQ(s.get("velqa.adapt"), std::nullopt);
    EXPECT_TRUE(s.set("velqa.adapt", "0"));
    EXPECT_TRUE(s.set("velqa.train", "[1]"));
    EXPECT_TRUE(s.set("velqa.train", "[1,2]"));  // replaced, not added
    EXPECT_TRUE(s.set("gone", "x"));
    EXPECT_TRUE(s.remove("gone"));
  }
  SettingsStore s(path_);
  EXPECT_EQ(s.get("velqa.adapt"), "0");
  EXPECT_EQ(s.get("velqa.train"), "[1,2]");
  EXPECT_EQ(s.get("gone"), std::nullopt);
  EXPECT_TRUE(s.movedAside().empty());
}

TEST_F(SettingsStoreTest, BrokenDatabasesAreMovedAsideAndTheStoreStartsEmpty) {
  const struct {
    const char* name;
    // A std::string and not a char pointer, because the second row holds a zero byte: 15
    // characters and the zero make 16, followed by 100 bytes of 0xFF.
    std::string bytes;
  } cases[] = {
      {"not a database", "this is not a database, just text\n"},
      {"a truncated header", std::string("SQLite format 3\0", 16) + std::string(100, '\xff')},
  };
  for (const auto& c : cases) {
    // The rows share path_, so the database and the moved-aside file of the row before must go
    // first.
    fs::remove_all(dir_);
    fs::create_directories(fs::path(path_).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the store opens it.
    std::ofstream(path_, std::ios::binary) << c.bytes;
    SettingsStore s(path_);
    ASSERT_FALSE(s.movedAside().empty()) << c.name;
    std::ifstream aside(s.movedAside(), std::ios::binary);
    // The old file is kept byte for byte, not rewritten or emptied.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.bytes) << c.name;
    EXPECT_TRUE(s.persistent()) << c.name;
    EXPECT_EQ(s.get("velqa.adapt"), std::nullopt) << c.name;
    EXPECT_TRUE(s.set("velqa.adapt", "1")) << c.name;
    EXPECT_EQ(s.get("velqa.adapt"), "1") << c.name;
  }
}

// The first store leaves a sound database behind, so the lock alone is the reason for moving it.
TEST_F(SettingsStoreTest, ADatabaseLockedByAnotherProcessIsMovedAside) {
  { SettingsStore first(path_); }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  // A second connection in this process holds the lock. It stays in force until the ROLLBACK, so
  // the store's write and read below happen under it.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  SettingsStore s(path_);
  EXPECT_FALSE(s.movedAside().empty());
  EXPECT_TRUE(s.set("velqa.adapt", "0"));
  EXPECT_EQ(s.get("velqa.adapt"), "0");
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

TEST_F(SettingsStoreTest, AnUnwritableFolderKeepsSettingsInMemory) {
  // The folder's place is taken by a file: nothing can be created there.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "velqa") << "a file";
  SettingsStore s(path_);
  EXPECT_FALSE(s.persistent());
  // set() still reports success: the value is held, though it will not outlast the store.
  EXPECT_TRUE(s.set("velqa.adapt", "0"));
  EXPECT_EQ(s.get("velqa.adapt"), "0");
}

TEST(SettingsPath, FollowsTheConfigurationFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, since setenv() may invalidate the pointer from getenv(). Afterwards the
  // pointer only tells whether the variable was set at all, which an empty copy could not.
  const std::string saved = old ? old : "";
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg-test", 1);
  EXPECT_EQ(defaultSettingsPath(), "/tmp/cfg-test/velqa/settings.sqlite");
  setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(defaultSettingsPath(), "/home/someone/.config/velqa/settings.sqlite");
  // A variable that was unset is unset again, not left empty, so later tests see the environment
  // as it was.
  old ? setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace velqa::platform

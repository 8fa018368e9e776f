/*
 * Checks which links may leave the application and how they reach the external opener program.
 * isExternalLink is tested as a plain table; openExternalLink is run against a shell script that
 * records its arguments in a temporary directory. The opener runs as a separate process, so the
 * tests poll for its record or wait a while before concluding that nothing started.
 */
#include "platform/links.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace velqa::platform {
namespace {

TEST(Links, OnlyWebMailAndPhoneLinksAreOpened) {
  // The scheme matches in either case, but it alone is not enough: web links need "//" and more
  // after it, and mailto: needs an address. Spaces and line breaks are refused, as is a leading
  // dash, which many programs would read as an option.
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/help", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:support@example.com", true},
      {"tel:+15551234", true},
      {"https:", false},
      {"https:example", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"/relative/path", false},
      {"example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\nrm", false},
      {"-https://x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExternalLink(c.url), c.ok) << c.url;
}

class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<velqa::testing::TempDir>("velqa-links");
    dir_ = tmp_->path();
    opener_ = (dir_ / "opener").string();
    out_ = (dir_ / "args").string();
    // The script writes one argument per line to a .tmp file and then renames it. The rename makes
    // the record appear complete, so awaitArgs() cannot read it half written.
    std::ofstream(opener_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << out_ << ".tmp' && mv '" << out_ << ".tmp' '" << out_ << "'\n";
    chmod(opener_.c_str(), 0700);
  }
  // Waits (bounded) for the fake opener's record of its arguments.
  std::string awaitArgs() {
    // At most 100 waits of 50 ms, about 5 s.
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(out_)) {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<none>";
  }

  std::unique_ptr<velqa::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::string opener_, out_;
};

TEST_F(FakeOpener, HandsTheUrlOverAsOneArgumentWithoutAShell) {
  const std::string url = "https://example.com/a?b=$(touch${IFS}pwned)&c=`id`;d";
  std::string err;
  ASSERT_TRUE(openExternalLink(url, &err, opener_)) << err;
  // One line means one argument; a split URL would give several.
  EXPECT_EQ(awaitArgs(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FakeOpener, RefusedLinksStartNothing) {
  std::string err;
  EXPECT_FALSE(openExternalLink("file:///etc/passwd", &err, opener_));
  EXPECT_EQ(err, "refused link");
  // Gives an opener started by mistake time to leave its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST(Links, MissingHandlerIsReported) {
  std::string err;
  EXPECT_FALSE(openExternalLink("https://example.com", &err, "/nonexistent/opener"));
  EXPECT_NE(err.find("cannot start"), std::string::npos);
}

}  // namespace
}  // namespace velqa::platform

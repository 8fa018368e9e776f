// The manifest parser over the regression corpus its fuzz target starts from (file names say
// valid-* or invalid-*).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/corpus.h"
#include "tests/support/ota_input_checks.h"

namespace velqa::ota {
namespace {

TEST(ManifestCorpus, EveryCaseAsNamed) {
  const auto corpus = velqa::test::readCorpus(std::string(VELQA_FUZZ_CORPUS) + "/ota_manifest");
  ASSERT_GE(corpus.size(), 5u);
  for (const auto& [name, bytes] : corpus) {
    bool accepted = false;
    EXPECT_EQ(
        velqa::testing::checkManifestInput(std::string(bytes.begin(), bytes.end()), &accepted), "")
        << name;
    EXPECT_EQ(accepted, name.rfind("valid-", 0) == 0) << name;
  }
}

}  // namespace
}  // namespace velqa::ota

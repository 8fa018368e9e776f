// The corpora of the track map and student weights fuzz targets, run as regression tests:
// every input passes the targets' checks, and each file is accepted exactly when its name
// starts with "valid-".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/map_input_checks.h"

namespace velqa::testing {
namespace {

std::vector<std::filesystem::path> corpus(const std::string& name) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(VELQA_FUZZ_CORPUS "/" + name)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MapCorpus, TrackMaps) {
  const auto files = corpus("track_map");
  ASSERT_GE(files.size(), 10u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    bool accepted = false;
    EXPECT_EQ(checkTrackMapInput(readAll(f), &accepted), "");
    EXPECT_EQ(accepted, f.filename().string().rfind("valid-", 0) == 0);
  }
}

TEST(MapCorpus, StudentWeights) {
  const auto files = corpus("student_weights");
  ASSERT_GE(files.size(), 10u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string bytes = readAll(f);
    bool accepted = false;
    EXPECT_EQ(
        checkWeightsInput(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                          &accepted),
        "");
    EXPECT_EQ(accepted, f.filename().string().rfind("valid-", 0) == 0);
  }
}

}  // namespace
}  // namespace velqa::testing

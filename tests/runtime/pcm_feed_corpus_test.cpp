// The corpus of the PCM feed fuzz target, run as a regression test: every input must come out
// of the receiving chain as finite, bounded audio with consistent counters.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/pcm_feed_harness.h"

namespace velqa::fuzz {
namespace {

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(PcmFeedCorpus, EveryInputComesOutFiniteAndBounded) {
  const std::string dir = VELQA_FUZZ_CORPUS "/pcm";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int files = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] == '.') continue;
    const auto bytes = readFile(dir + "/" + name);
    ++files;
    EXPECT_EQ(runPcmFeed(bytes.data(), bytes.size()), "") << name;
  }
  closedir(d);
  EXPECT_GE(files, 6);
}

TEST(PcmFeedCorpus, ShortAndDegenerateInputs) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } Data[] = {
      {"empty", {}},
      {"header only", {1, 0}},
      {"a record header without its bytes", {1, 0, 200, 255}},
      {"a lone byte of a frame", {1, 8, 0, 15, 0x7f}},
      {"eight channels, a frame short of whole",
       {7,  8,  4,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
        13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}},
  };
  for (const auto& c : Data) {
    EXPECT_EQ(runPcmFeed(c.bytes.data(), c.bytes.size()), "") << c.name;
  }
}

}  // namespace
}  // namespace velqa::fuzz

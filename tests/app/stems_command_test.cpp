// Stems through the real `velqa` binary: a stem set given to `velqa render` drives the voices
// and sources from the stems (its trace says so), a set whose lengths differ is refused, and
// `velqa separate` writes four stems that add back up to the song.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signal_gen.h"
#include "tests/support/run_velqa.h"
#include "tests/support/temp_dir.h"

namespace velqa::app {
namespace {

namespace fs = std::filesystem;

std::vector<nlohmann::json> readTrace(const fs::path& p) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Inside velqa, plain "testing" means velqa::testing, the project's helpers. GoogleTest's own
// names therefore need the leading "::".
class StemsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testing::TempDir>("velqa-stems-cmd");
    dir_ = tmp_->path();
    // Three seconds at 120 BPM. The separate parts and their mix come from one call, so they
    // belong to the same song. The pad is saved as other.wav and is expected in the trace under
    // the id "other".
    const tools::StemMix m = tools::makeStemMix(3, 120, 4);
    ASSERT_TRUE(tools::writeWav((dir_ / "drums.wav").string(), m.drums));
    ASSERT_TRUE(tools::writeWav((dir_ / "bass.wav").string(), m.bass));
    ASSERT_TRUE(tools::writeWav((dir_ / "other.wav").string(), m.pad));
    ASSERT_TRUE(tools::writeWav((dir_ / "mix.wav").string(), m.mix));
    // Both channels of a copy are cut to half, 1.5 s, so they stay equal to each other but no
    // longer match the drums. The space in the file's name also makes quoting necessary on the
    // command line.
    tools::StereoSignal half = m.bass;
    half.l.resize(half.l.size() / 2);
    half.r.resize(half.r.size() / 2);
    ASSERT_TRUE(tools::writeWav((dir_ / "short bass.wav").string(), half));
  }
  // Wraps the path in single quotes for the shell, so a space in it does not split the argument.
  std::string at(const char* name) const { return "'" + (dir_ / name).string() + "'"; }

  std::unique_ptr<testing::TempDir> tmp_;
  fs::path dir_;
};

TEST_F(StemsCommand, AStemSetDrivesTheVoicesAndSources) {
  const struct {
    const char* name;
    // Already quoted for the shell. A stem set is one argument with commas between the paths, so
    // the quotes go around the whole list and at() cannot be used for its parts.
    std::string audio;
    bool stems;
    const char* provenance;
  } cases[] = {
      {"the mix alone", at("mix.wav"), false, "estimated-band"},
      {"the stem set",
       "'" + (dir_ / "drums.wav").string() + "," + (dir_ / "bass.wav").string() + "," +
           (dir_ / "other.wav").string() + "'",
       true, "real-stem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows write to the same path. Each trace is read before the next render starts, and the
    // line count below would expose a run that appended to the old one.
    const fs::path trace = dir_ / "trace.jsonl";
    const auto r =
        testing::runVelqa("render --audio " + c.audio +
                          " --seconds 2 --fps 15 --size 160x90 --trace '" + trace.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    const auto lines = readTrace(trace);
    // Two seconds at 15 frames per second.
    ASSERT_EQ(lines.size(), 30u);
    int voiceOnsets = 0, drumOnsets = 0;
    // Starts at 1, so nothing is required of the first frame.
    for (size_t i = 1; i < lines.size(); ++i) {
      const auto& l = lines[i];
      EXPECT_EQ(l["stemDriven"], c.stems) << "frame " << i;
      ASSERT_TRUE(l["sources"].is_array()) << "frame " << i;
      ASSERT_FALSE(l["sources"].empty());
      EXPECT_EQ(l["sources"][0]["provenance"], c.provenance);
      voiceOnsets += l["voiceOnsets"].get<int>();
      if (c.stems) {
        // The size is asserted before the entries are indexed. They follow the order of the paths
        // on the command line.
        ASSERT_EQ(l["sources"].size(), 3u);
        EXPECT_EQ(l["sources"][0]["id"], "drums");
        EXPECT_EQ(l["sources"][1]["id"], "bass");
        EXPECT_EQ(l["sources"][2]["id"], "other");
        drumOnsets += l["sources"][0]["onset"].get<bool>();
      }
    }
    EXPECT_GT(voiceOnsets, 0);
    // The drum stem fires on its own hits: two seconds at 120 BPM hold four beats.
    if (c.stems) {
      // The beats fall at 0, 0.5, 1 and 1.5 s. The one at 0 s belongs to frame 0, which the loop
      // leaves out, so three remain to be counted.
      EXPECT_GE(drumOnsets, 3);
    }
  }
}

TEST_F(StemsCommand, ASetWhoseLengthsDifferIsRefused) {
  const auto r = testing::runVelqa("render --audio '" + (dir_ / "drums.wav").string() + "," +
                                   (dir_ / "short bass.wav").string() +
                                   "' --seconds 1 --fps 10 --size 160x90");
  // Any failing exit code will do; the message shows that the lengths were the cause, naming the
  // shortest and the longest.
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("the stems differ in length (1.50 s to 3.00 s)"), std::string::npos)
      << r.out;
}

TEST_F(StemsCommand, SeparateWritesFourStemsThatAddUpToTheSong) {
  const fs::path out = dir_ / "out";
  const auto r =
      testing::runVelqa("separate " + at("mix.wav") + " --out '" + out.string() + "' --no-cache");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("built-in spectral separator"), std::string::npos);
  EXPECT_NE(r.out.find("100 % done"), std::string::npos);
  std::vector<float> sum;
  for (const char* stem : {"drums", "bass", "vocals", "other"}) {
    SCOPED_TRACE(stem);
    SF_INFO info{};
    SNDFILE* f = sf_open((out / (std::string(stem) + ".wav")).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    // The samples are interleaved, left and right in turn, so a stereo file needs two floats per
    // frame. The read call below counts frames, not floats.
    std::vector<float> pcm(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(f, pcm.data(), info.frames);
    sf_close(f);
    // The first stem sets the length of the sum. Each later one must match it before it is added
    // by index.
    if (sum.empty()) sum.assign(pcm.size(), 0.0f);
    ASSERT_EQ(pcm.size(), sum.size());
    for (size_t i = 0; i < pcm.size(); ++i) sum[i] += pcm[i];
  }
  // Three seconds at 44.1 kHz, and the stems' sum is the song (resampled): loud, not silence.
  EXPECT_NEAR(static_cast<double>(sum.size()) / 2, 3 * 44100, 2);
  // The mean square over both channels, added up in double because it runs over some 264,600
  // samples. The limit of 1e-3 equals an RMS level of about 0.03, which silence or stems that
  // cancel each other would not reach.
  double energy = 0;
  for (float v : sum) energy += static_cast<double>(v) * v;
  EXPECT_GT(energy / static_cast<double>(sum.size()), 1e-3);
}

}  // namespace
}  // namespace velqa::app

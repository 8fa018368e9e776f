// Runs the real `velqa` binary the way a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run_velqa.h"
#include "tests/support/temp_dir.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "app/composition.h"
#include "engine/visual/catalogue.h"
#include "engine/visual/world_registry.h"
#include "tests/support/journey_check.h"

namespace {

namespace fs = std::filesystem;

using velqa::testing::Outcome;

Outcome run(const std::string& args) {
  return velqa::testing::runVelqa(args);
}

// Each test gets its own directory, so pictures and traces of one test are not counted in another.
class RenderCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<velqa::testing::TempDir>("velqa-render");
    dir_ = tmp_->path();
  }

  // Reads one JSON document per line. A malformed line throws and fails the test, while a file
  // that cannot be opened gives an empty list.
  std::vector<nlohmann::json> readTrace(const fs::path& p) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  std::unique_ptr<velqa::testing::TempDir> tmp_;
  fs::path dir_;
};

// One second at 30 frames per second gives 30 ticks, numbered 0 to 29, and each must leave one
// picture and one trace line.
TEST_F(RenderCommand, WritesOneFramePerTickAndATraceLineEach) {
  const fs::path out = dir_ / "frames", trace = dir_ / "t.jsonl";
  const Outcome r = run("render --world neon-pulse --seconds 1 --fps 30 --size 320x180 --out " +
                        out.string() + " --trace " + trace.string());
  ASSERT_EQ(r.code, 0) << r.out;
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(out)) pngs += e.path().extension() == ".png";
  EXPECT_EQ(pngs, 30u);
  EXPECT_TRUE(fs::exists(out / "frame_00000.png"));
  EXPECT_TRUE(fs::exists(out / "frame_00029.png"));

  const auto lines = readTrace(trace);
  ASSERT_EQ(lines.size(), 30u);
  int beats = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& j = lines[i];
    // The time must match the frame's index divided by the rate, so frame 15 is at 0.5 s and no
    // rounding error builds up over a long render.
    EXPECT_DOUBLE_EQ(j["t"].get<double>(), i / 30.0);  // the fixed frame clock
    EXPECT_EQ(j["world"], "neon-pulse");
    EXPECT_EQ(j["bpm"], 124.0);
    for (const auto& e : j["events"]) beats += e == "beat";
  }
  EXPECT_EQ(beats, 1);  // frames 0..0.967 s at 124 BPM cross the line at 0.484 s only

  // The picture is neither blank nor static.
  int w = 0, h = 0, n = 0;
  std::vector<std::vector<unsigned char>> pictures;
  // Frames 7 apart are 0.23 s apart, far enough for movement to show.
  for (int i : {0, 7, 14, 21}) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", i);
    // The final 3 asks for RGB whatever the file holds, so the buffer has w * h * 3 bytes. The
    // file's own channel count goes to n.
    unsigned char* px = stbi_load((out / name).c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    // Copied before the decoder's buffer is released below.
    pictures.emplace_back(px, px + static_cast<size_t>(w) * h * 3);
    stbi_image_free(px);
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    double mean = 0;
    for (unsigned char c : pictures[i]) mean += c;
    mean /= pictures[i].size();
    // The mean is on the 0 to 255 scale of the colour bytes.
    EXPECT_GT(mean, 2.0) << "frame " << i << " is blank";
    if (i > 0) {
      double diff = 0;
      for (size_t k = 0; k < pictures[i].size(); ++k) {
        // The bytes are widened to int before the subtraction, so 10 - 250 gives -240 and not a
        // wrapped value.
        diff += std::abs(pictures[i][k] - pictures[i - 1][k]);
      }
      EXPECT_GT(diff / pictures[i].size(), 0.5) << "frames " << i - 1 << " and " << i;
    }
  }
}

TEST_F(RenderCommand, EveryKthFrameIsNumberedInOrder) {
  const fs::path out = dir_ / "f";
  const Outcome r = run(
      "render --world deep-bass --seconds 1 --fps 30 --size 64x36 --every 3 --out " + out.string());
  ASSERT_EQ(r.code, 0) << r.out;
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(out)) pngs += e.path().extension() == ".png";
  // Of 30 ticks every third is written, which leaves 10 pictures.
  EXPECT_EQ(pngs, 10u);
  EXPECT_TRUE(fs::exists(out / "frame_00009.png"));
}

TEST_F(RenderCommand, SameOptionsGiveTheSameFrames) {
  const fs::path a = dir_ / "a.jsonl", b = dir_ / "b.jsonl";
  ASSERT_EQ(run("render --world aurora-drift --seconds 2 --fps 20 --size 32x18 --seed 3 --trace " +
                a.string())
                .code,
            0);
  ASSERT_EQ(run("render --world aurora-drift --seconds 2 --fps 20 --size 32x18 --seed 3 --trace " +
                b.string())
                .code,
            0);
  // The runs are compared through their traces, as parsed JSON, so every recorded field of every
  // frame must agree.
  EXPECT_EQ(readTrace(a), readTrace(b));
}

// The exit code tells two kinds of failure apart: 2 for a request that cannot be accepted, such as
// an unknown option or world, and 1 for one that fails while it is carried out. The last row
// relies on /proc, where no directory can be made.
TEST_F(RenderCommand, ErrorsAreClearAndNonZero) {
  const struct {
    const char* args;
    int code;
    const char* text;
  } cases[] = {
      {"render --world no-such-world --seconds 1", 2, "unknown world 'no-such-world'"},
      {"render --size 10", 2, "--size"},
      {"--bogus", 2, "unknown option '--bogus'"},
      {"render --seconds 1 --out /proc/velqa-cannot", 1, "cannot create"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

// The trace of a directed render as the journey checker reads it.
std::vector<velqa::testing::JourneyFrame> journeyOf(const std::vector<nlohmann::json>& lines) {
  using velqa::testing::JourneyFrame;
  // JSON null becomes an empty optional, so "no next world" differs from a world with an empty
  // name.
  const auto text = [](const nlohmann::json& v) {
    return v.is_null() ? std::optional<std::string>() : v.get<std::string>();
  };
  std::vector<JourneyFrame> frames;
  for (const auto& j : lines) {
    JourneyFrame f;
    f.t = j["t"];
    f.world = j["world"];
    f.next = text(j["next"]);
    f.blend = j["blend"];
    f.cutPending = j["cutPending"];
    f.prewarm = text(j["prewarm"]);
    // Null on a frame without a cut, which leaves f.cut empty. Inside a cut, capAt may be null by
    // itself.
    if (!j["cut"].is_null()) {
      const auto& c = j["cut"];
      f.cut = velqa::testing::JourneyCut{
          c["kind"],
          c["cause"],
          c["level"],
          c["armedAt"],
          c["capAt"].is_null() ? std::optional<double>() : c["capAt"].get<double>(),
          c["fade"]};
    }
    // Without a tempo the confidence and the phases are not read either, and the frame keeps its
    // defaults.
    if (!j["bpm"].is_null()) {
      f.bpm = j["bpm"];
      f.confidence = j["confidence"];
      f.beatPhase = j["beatPhase"];
      f.barPhase = j["barPhase"];
    }
    // Some events carry a value after a colon: "pick:abyss" adds "abyss" to the picks. Picks add
    // up within a frame, while a later section event replaces an earlier one.
    for (const auto& e : j["events"]) {
      const std::string ev = e;
      if (ev == "beat") f.onBeat = true;
      if (ev == "downbeat") f.onDownbeat = true;
      if (ev.rfind("pick:", 0) == 0) f.picks.push_back(ev.substr(5));
      if (ev.rfind("section:", 0) == 0) f.section = ev.substr(8);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST_F(RenderCommand, DirectorJourneyCutsOnTheGridWithinItsHoldsAndOnlyVisitsBuiltWorlds) {
  // The same families the program registers at start: the journey holds only what they draw.
  velqa::app::registerWorldFamilies();
  std::set<std::string> pool;
  // The pool is worked out in this process, from the same catalogue functions, and then compared
  // with what the separate program visited.
  for (const auto& w : velqa::visual::builtWorlds(velqa::visual::journeyPool())) pool.insert(w.id);
  ASSERT_GE(pool.size(), 3u);
  EXPECT_TRUE(pool.count("midnight-drive"));
  for (const char* seed : {"1", "7"}) {
    SCOPED_TRACE(std::string("seed ") + seed);
    const fs::path trace = dir_ / (std::string("journey-") + seed + ".jsonl");
    const Outcome r =
        run(std::string("render --director --seconds 300 --fps 30 --size 64x36 --seed ") + seed +
            " --trace " + trace.string());
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("frames of the journey"), std::string::npos) << r.out;
    const auto lines = readTrace(trace);
    // 300 s at 30 frames per second.
    ASSERT_EQ(lines.size(), 9000u);
    const auto frames = journeyOf(lines);
    for (const auto& f : frames) {
      ASSERT_TRUE(pool.count(f.world)) << f.world;  // never a world this build cannot draw
    }

    velqa::testing::JourneyRules rules;  // the player's: holds 22..70 s (10 s first), 3 s fades
    rules.frameSec = 1.0 / 30;
    // Half the pool, held between 1 and 6: a pool of 3 gives 1, a pool of 8 gives 4 and a pool of
    // 20 gives 6. A limit that differs from the director's would judge its choices by the wrong
    // rule.
    rules.maxRecent =
        std::max<size_t>(1, std::min<size_t>(6, pool.size() / 2));  // as the director keeps it
    velqa::testing::JourneySummary summary;
    const auto errors = velqa::testing::checkJourney(frames, rules, &summary);
    // All broken rules are joined into one message, so a failure shows the whole list and not just
    // the first.
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    EXPECT_TRUE(errors.empty()) << all;
    EXPECT_GE(summary.cuts, 5);
    // Each cut must have exactly one fade length recorded.
    EXPECT_EQ(summary.fades.size(), static_cast<size_t>(summary.cuts));
    std::string fades;
    for (double f : summary.fades) fades += " " + std::to_string(f).substr(0, 5);
    std::printf("[ journey ] seed %s: %d cuts, holds %.2f..%.2f s, fades%s\n", seed, summary.cuts,
                summary.minHold, summary.maxHold, fades.c_str());
  }
}

TEST_F(RenderCommand, DirectorJourneyRepeatsWithItsSeed) {
  const fs::path a = dir_ / "a.jsonl", b = dir_ / "b.jsonl";
  const std::string args = "render --director --seconds 40 --fps 30 --size 32x18 --seed 9 --trace ";
  ASSERT_EQ(run(args + a.string()).code, 0);
  ASSERT_EQ(run(args + b.string()).code, 0);
  EXPECT_EQ(readTrace(a), readTrace(b));
}

TEST(VersionAndHelp, PrintAndExitZero) {
  const Outcome v = run("--version");
  EXPECT_EQ(v.code, 0);
  // The whole output is compared, newline included, so this text has to change together with the
  // program's version.
  EXPECT_EQ(v.out, "1.3.6\n");
  const Outcome h = run("--help");
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("velqa render"), std::string::npos);
}

}  // namespace

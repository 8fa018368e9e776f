// The map beside an audio file: loaded when it validates and fits the audio's duration, else
// reported with its reason and ignored; written maps read back.
#include "runtime/track_map_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velqa::runtime {
namespace {

// Each row gets its own temporary directory, so a map written for one case can't be found by the
// next. The duration rows bracket the accepted mismatch: 10 s against 11.5 s loads, 10 s against
// 13 s is refused.
TEST(TrackMapFile, TheMapBesideAFile) {
  const struct {
    const char* name;
    const char* json;  // null: no map file
    double audioSec;
    bool loaded;
    const char* said;  // empty: nothing said
  } cases[] = {
      {"no map", nullptr, 10, false, ""},
      {"valid", R"({"v":1,"durationSec":10,"grid":{"bpm":60,"class":"tight","beats":[0,1,2]}})",
       11.5, true, "loaded, 3 beats"},
      {"without a grid", R"({"v":1,"durationSec":10})", 10, true, "loaded, without a beat grid"},
      {"not JSON", "{", 10, false, "not an object; ignored"},
      {"invalid", R"({"v":1,"durationSec":10,"sections":[{"t":2},{"t":1}]})", 10, false,
       "sections not increasing; ignored"},
      {"another cut", R"({"v":1,"durationSec":10})", 13, false,
       "made for 10.0 s of audio, the file has 13.0 s; ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp("velqa-map-file");
    const std::string audio = (tmp.path() / "song.flac").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // map before the loader opens it. The audio file itself is never created; only its path
    // matters here.
    if (c.json) std::ofstream(trackMapPathBeside(audio)) << c.json;
    std::vector<std::string> lines;
    const auto map =
        loadTrackMapBeside(audio, c.audioSec, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(map.has_value(), c.loaded);
    if (std::string(c.said).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Stops the case here when nothing was reported, as lines[0] below would then be out of
      // range. The whole line is compared, so a change of wording in the loader has to be made in
      // the table too.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[velqa] track map " + trackMapPathBeside(audio) + ": " + c.said);
    }
  }
}

TEST(TrackMapFile, WrittenMapsReadBack) {
  testing::TempDir tmp("velqa-map-file");
  const std::string path = (tmp.path() / "m.json").string();
  analysis::TrackMap m;
  m.durationSec = 42;
  m.source = "test";
  std::string error;
  ASSERT_TRUE(writeTrackMapFile(path, m, &error)) << error;
  const analysis::TrackMapResult r = readTrackMapFile(path);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(r.map->durationSec, 42);
  // The directory "no" was never created, so the write has to fail and explain itself rather than
  // create missing parents.
  EXPECT_FALSE(writeTrackMapFile((tmp.path() / "no" / "m.json").string(), m, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(readTrackMapFile((tmp.path() / "none.json").string()).ok());
}

}  // namespace
}  // namespace velqa::runtime

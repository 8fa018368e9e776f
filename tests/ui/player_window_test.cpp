// Files dropped on the player's window, through the window's own drop events: one playable
// file plays; an unreadable one toasts its reason and the current source plays on; several are
// a stem set. Needs a display and the test sound server (the file plays aloud); skipped
// without them.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/lib.h"
#include "platform/window/window.h"
#include "ui/player.h"
#include "ui/shell.h"

namespace velqa::ui {
namespace {

namespace fs = std::filesystem;

void writeTone(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> pcm(static_cast<size_t>(seconds * 48000) * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    pcm[2 * i] = pcm[2 * i + 1] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 220 / 48000));
  }
  sf_writef_float(f, pcm.data(), static_cast<sf_count_t>(pcm.size() / 2));
  sf_close(f);
}

// The player, with drops queued at given frames, as the window's event loop delivers them.
class DropDriver : public host::UiLayer {
 public:
  DropDriver(PlayerOptions options, std::vector<std::pair<int, std::vector<std::string>>> drops)
      : player_(std::move(options)), drops_(std::move(drops)) {}
  void start(platform::Window& w, host::HostServices& s) override { player_.start(w, s); }
  void frame(double now) override {
    player_.frame(now);
    ++frames_;
    for (const auto& [at, paths] : drops_) {
      if (at == frames_) platform::Window::postDrop(paths);
    }
    // Counted in frames, not seconds: a busy machine only makes the test slower.
    if (frames_ == LAST_FRAME) platform::Window::postQuit();
  }
  void onKey(const platform::WindowEvent& e) override { player_.onKey(e); }
  void onDrop(const std::vector<std::string>& p) override { player_.onDrop(p); }
  void afterFrame() override { player_.afterFrame(); }
  void stop() override { player_.stop(); }

 private:
  AppUi player_;
  std::vector<std::pair<int, std::vector<std::string>>> drops_;
  int frames_ = 0;
  static constexpr int LAST_FRAME = 130;
};

TEST(PlayerWindow, DroppedFilesPlayOrSayWhyNot) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test sound server";
  const fs::path dir = fs::temp_directory_path() / ("velqa-drop-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  writeTone((dir / "tone.wav").string(), 20);
  writeTone((dir / "drums.wav").string(), 20);
  writeTone((dir / "short bass.wav").string(), 5);
  std::ofstream(dir / "broken.wav") << "RIFF but not really a wave file";
  const std::string trace = (dir / "trace.jsonl").string();

  PlayerOptions options;
  options.tracePath = trace;
  options.settingsPath = (dir / "settings.sqlite").string();
  host::RunOptions run;
  run.args = {"velqa"};
  run.runtimeDir = (dir / "run").string();
  run.maxSeconds = 120;  // a bound for a stalled machine; the driver closes at its last frame
  const std::vector<std::pair<int, std::vector<std::string>>> drops = {
      {20, {(dir / "tone.wav").string()}},
      {60, {(dir / "broken.wav").string()}},
      {100, {(dir / "drums.wav").string(), (dir / "short bass.wav").string()}},
      {115, {(dir / "drums.wav").string(), (dir / "tone.wav").string()}},
  };
  run.makeUi = [&] { return std::make_unique<DropDriver>(options, drops); };
  ASSERT_EQ(host::run(run), 0);

  std::vector<nlohmann::json> rows;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_GT(rows.size(), 110u) << "the window ran too few frames to see every drop";
  auto at = [&](size_t frame) { return rows[frame]["ui"]; };
  EXPECT_FALSE(at(10)["loaded"]);
  // The tone plays from the first drop on.
  EXPECT_TRUE(at(40)["loaded"]);
  EXPECT_EQ(at(40)["source"], "tone.wav");
  // The broken file toasts its reason; the tone plays on.
  EXPECT_TRUE(at(70)["toast"].is_string());
  EXPECT_NE(at(70)["toast"].get<std::string>().find("cannot play this file: "), std::string::npos);
  EXPECT_EQ(at(70)["source"], "tone.wav");
  // Two files are a stem set: one whose lengths differ is refused with its reason and the
  // tone plays on; an even set plays, its voices from the stems.
  ASSERT_TRUE(at(108)["toast"].is_string());
  EXPECT_EQ(at(108)["toast"].get<std::string>().rfind(STEMS_REFUSED, 0), 0u);
  EXPECT_NE(at(108)["toast"].get<std::string>().find("differ in length"), std::string::npos);
  EXPECT_EQ(at(108)["source"], "tone.wav");
  EXPECT_FALSE(rows[108]["stemDriven"]);
  EXPECT_EQ(at(128)["source"], "stems ×2");
  EXPECT_TRUE(rows[128]["stemDriven"]);
  ASSERT_TRUE(rows[128]["sources"].is_array());
  EXPECT_EQ(rows[128]["sources"][0]["id"], "drums");
  EXPECT_EQ(rows[128]["sources"][0]["provenance"], "real-stem");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqa::ui

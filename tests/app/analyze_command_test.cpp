// `velqa analyze`: its command line, its JSON on a generated groove, its frame lines and its
// errors, run through the real executable.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/cli.h"
#include "signal_gen.h"

namespace velqa::app {
namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  // Stays -1 when the shell did not exit normally, so it cannot be mistaken for success.
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, without an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the executable with a time limit; stdout and stderr are kept apart. Standard output
// goes to `stdoutTo` when given (and is then not read back).
ProcessResult runVelqa(const std::string& args, const fs::path& dir,
                       const std::string& stdoutTo = "") {
  // Every run in the same folder reuses these two files. The shell truncates them first, so no
  // output is left over from an earlier run.
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string target = stdoutTo.empty() ? out.string() : stdoutTo;
  // The arguments go to the shell as they are, so callers put single quotes around paths, and the
  // paths must not contain one themselves. When the limit is reached, timeout exits with 124, so a
  // command that hangs also counts as a failure.
  const std::string cmd = std::string("timeout 120 '") + VELQA_BINARY + "' " + args + " >'" +
                          target + "' 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  ProcessResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With another target, such as a device, out stays empty and says nothing about what was
  // printed.
  if (stdoutTo.empty()) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Gives each test its own scratch folder and removes it with everything inside afterwards.
class AnalyzeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("velqa-analyze-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(AnalyzeCommandLine, Parsing) {
  // The kind, file and frames of a row with ok = false are not compared; such a row only needs a
  // non-empty error.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    CommandKind kind;
    std::string file, frames;
  } cases[] = {
      {"file only", {"velqa", "analyze", "a.wav"}, true, CommandKind::Analyze, "a.wav", ""},
      {"frames after",
       {"velqa", "analyze", "a.wav", "--frames", "f.jsonl"},
       true,
       CommandKind::Analyze,
       "a.wav",
       "f.jsonl"},
      {"frames before",
       {"velqa", "analyze", "--frames", "f.jsonl", "a.wav"},
       true,
       CommandKind::Analyze,
       "a.wav",
       "f.jsonl"},
      {"frames inline",
       {"velqa", "analyze", "a.wav", "--frames=f.jsonl"},
       true,
       CommandKind::Analyze,
       "a.wav",
       "f.jsonl"},
      {"help", {"velqa", "analyze", "--help"}, true, CommandKind::Help, "", ""},
      {"no file", {"velqa", "analyze"}, false, CommandKind::Analyze, "", ""},
      {"frames without a value",
       {"velqa", "analyze", "a.wav", "--frames"},
       false,
       CommandKind::Analyze,
       "",
       ""},
      {"two files", {"velqa", "analyze", "a.wav", "b.wav"}, false, CommandKind::Analyze, "", ""},
      {"unknown option",
       {"velqa", "analyze", "a.wav", "--fps", "30"},
       false,
       CommandKind::Analyze,
       "",
       ""},
      {"empty frames",
       {"velqa", "analyze", "a.wav", "--frames="},
       false,
       CommandKind::Analyze,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = parseCommandLine(c.args);
    // This has to be an ASSERT: the lines below dereference the command, which a failed parse does
    // not have.
    ASSERT_EQ(r.command.has_value(), c.ok) << r.error;
    if (!c.ok) {
      EXPECT_FALSE(r.error.empty());
      continue;
    }
    EXPECT_EQ(r.command->kind, c.kind);
    // Help carries no file to compare, so the row checks instead that its topic leads to the
    // analyze usage line.
    if (c.kind == CommandKind::Help) {
      EXPECT_NE(helpText(r.command->helpTopic).find("velqa analyze FILE"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.command->analyze.file, c.file);
    EXPECT_EQ(r.command->analyze.frames, c.frames);
  }
  // The general help, with an empty topic, must list the command too.
  EXPECT_NE(helpText("").find("velqa analyze FILE"), std::string::npos);
}

TEST_F(AnalyzeCommand, GrooveAtAnotherRateWithFrames) {
  tools::GrooveOptions o;
  o.tempo.bpm = 128;
  o.seconds = 12;
  tools::Generated g = tools::makeGroove(o);
  // 44.1 kHz on disk: the command must resample to its analysis rate.
  tools::StereoSignal s;
  s.sampleRate = 44100;
  // Picks the nearest earlier sample of the 48 kHz groove: output 11 takes source 11 and output 12
  // takes source 13, so one is skipped. Pitch and tempo stay the same, since the file is marked as
  // 44.1 kHz.
  for (size_t i = 0; i * 48000 / 44100 < g.signal.l.size(); ++i) {
    const size_t j = i * 48000 / 44100;
    s.l.push_back(g.signal.l[j]);
    s.r.push_back(g.signal.r[j]);
  }
  const fs::path wav = dir_ / "groove.wav", frames = dir_ / "frames.jsonl";
  ASSERT_TRUE(tools::writeWav(wav.string(), s));
  const ProcessResult r =
      runVelqa("analyze '" + wav.string() + "' --frames '" + frames.string() + "'", dir_);
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  for (const char* key : {"tempo", "beats", "downbeats", "key", "sections"})
    EXPECT_TRUE(j.contains(key)) << key;
  ASSERT_TRUE(j["tempo"].is_number());
  // A 2 % margin is 2.56 BPM here, so half or double tempo fails.
  EXPECT_NEAR(j["tempo"].get<double>(), 128, 128 * 0.02);
  const std::vector<double> beats = j["beats"].get<std::vector<double>>();
  // Twelve seconds at 128 BPM hold about 25 beats; the lower limit leaves room for some missing at
  // the ends.
  ASSERT_GT(beats.size(), 15u);
  // Beats should lie about 0.469 s apart. A single missed beat leaves a gap of about 0.94 s and
  // fails.
  for (size_t i = 1; i < beats.size(); ++i) EXPECT_NEAR(beats[i] - beats[i - 1], 60.0 / 128, 0.04);
  EXPECT_TRUE(j["downbeats"].is_array());
  EXPECT_TRUE(j["key"]["tonic"].is_string());
  EXPECT_TRUE(j["key"]["mode"] == "major" || j["key"]["mode"] == "minor");
  EXPECT_TRUE(j["sections"].is_array());

  std::ifstream in(frames);
  std::string line;
  size_t lines = 0;
  // Starts below zero so that a first frame at time 0 passes the strictly rising check.
  double lastT = -1;
  // The cap ends the loop even if the command writes far too many lines.
  while (std::getline(in, line) && lines < 100000) {
    const nlohmann::json f = nlohmann::json::parse(line);
    EXPECT_GT(f["timeSec"].get<double>(), lastT);
    lastT = f["timeSec"].get<double>();
    // At 60 frames a second this is the frame at 10 s, well inside the groove. The sizes are
    // checked on this one line only.
    if (lines == 600) {
      EXPECT_EQ(f["voices"].size(), 16u);
      EXPECT_EQ(f["chroma"].size(), 12u);
      EXPECT_EQ(f["detected"].size(), 6u);
      EXPECT_EQ(f["sources"].size(), 6u);
      EXPECT_TRUE(f["beat"]["bpm"].is_number());
      EXPECT_TRUE(f["cal"]["energy"].is_number());
    }
    ++lines;
  }
  // Frames fall on both ends of the file, hence the extra one: exactly 12 s gives 12 * 60 + 1 =
  // 721 lines.
  EXPECT_EQ(lines, static_cast<size_t>(std::floor(s.l.size() / 44100.0 * 60)) + 1);
}

TEST_F(AnalyzeCommand, ErrorsGoToStandardErrorWithAFailingExit) {
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "notes.txt") << "these are not samples\n";
  std::ofstream(dir_ / "empty.wav").close();
  // Opening a pipe for reading normally blocks until a writer comes, and in this test none does.
  ASSERT_EQ(mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string args;
    const char* says;
  } cases[] = {
      {"missing file", "analyze '" + (dir_ / "absent.wav").string() + "'", "no such file"},
      {"a folder", "analyze '" + (dir_ / "folder").string() + "'", "not a file"},
      {"text", "analyze '" + (dir_ / "notes.txt").string() + "'", "cannot decode"},
      {"empty file", "analyze '" + (dir_ / "empty.wav").string() + "'", "cannot decode"},
      {"no file at all", "analyze", "audio file"},
      // Nothing ever writes to it: the command gives up instead of waiting for ever.
      {"a pipe nobody writes to", "analyze '" + (dir_ / "pipe.wav").string() + "'", "no data in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = runVelqa(c.args, dir_);
    EXPECT_NE(r.code, 0);
    // A failed run must leave standard output empty, so that a caller reading JSON from it gets no
    // partial result.
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The message matters as much as the code: a run stopped by the time limit also exits with a
    // failure, but without these words.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(AnalyzeCommand, AFileComingThroughAPipeIsAnalysed) {
  tools::GrooveOptions o;
  o.seconds = 4;
  const fs::path wav = dir_ / "groove.wav", pipe = dir_ / "pipe";
  ASSERT_TRUE(tools::writeWav(wav.string(), tools::makeGroove(o).signal));
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The writer comes a little after the reader; it gives up by itself if nobody reads.
  const std::string writer =
      "timeout 60 sh -c \"sleep 0.5; cat '" + wav.string() + "' > '" + pipe.string() + "'\" &";
  // The trailing & puts the writer in the background, so this returns at once; 0 means only that
  // the shell started it. Run in the foreground, it would block on the pipe before the reader
  // starts.
  ASSERT_EQ(std::system(writer.c_str()), 0);
  const ProcessResult r = runVelqa("analyze '" + pipe.string() + "'", dir_);
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_FALSE(j["beats"].empty());
}

// Every command that prints checks that its output was written: to a full device it fails.
TEST_F(AnalyzeCommand, CommandsFailWhenTheirOutputCannotBeWritten) {
  tools::GrooveOptions o;
  o.seconds = 2;
  const fs::path wav = dir_ / "short.wav";
  ASSERT_TRUE(tools::writeWav(wav.string(), tools::makeGroove(o).signal));
  // The list mixes commands that compute a result with ones that only print text, since each has
  // to check its own output.
  const std::string commands[] = {
      "analyze '" + wav.string() + "'", "host app_flavor", "--version", "--help", "cast --help",
  };
  for (const auto& c : commands) {
    // Opening /dev/full succeeds but every write to it fails with "no space left", so the error
    // appears only when output is written or flushed.
    const ProcessResult full = runVelqa(c, dir_, "/dev/full");
    EXPECT_NE(full.code, 0) << c;
    EXPECT_NE(full.err.find("cannot write"), std::string::npos) << c << ": " << full.err;
    // The same command must succeed with an ordinary file, which shows that the failure above came
    // from the device.
    const ProcessResult ok = runVelqa(c, dir_);
    EXPECT_EQ(ok.code, 0) << c << ": " << ok.err;
    EXPECT_FALSE(ok.out.empty()) << c;
  }
}

TEST_F(AnalyzeCommand, UnwritableFramesFileFailsBeforeAnalysing) {
  tools::GrooveOptions o;
  o.seconds = 2;
  const fs::path wav = dir_ / "short.wav";
  ASSERT_TRUE(tools::writeWav(wav.string(), tools::makeGroove(o).signal));
  // The parent folder does not exist, so the frames file cannot be created, whatever rights the
  // user running the test has.
  const ProcessResult r = runVelqa(
      "analyze '" + wav.string() + "' --frames '" + (dir_ / "no/such/dir/f.jsonl").string() + "'",
      dir_);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(AnalyzeCommand, SilentFileHasNoTempo) {
  tools::StereoSignal s;
  s.l.assign(48000 * 3, 0.0f);
  s.r.assign(48000 * 3, 0.0f);
  const fs::path wav = dir_ / "silence.wav";
  ASSERT_TRUE(tools::writeWav(wav.string(), s));
  const ProcessResult r = runVelqa("analyze '" + wav.string() + "'", dir_);
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  // No tempo is reported as null, not as 0, so readers of the JSON must handle both a number and
  // null.
  EXPECT_TRUE(j["tempo"].is_null());
  EXPECT_TRUE(j["beats"].empty());
  EXPECT_EQ(j["key"]["strength"], 0);
}

// Writes `channels` copies of the groove's left channel at `rate` (nearest-sample
// resampling is enough for a tempo check).
bool writeLayout(const fs::path& path, const tools::StereoSignal& s, int channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<float> frames;
  // The integer step fits any rate: at 96 kHz i * 48000 / 96000 uses each source sample twice, and
  // at 22.05 kHz it skips about every second one. The source is taken to be 48 kHz.
  for (size_t i = 0; i * 48000 / static_cast<size_t>(rate) < s.l.size(); ++i) {
    for (int c = 0; c < channels; ++c) frames.push_back(s.l[i * 48000 / static_cast<size_t>(rate)]);
  }
  // sf_writef_float counts frames, not single values, so the interleaved data is divided by the
  // channel count. Passing the full size would read past the end of the buffer.
  const sf_count_t n = static_cast<sf_count_t>(frames.size() / static_cast<size_t>(channels));
  // A short write counts as a failure, but the file is still closed before returning.
  const bool ok = sf_writef_float(f, frames.data(), n) == n;
  sf_close(f);
  return ok;
}

TEST_F(AnalyzeCommand, ChannelLayoutsAndRates) {
  tools::GrooveOptions o;
  o.tempo.bpm = 112;
  o.seconds = 10;
  const tools::Generated g = tools::makeGroove(o);
  const struct {
    const char* name;
    int channels, rate;
  } cases[] = {{"mono 44.1 kHz", 1, 44100},
               {"four channels 22.05 kHz", 4, 22050},
               {"stereo 96 kHz", 2, 96000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the cases must run one after another.
    const fs::path wav = dir_ / "layout.wav";
    ASSERT_TRUE(writeLayout(wav, g.signal, c.channels, c.rate));
    const ProcessResult r = runVelqa("analyze '" + wav.string() + "'", dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j["tempo"].is_number());
    // The tempo must come out the same for every layout, within 2.24 BPM. A wrong rate or channel
    // count would scale it: 22.05 kHz data read as 44.1 kHz would play at 224 BPM.
    EXPECT_NEAR(j["tempo"].get<double>(), 112, 112 * 0.02);
    EXPECT_TRUE(r.err.empty()) << r.err;  // short files show no progress
  }
}

TEST_F(AnalyzeCommand, LongFilesReportProgress) {
  tools::StereoSignal s;
  // Seventy seconds of silence are enough, since this test looks at the progress text and not at
  // the musical result.
  s.l.assign(48000 * 70, 0.0f);
  s.r.assign(48000 * 70, 0.0f);
  const fs::path wav = dir_ / "long.wav";
  ASSERT_TRUE(tools::writeWav(wav.string(), s));
  const ProcessResult r = runVelqa("analyze '" + wav.string() + "'", dir_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("50%"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("of 70 s"), std::string::npos) << r.err;
  // Progress goes to standard error, so standard output must still parse as one JSON document.
  EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
}

}  // namespace
}  // namespace velqa::app

/*
 * Tests audio capture from the text of a source id to the samples that arrive. The first tests
 * need no sound server: they cover ids, application names, holes in the data and the process tree.
 * The others play known tones, open and start a capture, then alternate wait and readAvailable,
 * and measure the power at the tone's frequency against another one. They use either the running
 * sound server or one started just for the test, and are skipped when it is not there.
 */
#include "platform/audio/capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/audio_peers.h"
#include "tests/support/temp_dir.h"

namespace velqa::platform::audio {
namespace {

using namespace std::chrono_literals;

// Parsing does not fail: an id that is not understood means the system mix. Prefixes are matched
// with their case, a single plus before the number is accepted, and cap: alone is a device with an
// empty name.
TEST(CaptureSources, IdsParseIntoTheirKinds) {
  const struct {
    const char* id;
    SourceKind kind;
    const char* device;
    uint32_t pid;
  } cases[] = {
      {"system", SourceKind::System, "", 0},
      {"cap:alsa_input.usb-mic", SourceKind::Device, "alsa_input.usb-mic", 0},
      {"cap:", SourceKind::Device, "", 0},
      {"pid:1234", SourceKind::Process, "", 1234},
      {"pid:+1234", SourceKind::Process, "", 1234},
      {"pid:4294967295", SourceKind::Process, "", 4294967295u},
      {"pid:4294967296", SourceKind::System, "", 0},  // does not fit 32 bits
      {"pid:12a4", SourceKind::System, "", 0},
      {"pid:", SourceKind::System, "", 0},
      {"pid:+", SourceKind::System, "", 0},
      {"pid:++1", SourceKind::System, "", 0},
      {"pid:-1", SourceKind::System, "", 0},
      {"PID:12", SourceKind::System, "", 0},
      {"anything else", SourceKind::System, "", 0},
  };
  for (const auto& c : cases) {
    const SourceSpec s = parseSourceId(c.id);
    EXPECT_EQ(s.kind, c.kind) << c.id;
    EXPECT_EQ(s.device, c.device) << c.id;
    EXPECT_EQ(s.pid, c.pid) << c.id;
  }
}

// The name is the last part of the path, after a slash or a backslash, without .exe or .EXE and
// with its first character in upper case. That character may take several bytes, as in élan. When
// nothing is left, the process id stands in.
TEST(CaptureSources, ApplicationNamesComeFromTheExecutable) {
  const struct {
    const char* path;
    uint32_t pid;
    const char* name;
  } cases[] = {
      {"/usr/bin/player", 7, "Player"},
      {"C:\\Apps\\player.exe", 7, "Player"},
      {"/opt/x/PLAYER.EXE", 7, "PLAYER"},
      {"/opt/x/player.Exe", 7, "Player.Exe"},  // only the two spellings are removed
      {"/usr/bin/mpv", 7, "Mpv"},
      {"/usr/bin/élan", 7, "Élan"},
      {"/usr/bin/ßeta", 7, "SSeta"},  // an upper case of two characters
      {"/usr/bin/9player", 7, "9player"},
      {"/usr/bin/", 42, "PID 42"},
      {"", 42, "PID 42"},
      {"/x/.exe", 42, "PID 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(appNameFromPath(c.path, c.pid), c.name) << c.path;
}

// What the server hands over is appended in order; a hole (a block without data) becomes
// silence of its length, so the audio after it keeps its place in time.
TEST(CaptureBlocks, HolesBecomeSilenceOfTheirLength) {
  // Sizes in the table are bytes and a float takes 4, so a hole of 16 bytes must give four zeros,
  // which are two stereo frames.
  const float a[] = {0.5f, -0.5f, 0.25f, -0.25f};
  const float b[] = {0.75f, -0.75f};
  const struct {
    const char* name;
    std::vector<std::pair<const float*, size_t>> blocks;  // data (null: a hole), bytes
    std::vector<float> expected;
  } cases[] = {
      {"data", {{a, sizeof a}}, {0.5f, -0.5f, 0.25f, -0.25f}},
      {"a hole alone", {{nullptr, 16}}, {0, 0, 0, 0}},
      {"data, hole, data",
       {{a, 8}, {nullptr, 16}, {b, sizeof b}},
       {0.5f, -0.5f, 0, 0, 0, 0, 0.75f, -0.75f}},
      {"a hole first", {{nullptr, 8}, {a, sizeof a}}, {0, 0, 0.5f, -0.5f, 0.25f, -0.25f}},
      {"empty blocks add nothing", {{a, 0}, {nullptr, 0}, {b, sizeof b}}, {0.75f, -0.75f}},
  };
  for (const auto& c : cases) {
    std::vector<float> samples;
    // All blocks of a case go into the same vector, so the result also shows that earlier samples
    // are kept.
    for (const auto& [data, bytes] : c.blocks) appendCaptureBlock(samples, data, bytes);
    EXPECT_EQ(samples, c.expected) << c.name;
  }
}

// Builds a real tree of test, child and grandchild. The pipe tells when the grandchild exists, so
// the tree is not read too early.
TEST(CaptureSources, TheProcessTreeHoldsChildrenAndGrandchildren) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);  // a group of its own, so the test can end both processes at once
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      close(ready[0]);
      [[maybe_unused]] ssize_t n = write(ready[1], "x", 1);
      // The sleeps are limited, so both processes end by themselves if the test dies before it can
      // kill them.
      sleep(30);
      // _exit leaves without the exit handlers and buffered output that were copied from the test
      // process.
      _exit(0);
    }
    sleep(30);
    _exit(0);
  }
  // With this write end closed, read returns 0 instead of blocking for ever if both processes end
  // without writing.
  close(ready[1]);
  char c;
  // The byte also proves that the child has its own group, since it called setpgid before it
  // forked the writer. The kill of the group below relies on that.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Both trees are read while the processes are still alive.
  const auto tree = processTree(static_cast<uint32_t>(getpid()));
  const auto childTree = processTree(static_cast<uint32_t>(child));
  kill(-child, SIGKILL);  // the grandchild too: it must not hold the test's output open
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The root comes first. The child is searched for, as its place after that is not fixed.
  EXPECT_EQ(tree.front(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(std::find(tree.begin(), tree.end(), static_cast<uint32_t>(child)), tree.end());
  ASSERT_EQ(childTree.size(), 2u);  // the child and its own child, not us
  EXPECT_EQ(childTree[0], static_cast<uint32_t>(child));
}

// ---- with a sound server (the test set-up starts one with a null output) -----------------

class CaptureLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so the tests can rely on dir_ and on a reachable
    // server.
    if (!soundServerAvailable()) GTEST_SKIP() << "no sound server reachable";
    tmp_ = std::make_unique<velqa::testing::TempDir>("velqa-capture");
    dir_ = tmp_->path().string();
  }
  void TearDown() override {
    // Runs after a failed assertion too, so no player is left making sound during the next test.
    for (pid_t p : players_) test::stopProcess(p);
    players_.clear();
  }
  pid_t play(double hz) {
    // The frequency is part of the file name, so players of different tones do not write over each
    // other's file.
    const std::string file = dir_ + "/tone" + std::to_string(static_cast<int>(hz)) + ".raw";
    test::writeToneFile(file, hz, 20);
    const pid_t p = test::startPlayer(file);
    // Registered for TearDown; a test that stops the player itself must take it out of the list.
    players_.push_back(p);
    return p;
  }
  // Captures about `seconds` of audio (as stereo floats) from an open capture.
  static std::vector<float> record(Capture& cap, double seconds, std::string* error) {
    // Collects raw bytes, as a read need not end on a sample. They become floats only when the
    // recording is over.
    std::vector<uint8_t> fifo;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      cap.wait(500ms, -1);
      // On failure the recording ends early and returns what has arrived; the caller has to look
      // at error to tell the two apart.
      if (!cap.readAvailable(fifo, error)) break;
    }
    // The division drops an incomplete float at the end.
    std::vector<float> out(fifo.size() / sizeof(float));
    std::memcpy(out.data(), fifo.data(), out.size() * sizeof(float));
    return out;
  }
  // Waits until the listing shows `pid` (a player needs a moment to connect).
  static std::vector<SourceEntry> listingWith(pid_t pid) {
    std::vector<SourceEntry> list;
    // Fifty tries with 100 ms between them, so about five seconds at least. If the process does
    // not turn up, the last list is returned without it and the caller's checks have to notice.
    for (int i = 0; i < 50; ++i) {
      list = listSources();
      for (const auto& e : list) {
        if (e.id == "pid:" + std::to_string(pid)) return list;
      }
      std::this_thread::sleep_for(100ms);
    }
    return list;
  }
  std::unique_ptr<velqa::testing::TempDir> tmp_;
  std::string dir_;
  std::vector<pid_t> players_;
};

TEST_F(CaptureLive, ListingShowsSystemThenDevicesThenPlayingApplications) {
  const pid_t a = play(440);
  const pid_t b = play(1000);
  // The first player is waited for separately, so the list fetched for b should hold both.
  listingWith(a);
  const auto list = listingWith(b);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].id, "system");
  EXPECT_EQ(list[0].name, "System Audio");
  EXPECT_TRUE(list[0].isDefault);
  // The size of the list stands for no application seen yet. Once it is set, a device at a later
  // index breaks the order.
  size_t firstApp = list.size();
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].isDefault) << list[i].id;
    const bool app = list[i].id.rfind("pid:", 0) == 0;
    if (app && firstApp == list.size()) firstApp = i;
    if (!app) {
      EXPECT_EQ(list[i].id.rfind("cap:", 0), 0u) << list[i].id;
      EXPECT_LT(i, firstApp) << "devices come before applications";
      EXPECT_EQ(list[i].id.find(".monitor"), std::string::npos) << "monitors are not inputs";
    }
  }
  for (pid_t p : {a, b}) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const SourceEntry& e) {
      return e.id == "pid:" + std::to_string(p);
    });
    ASSERT_NE(it, list.end()) << p;
    // The executable of the test player is pacat, shown with a capital as appNameFromPath does it.
    EXPECT_EQ(it->name, "Pacat");
  }
}

TEST_F(CaptureLive, TheSystemMixCarriesWhatPlays) {
  // There is no wait for the player to connect; the 1.5 seconds of recording leave time for that.
  play(440);
  std::string error;
  auto cap = Capture::open("system", &error);
  ASSERT_TRUE(cap) << error;
  ASSERT_TRUE(cap->start(&error)) << error;
  const auto samples = record(*cap, 1.5, &error);
  EXPECT_TRUE(error.empty()) << error;
  // Samples are interleaved stereo at 48 kHz, so one second holds 96000 floats and 48000 are half
  // a second.
  ASSERT_GT(samples.size(), 48000u);  // well over half a second arrived
  // The ratio shows that the tone stands out, and the fixed limit that it is not just the louder
  // part of near silence.
  EXPECT_GT(test::tonePower(samples, 440), 100 * test::tonePower(samples, 1000));
  EXPECT_GT(test::tonePower(samples, 440), 0.01);
}

// Both tones play during both captures, so the absence of the other tone shows that the streams
// are kept apart.
TEST_F(CaptureLive, OneApplicationIsCapturedWithoutTheOther) {
  const pid_t a = play(440);
  const pid_t b = play(1000);
  listingWith(a);
  listingWith(b);
  const struct {
    pid_t pid;
    double wanted, other;
  } cases[] = {{a, 440, 1000}, {b, 1000, 440}};
  for (const auto& c : cases) {
    std::string error;
    auto cap = Capture::open("pid:" + std::to_string(c.pid), &error);
    ASSERT_TRUE(cap) << error;
    ASSERT_TRUE(cap->start(&error)) << error;
    const auto samples = record(*cap, 1.0, &error);
    // A quarter of a second in stereo floats, out of one second recorded.
    ASSERT_GT(samples.size(), 24000u) << c.pid;
    EXPECT_GT(test::tonePower(samples, c.wanted), 0.01) << c.pid;
    EXPECT_GT(test::tonePower(samples, c.wanted), 1000 * test::tonePower(samples, c.other))
        << c.pid;
  }
}

// The capture opens while the process tree has no stream, so it must pick up new children while it
// runs. The closing true in the command keeps pacat from being its last part, which a shell may
// run in its own process instead of a child.
TEST_F(CaptureLive, StreamsOfChildrenThatStartLaterAreCaptured) {
  const std::string file = dir_ + "/late1000.raw";
  test::writeToneFile(file, 1000, 20);
  // The shell has no stream of its own; its child starts playing a second later.
  const pid_t shell = test::startShellGroup(
      "sleep 1; pacat --playback --raw --format=float32le --rate=48000 --channels=2 " + file +
      "; true");
  ASSERT_GT(shell, 0);
  std::string error;
  auto cap = Capture::open("pid:" + std::to_string(shell), &error);
  // The failing assertion on the next line leaves the test, and TearDown does not know this shell,
  // so it has to be stopped first.
  if (!cap) test::stopGroup(shell);
  ASSERT_TRUE(cap) << error;
  ASSERT_TRUE(cap->start(&error)) << error;
  const auto samples = record(*cap, 3.0, &error);
  test::stopGroup(shell);
  EXPECT_TRUE(error.empty()) << error;
  // Half the limit of the other tests, as the recording also covers the silent second before the
  // tone.
  EXPECT_GT(test::tonePower(samples, 1000), 0.005);
}

TEST_F(CaptureLive, AnApplicationThatStopsPlayingEndsItsCapture) {
  const pid_t a = play(440);
  listingWith(a);
  std::string error;
  auto cap = Capture::open("pid:" + std::to_string(a), &error);
  ASSERT_TRUE(cap) << error;
  ASSERT_TRUE(cap->start(&error)) << error;
  record(*cap, 0.3, &error);
  // The capture must be healthy up to here, or the failure below could have another cause.
  ASSERT_TRUE(error.empty()) << error;
  test::stopProcess(a);
  // The process is gone, and its id may be given to another one; TearDown must not stop it again.
  players_.clear();
  std::vector<uint8_t> fifo;
  bool failed = false;
  // Data already on its way may still be read after the player has ended, so the failure need not
  // come with the first read.
  for (int i = 0; i < 20 && !failed; ++i) {  // at most 10 s
    cap->wait(500ms, -1);
    failed = !cap->readAvailable(fifo, &error);
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(error, "the captured stream of process " + std::to_string(a) + " ended");
}

// These ids parse well, even the largest 32-bit process id, so it is opening that has to fail,
// with a message naming what was asked for.
TEST_F(CaptureLive, UnknownDevicesAndProcessesFailToOpen) {
  const struct {
    const char* id;
    const char* error;
  } cases[] = {
      {"cap:no-such-device", "capture device not found: no-such-device"},
      {"cap:velqa_test.monitor",
       "capture device not found: velqa_test.monitor"},  // a monitor is no input
      {"pid:4294967295", "no such process: 4294967295"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Capture::open(c.id, &error)) << c.id;
    EXPECT_EQ(error, c.error) << c.id;
  }
}

TEST_F(CaptureLive, AnInputDeviceIsCapturedDirectly) {
  const auto list = listSources();
  const auto dev = std::find_if(list.begin(), list.end(),
                                [](const SourceEntry& e) { return e.id.rfind("cap:", 0) == 0; });
  // Without an input device there is nothing to test, which is a skip and not a failure.
  if (dev == list.end()) GTEST_SKIP() << "the sound server has no input device";
  std::string error;
  auto cap = Capture::open(dev->id, &error);
  ASSERT_TRUE(cap) << error;
  ASSERT_TRUE(cap->start(&error)) << error;
  const auto samples = record(*cap, 0.5, &error);
  EXPECT_TRUE(error.empty()) << error;
  // 9600 floats are a tenth of a second; the amount is checked and not the content, since nobody
  // knows what the input hears.
  EXPECT_GT(samples.size(), 9600u);  // an input delivers all the time, even silence
}

TEST_F(CaptureLive, CaptureStreamsAskForNoVoiceProcessing) {
  // The server's own listing of the record stream shows what it was told.
  if (access("/usr/bin/pactl", X_OK) != 0) GTEST_SKIP() << "no pactl";
  std::string error;
  auto cap = Capture::open(SYSTEM_SOURCE_ID, &error);
  ASSERT_TRUE(cap) << error;
  ASSERT_TRUE(cap->start(&error)) << error;
  // Gives the stream time to appear at the server. The capture stays open until the test ends, so
  // it is still there when pactl lists it.
  record(*cap, 0.2, &error);
  std::string listing;
  // If the command cannot be run, the listing stays empty and the checks below fail.
  if (FILE* p = popen("pactl list source-outputs 2>/dev/null", "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
    pclose(p);
  }
  const struct {
    const char* property;
  } Data[] = {
      {"media.role = \"production\""},
      {"filter.suppress = \"echo-cancel\""},
  };
  for (const auto& c : Data)
    EXPECT_NE(listing.find(c.property), std::string::npos) << c.property << "\n" << listing;
}

// A sound server of the test's own with one null output, set up as the test asks; the
// process talks to it (PULSE_SERVER) while the object lives.
class PrivateServer {
 public:
  // Writes a start script, runs the server on it in a child process and points PULSE_SERVER at its
  // socket. The sink arguments choose the sample format, rate and channels of the output.
  explicit PrivateServer(const std::string& sinkArgs) {
    char tmpl[] = "/tmp/velqa-pulse-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array. If it fails, no
    // server is started.
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string socket = dir_ + "/native";
    const std::string script = dir_ + "/server.pa";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
      std::fprintf(f, "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n",
                   socket.c_str());
      std::fprintf(f, "load-module module-null-sink sink_name=private %s norewinds=1\n",
                   sinkArgs.c_str());
      // Closing writes the buffered script to disk before the server is started to read it.
      std::fclose(f);
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Set in the child only, so the server keeps its own files in the temporary directory and
      // the test's environment stays as it was.
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "--log-level=0",
             static_cast<char*>(nullptr));
      // Reached only when the server cannot be started; the copy of the test process must not run
      // on into the tests.
      _exit(127);
    }
    // Must be read before the variable is overwritten; the destructor puts it back.
    if (const char* old = getenv("PULSE_SERVER")) oldServer_ = old;
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // The socket appears before the server takes connections: wait until it answers.
    for (int i = 0; i < 100 && !soundServerAvailable(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~PrivateServer() {
    // The server has to be gone before its directory is removed.
    stop();
    if (oldServer_.empty())
      unsetenv("PULSE_SERVER");
    else
      setenv("PULSE_SERVER", oldServer_.c_str(), 1);
    // With an error code remove_all reports failure without throwing, which would end the program
    // from a destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // May be called more than once: after the first call pid_ is -1, so the destructor does nothing
  // further for a server the test has already stopped.
  void stop() {
    if (pid_ > 0) {
      // SIGKILL leaves the server no chance to say goodbye to its clients, and waitpid then
      // collects the process so that it does not stay as a zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  static bool available() { return access("/usr/bin/pulseaudio", X_OK) == 0; }

 private:
  std::string dir_, oldServer_;
  pid_t pid_ = -1;
};

TEST(CapturePrivateServer, ACaptureEndsWhenTheServerGoesAway) {
  if (!PrivateServer::available()) GTEST_SKIP() << "no pulseaudio binary";
  PrivateServer server("format=float32le rate=48000 channels=2");
  std::string error;
  auto cap = Capture::open("system", &error);
  // The pointer is tested first, as open gives none on failure.
  const bool opened = cap && cap->start(&error);
  ASSERT_TRUE(opened) << error;
  server.stop();
  std::vector<uint8_t> fifo;
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) {
    cap->wait(500ms, -1);
    failed = !cap->readAvailable(fifo, &error);
  }
  EXPECT_TRUE(failed);
  // Only the start of the message is compared, which tells a lost server from a single stream that
  // ended; the reason after it is left open.
  EXPECT_EQ(error.rfind("lost the sound server: ", 0), 0u) << error;
}

// Whatever the output's own format, the capture is 48 kHz stereo float: a 48 kHz tone
// through a 44.1 kHz (or mono, or 16-bit) output keeps its pitch.
TEST(CapturePrivateServer, OtherOutputFormatsAreConvertedTo48kStereoFloat) {
  if (!PrivateServer::available()) GTEST_SKIP() << "no pulseaudio binary";
  const char* outputs[] = {"format=s16le rate=44100 channels=2",
                           "format=s16le rate=22050 channels=1",
                           "format=float32le rate=96000 channels=2"};
  // Lives outside the loop, as the same tone file serves all three servers while each server's own
  // directory is removed after its turn.
  const velqa::testing::TempDir tmp("velqa-convert");
  const std::string file = (tmp.path() / "convert440.raw").string();
  test::writeToneFile(file, 440, 10);
  for (const char* output : outputs) {
    PrivateServer server(output);
    // Started after the server object has set PULSE_SERVER, so the player inherits the address of
    // the private server.
    const pid_t player = test::startPlayer(file);
    std::string error;
    auto cap = Capture::open("system", &error);
    const bool opened = cap && cap->start(&error);
    std::vector<uint8_t> fifo;
    // One second is 48000 frames of 8 bytes, so 384000 bytes, or 96000 floats. The count of turns
    // ends the loop if the data never comes.
    for (int i = 0; opened && i < 400 && fifo.size() < 48000 * 8; ++i) {
      cap->wait(500ms, -1);
      if (!cap->readAvailable(fifo, &error)) break;
    }
    // Comes before the assertions, because a failing one leaves the test and nothing else would
    // stop this player.
    test::stopProcess(player);
    ASSERT_TRUE(opened) << output << ": " << error;
    std::vector<float> samples(fifo.size() / sizeof(float));
    std::memcpy(samples.data(), fifo.data(), samples.size() * sizeof(float));
    // Half a second at the end: the player has been running for a while by then.
    ASSERT_GE(samples.size(), 96000u) << output;
    // Keeps the last 48000 floats; the check above makes sure that there are that many.
    samples.erase(samples.begin(), samples.end() - 48000);
    const double at440 = test::tonePower(samples, 440);
    EXPECT_GT(at440, 0.01) << output;
    // A rate mistaken between 44.1 and 48 kHz would move the tone to about 479 Hz here, or to
    // about 404 Hz in the next check.
    EXPECT_GT(at440, 100 * test::tonePower(samples, 440 * 48000.0 / 44100.0)) << output;
    EXPECT_GT(at440, 100 * test::tonePower(samples, 440 * 44100.0 / 48000.0)) << output;
    // Left and right alike, and whole stereo frames only.
    EXPECT_EQ(fifo.size() % 8, 0u) << output;
  }
}

}  // namespace
}  // namespace velqa::platform::audio

// The capture session and its stream server, with a real sound server (the test set-up's
// null output) and in-process WebSocket clients.
#include "host/audio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "platform/audio/capture.h"
#include "platform/net/socket.h"
#include "tests/support/audio_peers.h"
#include "tests/support/cast_attack.h"
#include "tests/support/private_network.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace velqa::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until the session's thread has ended.
SessionControl::End waitForEnd(const SessionControl& c, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (c.end.load() == SessionControl::End::Running && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return c.end.load();
}

bool canConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::audio::soundServerAvailable()) GTEST_SKIP() << "no sound server reachable";
  }
  void TearDown() override {
    stopSession(state_);
    for (pid_t p : children_) test::stopProcess(p);
  }
  SessionStart start(const std::string& source, bool lan = false,
                     std::optional<std::string> token = {}, uint16_t port = 0) {
    SessionParams p;
    p.sourceId = source;
    p.bindAddress = "127.0.0.1";
    p.port = port;
    p.token = std::move(token);
    p.lan = lan;
    return startSession(state_, p);
  }
  pid_t spawnIdle() {
    const pid_t p = fork();
    if (p == 0) {
      sleep(60);
      _exit(0);
    }
    children_.push_back(p);
    return p;
  }
  pid_t play(const std::string& file) {
    const pid_t p = test::startPlayer(file);
    children_.push_back(p);
    return p;
  }
  AudioState state_;
  std::vector<pid_t> children_;
};

TEST_F(Session, AClientReceivesOnlyWireFramesAndPingsDuringSilence) {
  // A process without playback streams delivers nothing: the stream carries only pings.
  const auto s = start("pid:" + std::to_string(spawnIdle()));
  ASSERT_TRUE(s.ok()) << s.error;
  test::WsClient client;
  ASSERT_TRUE(client.connect(s.port)) << client.status();
  int pings = 0, others = 0;
  uint8_t op = 0;
  std::vector<uint8_t> payload;
  for (int i = 0; i < 4 && client.readFrame(&op, &payload, 2000); ++i) {
    if (op == 0x9 && payload.empty())
      ++pings;
    else
      ++others;
  }
  EXPECT_EQ(pings, 4);
  EXPECT_EQ(others, 0);
}

TEST_F(Session, PlayingAudioArrivesAsExactWireFrames) {
  const velqa::testing::TempDir tmp("velqa-session");
  const std::string file = (tmp.path() / "tone.raw").string();
  test::writeToneFile(file, 440, 20);
  play(file);
  const auto s = start("system");
  ASSERT_TRUE(s.ok()) << s.error;
  test::WsClient client;
  ASSERT_TRUE(client.connect(s.port, "/any/path?x=1"));
  std::vector<float> samples;
  uint8_t op = 0;
  std::vector<uint8_t> payload;
  int binary = 0;
  while (binary < 150 && client.readFrame(&op, &payload, 2000)) {
    if (op == 0x9) continue;
    ASSERT_EQ(op, 0x2);
    ASSERT_EQ(payload.size(), WIRE_FRAME_BYTES);
    ++binary;
    const size_t at = samples.size();
    samples.resize(at + 960);
    std::memcpy(samples.data() + at, payload.data(), WIRE_FRAME_BYTES);
  }
  ASSERT_EQ(binary, 150);
  EXPECT_GT(test::tonePower(samples, 440), 100 * test::tonePower(samples, 620));
}

TEST_F(Session, TokensAreCheckedOnEveryClient) {
  test::StderrCapture log;
  const auto s = start("system", /*lan=*/true, std::string("042517"));
  ASSERT_TRUE(s.ok()) << s.error;
  const struct {
    const char* target;
    bool admitted;
  } cases[] = {
      {"/", false},
      {"/?token=", false},
      {"/?token=042518", false},
      {"/?token=42517", false},
      {"/?token=0425170", false},
      {"/?Token=042517", false},
      {"/?a=1&token=042517", true},
      {"/deep/path?token=042517&token=1", true},
  };
  // A client that stays keeps the session from ending when an admitted case's client leaves.
  test::WsClient keeper;
  ASSERT_TRUE(keeper.connect(s.port, "/?token=042517"));
  int rejected = 0;
  // Each case comes from an address of its own: one address's wrong tokens hold it back.
  for (const auto& c : cases) {
    test::WsClient client;
    client.from(test::peerAddress(5, static_cast<int>(&c - cases)));
    ASSERT_TRUE(client.connect(s.port, c.target)) << c.target;  // the handshake itself succeeds
    uint8_t op = 0;
    std::vector<uint8_t> payload;
    if (c.admitted) {
      bool gotAudio = false;
      for (int i = 0; i < 50 && !gotAudio && client.readFrame(&op, &payload, 2000); ++i)
        gotAudio = op == 0x2;
      EXPECT_TRUE(gotAudio) << c.target;
    } else {
      ++rejected;
      ASSERT_TRUE(client.readFrame(&op, &payload, 5000)) << c.target;
      EXPECT_EQ(op, 0x8) << c.target;  // a close frame without status, and nothing before it
      EXPECT_TRUE(payload.empty()) << c.target;
      EXPECT_FALSE(client.readFrame(&op, &payload, 5000)) << c.target;
    }
  }
  EXPECT_EQ(s.control->admission.wrongTokens.load(), static_cast<uint64_t>(rejected));
  EXPECT_EQ(s.control->admission.tokensChecked.load(), static_cast<uint64_t>(rejected) + 3);
  stopSession(state_);
  ASSERT_EQ(waitForEnd(*s.control, 5s), SessionControl::End::Normal);
  // The first rejection has a line of its own, the others one summary at the end.
  EXPECT_EQ(log.count("[audio] client rejected: cast rejected: invalid or missing token\n"), 1u);
  EXPECT_EQ(
      log.count("[audio] client rejected: " + std::to_string(rejected - 1) + " more in the last "),
      1u)
      << log.text();
  EXPECT_EQ(log.count("(refused after the handshake " + std::to_string(rejected - 1) +
                      ", held back unread 0, failed handshakes 0, too many pending 0)\n"),
            1u)
      << log.text();
  // Neither the tokens nor the paths appear in the log.
  EXPECT_EQ(log.text().find("0425"), std::string::npos);
  EXPECT_EQ(log.text().find("path"), std::string::npos);
}

// Connections that never complete a handshake are rejected (a silent one after the receive
// limit) while the session goes on admitting and serving: a good client that comes after
// them all is served at once, however long they take.
TEST_F(Session, FailedHandshakesAreRejectedAndServingGoesOn) {
  test::StderrCapture log;
  const auto s = start("system", /*lan=*/true);
  ASSERT_TRUE(s.ok()) << s.error;
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"silent", ""},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"not HTTP", "hello there\r\n\r\n"},
      {"half a request", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"},
      {"wrong version",
       "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n"},
  };
  std::vector<int> raws;
  for (const auto& c : cases) {
    const int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << c.name;
    if (!c.request.empty()) {
      ASSERT_GT(send(raw, c.request.data(), c.request.size(), MSG_NOSIGNAL), 0);
    }
    raws.push_back(raw);
  }
  test::WsClient client;
  ASSERT_TRUE(client.connect(s.port)) << client.status() << "\n" << log.text();
  uint8_t op = 0;
  std::vector<uint8_t> payload;
  bool gotAudio = false;
  for (int i = 0; i < 100 && !gotAudio && client.readFrame(&op, &payload, 3000); ++i)
    gotAudio = op == 0x2;
  EXPECT_TRUE(gotAudio);
  // The two that wait for more of their request are still pending: served meanwhile.
  EXPECT_LT(s.control->admission.failedHandshakes.load(), 5u);
  // All five are rejected once the receive limit has passed (bounded wait).
  for (int i = 0; i < 400 && s.control->admission.failedHandshakes.load() < 5; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(s.control->admission.failedHandshakes.load(), 5u);
  for (int fd : raws) close(fd);
  EXPECT_EQ(s.control->end.load(), SessionControl::End::Running);
  stopSession(state_);
  ASSERT_EQ(waitForEnd(*s.control, 5s), SessionControl::End::Normal);
  EXPECT_EQ(log.count("[audio] client rejected: "), 2u) << log.text();
  EXPECT_EQ(log.count("[audio] client rejected: 4 more in the last "), 1u) << log.text();
  EXPECT_EQ(log.count("failed handshakes 4, too many pending 0)\n"), 1u) << log.text();
}

// A receiver keeps every frame, without a long wait, while 200 connections dribble their
// requests a byte a second and 500 more open at once and say nothing, each from its own
// address. Handshakes beyond the bounds are turned away unread.
TEST_F(Session, AReceiverKeepsEveryFrameWhileHandshakesFlood) {
  const velqa::testing::TempDir tmp("velqa-session");
  const std::string file = (tmp.path() / "ramp.raw").string();
  test::writeToneFile(file, 440, 40, /*ramp=*/true);
  play(file);
  const auto s = start("system", /*lan=*/true);
  ASSERT_TRUE(s.ok()) << s.error;
  test::WsClient receiver;
  ASSERT_TRUE(receiver.connect(s.port));
  test::RampReader reader(receiver);
  // The ramp must be flowing before the flood starts (bounded wait).
  for (int i = 0; i < 200 && reader.frames() < 100; ++i) std::this_thread::sleep_for(25ms);
  const int64_t before = reader.frames();
  ASSERT_GE(before, 100);
  test::floodHandshakes(s.port, 200, 500, 8s);
  const int64_t during = reader.frames() - before;
  reader.finish();
  std::printf("frames during the flood: %lld, longest wait: %.1f ms\n",
              static_cast<long long>(during), reader.longestGapMs());
  EXPECT_FALSE(reader.ended());
  EXPECT_EQ(reader.breaks(), 0);
  EXPECT_GE(during, 700);  // 8 s of 10 ms frames, with room for a slow start
  // Ten times the aim of 100 ms, so a loaded machine does not fail it; the benchmark prints
  // the figure. A server that admits on its sending thread stalls for seconds here.
  EXPECT_LT(reader.longestGapMs(), 1000);
  EXPECT_GT(s.control->admission.overCapacity.load(), 0u);
  EXPECT_EQ(s.control->end.load(), SessionControl::End::Running);
}

// Sixteen guessers on addresses of their own, as fast as the server answers: few tokens are
// checked at all, and a receiver with the right token is admitted every time it comes.
TEST_F(Session, GuessersGetFewTokensCheckedAndTheRightTokenStillGetsIn) {
  test::StderrCapture log;
  const std::string token = "731904";
  const auto s = start("system", /*lan=*/true, token);
  ASSERT_TRUE(s.ok()) << s.error;
  // A client that stays keeps the session from ending when each receiver leaves.
  test::WsClient keeper;
  ASSERT_TRUE(keeper.connect(s.port, "/?token=" + token));
  std::atomic<bool> stop{false};
  int64_t tries = 0;
  std::thread attack([&] { tries = test::guessTokens(s.port, 16, token, stop, 20000); });
  int admitted = 0;
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(1s);
    test::WsClient receiver;
    ASSERT_TRUE(receiver.connect(s.port, "/?token=" + token)) << round << log.text();
    uint8_t op = 0;
    std::vector<uint8_t> payload;
    bool gotAudio = false;
    for (int i = 0; i < 100 && !gotAudio && receiver.readFrame(&op, &payload, 3000); ++i)
      gotAudio = op == 0x2;
    admitted += gotAudio;
  }
  stop.store(true);
  attack.join();
  stopSession(state_);
  ASSERT_EQ(waitForEnd(*s.control, 5s), SessionControl::End::Normal);
  const auto& a = s.control->admission;
  std::printf("tries %lld, tokens checked %llu (wrong %llu), log lines %llu\n",
              static_cast<long long>(tries),
              static_cast<unsigned long long>(a.tokensChecked.load()),
              static_cast<unsigned long long>(a.wrongTokens.load()),
              static_cast<unsigned long long>(a.logLines.load()));
  EXPECT_EQ(admitted, 8);
  EXPECT_GT(tries, 1000);
  EXPECT_LT(a.wrongTokens.load(), 100u);
  EXPECT_LE(log.count("[audio] client rejected: "), 4u) << log.text();
  EXPECT_EQ(log.text().find(token), std::string::npos);
}

TEST_F(Session, ALocalSessionThatNoClientJoinsEndsAfterFiveSeconds) {
  test::StderrCapture log;
  const auto s = start("system");
  ASSERT_TRUE(s.ok()) << s.error;
  ASSERT_EQ(waitForEnd(*s.control, 15s), SessionControl::End::Error);
  EXPECT_EQ(s.control->error, NEVER_CONNECTED_TEXT);
  EXPECT_EQ(log.count("[audio] capture thread ended: the audio view never connected\n"), 1u);
  EXPECT_FALSE(canConnect(s.port));
}

TEST_F(Session, TheSessionEndsQuietlyWhenItsLastClientLeaves) {
  test::StderrCapture log;
  const auto s = start("system");
  ASSERT_TRUE(s.ok()) << s.error;
  {
    test::WsClient client;
    ASSERT_TRUE(client.connect(s.port));
    uint8_t op = 0;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(client.readFrame(&op, &payload, 3000));
  }
  // The next writes to the closed connection fail (without a signal): the session ends.
  EXPECT_EQ(waitForEnd(*s.control, 10s), SessionControl::End::Normal);
  EXPECT_EQ(log.text().find("[audio]"), std::string::npos) << log.text();
}

TEST_F(Session, AStopEndsWithACloseFrameAndANewStartReplacesTheOldSession) {
  const auto first = start("system");
  ASSERT_TRUE(first.ok()) << first.error;
  test::WsClient client;
  ASSERT_TRUE(client.connect(first.port));
  const auto second = start("system");
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_NE(second.port, first.port);
  uint8_t op = 0;
  std::vector<uint8_t> payload;
  bool closed = false;
  for (int i = 0; i < 500 && !closed && client.readFrame(&op, &payload, 3000); ++i)
    closed = op == 0x8;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(waitForEnd(*first.control, 5s), SessionControl::End::Normal);
  EXPECT_FALSE(canConnect(first.port));
  EXPECT_TRUE(canConnect(second.port));
}

TEST_F(Session, ATakenPortGivesASystemChosenOne) {
  std::string error;
  const int holder = platform::net::listenTcp("127.0.0.1", 0, &error);
  ASSERT_GE(holder, 0) << error;
  const uint16_t taken = platform::net::localPort(holder);
  const auto s = start("system", /*lan=*/true, {}, taken);
  close(holder);
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_NE(s.port, taken);
  EXPECT_GT(s.port, 0);
}

TEST_F(Session, AFailingCaptureFailsTheStartWithItsText) {
  test::StderrCapture log;
  const auto s = start("cap:velqa-no-such-input");
  EXPECT_EQ(s.error, "capture device not found: velqa-no-such-input");
  EXPECT_EQ(
      log.count("[audio] capture thread ended: capture device not found: velqa-no-such-input\n"),
      1u);
}

// A receiver that stops reading is dropped after the stall limit; another one meanwhile
// receives every frame, in order (the right channel counts frames).
TEST_F(Session, AStalledClientIsDroppedWhileOthersKeepEveryFrame) {
  const velqa::testing::TempDir tmp("velqa-session");
  const std::string file = (tmp.path() / "ramp.raw").string();
  test::writeToneFile(file, 440, 90, /*ramp=*/true);
  play(file);
  test::StderrCapture log;
  const auto s = start("system", /*lan=*/true);
  ASSERT_TRUE(s.ok()) << s.error;
  test::WsClient stalled, reader;
  ASSERT_TRUE(stalled.connect(s.port, "/", 4096));
  ASSERT_TRUE(reader.connect(s.port));
  uint8_t op = 0;
  std::vector<uint8_t> payload;
  float last = 0;
  int64_t frames = 0, checked = 0, breaks = 0;
  bool dropped = false;
  // Bounded: 80 s of audio at most.
  for (int i = 0; i < 8000 && !dropped && reader.readFrame(&op, &payload, 3000); ++i) {
    if (op != 0x2) continue;
    ++frames;
    const float* f = reinterpret_cast<const float*>(payload.data());
    for (int k = 0; k < 480; ++k) {
      const float r = f[k * 2 + 1];
      if (r > 0 && last > 0) {
        ++checked;
        const long step = std::lround((r - last) * 1048576.0);
        if (step != 1 && !(step < 0 && r * 1048576.0 < 2)) ++breaks;
      }
      last = r;
    }
    if (frames % 100 == 0) dropped = log.count("dropping it") > 0;
  }
  ASSERT_TRUE(dropped) << log.text();
  std::smatch m;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(
          R"(\[audio\] receiver accepted nothing for (\d+)s \((\d+) frames dropped\) \xE2\x80\x94 dropping it\n)")))
      << text;
  EXPECT_GE(std::stoi(m[1]), 20);
  EXPECT_GT(std::stoi(m[2]), 0);
  EXPECT_GT(checked, 48000 * 15);
  EXPECT_EQ(breaks, 0);
  EXPECT_EQ(s.control->end.load(), SessionControl::End::Running);  // the reader is still served
}

}  // namespace
}  // namespace velqa::host

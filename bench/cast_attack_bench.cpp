// The cast server under attack on loopback, against a sound server with a null output (the
// test set-up's; run it as scripts/test starts it, with PULSE_SERVER set):
//
//  1. Guessing: 16 parallel clients, each from a loopback address of its own, present wrong
//     tokens as fast as the server answers for SECONDS (default 60); every second a receiver
//     with the right token connects. Prints the tries, the tokens the server checked at all,
//     how many receivers got in and how long the slowest took, and the log lines written.
//  2. Handshake flood: while a receiver reads the stream, 200 connections dribble their
//     request a byte a second and 500 more open at once and say nothing (each from its own
//     address), for 10 s. Prints the receiver's frames, lost frames and its longest wait
//     between two frames (the aim: every frame, no wait over 100 ms).
//
//   cast_attack_bench [SECONDS]
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/audio.h"
#include "tests/support/audio_peers.h"
#include "tests/support/cast_attack.h"
#include "tests/support/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace velqa;

void guessing(int seconds) {
  host::AudioState state;
  host::SessionParams p;
  p.sourceId = "system";
  p.lan = true;
  p.token = "318274";
  // The log lines go to standard error as they would in a cast; counted by the session.
  const auto s = host::startSession(state, p);
  if (!s.ok()) {
    std::printf("guessing: cannot start a session: %s\n", s.error.c_str());
    return;
  }
  // A receiver that stays and reads keeps the session from ending when each new one leaves.
  test::WsClient keeper;
  keeper.connect(s.port, "/?token=318274");
  test::RampReader keeping(keeper, 1 << 30);
  std::atomic<bool> stop{false};
  int64_t tries = 0;
  std::thread attack([&] { tries = test::guessTokens(s.port, 16, *p.token, stop, 100000000); });
  int receivers = 0, admitted = 0;
  std::string whyNot;  // the first receiver that could not connect: why
  double slowestMs = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    ++receivers;
    const auto t0 = Clock::now();
    test::WsClient receiver;
    const bool connected = receiver.connect(s.port, "/?token=318274");
    if (!connected && whyNot.empty())
      whyNot = receiver.status().empty() ? std::strerror(errno) : receiver.status();
    if (connected) {
      uint8_t op = 0;
      std::vector<uint8_t> payload;
      for (int i = 0; i < 100 && receiver.readFrame(&op, &payload, 3000); ++i) {
        if (op != 0x2) continue;
        ++admitted;
        slowestMs = std::max(slowestMs,
                             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        break;
      }
    }
  }
  stop.store(true);
  attack.join();
  host::stopSession(state);
  for (int i = 0; i < 100 && s.control->end.load() == host::SessionControl::End::Running; ++i)
    std::this_thread::sleep_for(20ms);
  const auto& a = s.control->admission;
  std::printf(
      "guessing, 16 clients for %d s: %lld tries, %llu tokens checked (%llu wrong, aim: under "
      "100), receivers with the right token in %d of %d (slowest %.1f ms to its first frame), "
      "%llu log lines%s%s\n",
      seconds, static_cast<long long>(tries),
      static_cast<unsigned long long>(a.tokensChecked.load()),
      static_cast<unsigned long long>(a.wrongTokens.load()), admitted, receivers, slowestMs,
      static_cast<unsigned long long>(a.logLines.load()),
      whyNot.empty() ? "" : "; the first receiver that could not connect: ", whyNot.c_str());
}

void flood() {
  char dir[] = "/tmp/velqa-attack-XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string file = std::string(dir) + "/ramp.raw";
  test::writeToneFile(file, 440, 30, /*ramp=*/true);
  const pid_t player = test::startPlayer(file);
  host::AudioState state;
  host::SessionParams p;
  p.sourceId = "system";
  p.lan = true;
  const auto s = host::startSession(state, p);
  if (!s.ok()) {
    std::printf("flood: cannot start a session: %s\n", s.error.c_str());
    test::stopProcess(player);
    return;
  }
  test::WsClient receiver;
  receiver.connect(s.port);
  test::RampReader reader(receiver);
  for (int i = 0; i < 200 && reader.frames() < 100; ++i) std::this_thread::sleep_for(25ms);
  const int64_t before = reader.frames();
  test::floodHandshakes(s.port, 200, 500, 10s);
  const int64_t during = reader.frames() - before;
  reader.finish();
  std::printf(
      "handshake flood, 200 slow + 500 silent connections for 10 s: %lld frames received, %lld "
      "breaks in the frame count, longest wait %.1f ms (aim: every frame, under 100 ms), %llu "
      "connections turned away over the bounds\n",
      static_cast<long long>(during), static_cast<long long>(reader.breaks()),
      reader.longestGapMs(),
      static_cast<unsigned long long>(s.control->admission.overCapacity.load()));
  host::stopSession(state);
  test::stopProcess(player);
  std::remove(file.c_str());
  rmdir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  flood();
  guessing(seconds);
  return 0;
}

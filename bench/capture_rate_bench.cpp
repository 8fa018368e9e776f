// Capture rate and loss, against whichever sound server PULSE_SERVER names (the test set-up's
// PulseAudio daemon, or PipeWire's server through scripts/with_pipewire): a frame counter is
// played into the default output by pacat (the right channel counts frames, as in the tests)
// and captured from "system" for a while. Printed: the frames captured per second of wall
// time once the capture runs (48000 when nothing is lost), the frames the counter says were
// skipped, the silent frames (the player's underruns and the server's holes), and the longest
// wait between two deliveries. Run it on an idle machine and while both cores are busy.
//
//   capture_rate_bench [SECONDS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/capture.h"
#include "tests/support/audio_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pa = velqa::platform::audio;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Counts {
  int64_t frames = 0;   // captured, in all
  int64_t silent = 0;   // frames whose counter channel is zero
  int64_t skipped = 0;  // frames the counter jumped over
  int64_t repeats = 0;  // steps back or repeated values (reordering, replays)
  float last = 0;
};

void count(Counts& c, const float* stereo, size_t frames) {
  for (size_t i = 0; i < frames; ++i) {
    const float r = stereo[i * 2 + 1];
    if (r <= 0) {
      ++c.silent;
    } else if (c.last > 0) {
      const long step = std::lround((r - c.last) * 1048576.0);
      if (step > 1) c.skipped += step - 1;
      if (step < 1 && !(step < 0 && r * 1048576.0 < 2)) ++c.repeats;
    }
    if (r > 0) c.last = r;
  }
  c.frames += static_cast<int64_t>(frames);
}

}  // namespace

int main(int argc, char** argv) {
  const double runFor = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (!pa::soundServerAvailable()) {
    std::printf("capture_rate_bench: no sound server reachable (set PULSE_SERVER)\n");
    return 1;
  }
  char dir[] = "/tmp/velqa-capture-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    std::printf("capture_rate_bench: cannot make a temporary folder\n");
    return 1;
  }
  const std::string file = std::string(dir) + "/counter.raw";
  velqa::test::writeToneFile(file, 440, runFor + 10, /*ramp=*/true);
  const pid_t player = velqa::test::startPlayer(file);
  if (player == 0) {
    std::printf("capture_rate_bench: cannot start pacat\n");
    return 1;
  }

  std::string error;
  auto capture = pa::Capture::open("system", &error);
  if (!capture || !capture->start(&error)) {
    std::printf("capture_rate_bench: %s\n", error.c_str());
    velqa::test::stopProcess(player);
    unlink(file.c_str());
    rmdir(dir);
    return 1;
  }
  // The first second (the player filling its buffer, the server starting the graph) is left
  // out of the rate.
  Counts all;
  int64_t framesAtMark = -1;
  Clock::time_point mark{};
  double longestGap = 0;
  int longGaps = 0;  // waits of more than 50 ms, which a 20 ms cushion does not ride out
  Clock::time_point lastDelivery{};
  const auto begin = Clock::now();
  std::vector<uint8_t> fifo;
  while (seconds(Clock::now() - begin) < runFor) {
    capture->wait(std::chrono::milliseconds(100), -1);
    if (!capture->readAvailable(fifo, &error)) {
      std::printf("capture_rate_bench: capture ended: %s\n", error.c_str());
      break;
    }
    if (fifo.empty()) continue;
    const auto now = Clock::now();
    if (all.frames > 0 && framesAtMark >= 0) {
      longestGap = std::max(longestGap, seconds(now - lastDelivery));
      if (seconds(now - lastDelivery) > 0.05) ++longGaps;
    }
    lastDelivery = now;
    count(all, reinterpret_cast<const float*>(fifo.data()), fifo.size() / pa::CAPTURE_FRAME_BYTES);
    fifo.clear();
    if (framesAtMark < 0 && all.frames > 0 && seconds(now - begin) >= 1.0) {
      framesAtMark = all.frames;
      mark = now;
    }
  }
  const auto end = Clock::now();
  capture->stop();
  velqa::test::stopProcess(player);
  unlink(file.c_str());
  rmdir(dir);

  const double span = framesAtMark >= 0 ? seconds(end - mark) : 0;
  const double rate = span > 0 ? static_cast<double>(all.frames - framesAtMark) / span : 0;
  std::printf(
      "capture: %.1f s, %lld frames, %.0f frames/s after the first second (%.2f %% of "
      "48000)\n",
      seconds(end - begin), static_cast<long long>(all.frames), rate, 100.0 * rate / 48000.0);
  std::printf(
      "counter: %lld frames skipped, %lld silent, %lld steps back; longest wait between "
      "deliveries %.0f ms, %d waits over 50 ms\n",
      static_cast<long long>(all.skipped), static_cast<long long>(all.silent),
      static_cast<long long>(all.repeats), longestGap * 1000.0, longGaps);
  return 0;
}

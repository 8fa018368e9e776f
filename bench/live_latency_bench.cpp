// Live analysis delay, against a sound server with a null output (the test set-up's): clicks
// are played every 400 ms through a low-latency playback stream; the program captures the
// system mix through its own host command and audio session, exactly as the window does, and
// notes when the analyser's spectrum level rises for each click. The delay is that moment
// minus the moment the server says the click is played (write time + the playback stream's
// reported latency). Prints the median and p99.
//
//   live_latency_bench [CLICKS] [CUSHION_MS] [BUSY_THREADS]
//
// CUSHION_MS replaces the native capture's jitter cushion, to compare others with it.
// BUSY_THREADS spin beside the measurement (2 loads both cores of this machine), to see
// whether the cushion still holds: the concealed (underrun) milliseconds are printed too.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/click_player.h"
#include "host/commands.h"
#include "runtime/audio/audio_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using velqa::bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  using namespace velqa;
  const int clicks = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  runtime::SessionOptions options;
  if (argc > 2) options.nativeCushionMs = std::max(5.0, std::atof(argv[2]));
  const int busy = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, 16) : 0;
  std::atomic<bool> busyStop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < busy; ++i) {
    load.emplace_back([&busyStop] {
      volatile double x = 1;
      while (!busyStop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 1e-9;
      }
    });
  }
  host::HostCommands host;
  runtime::AudioSession session(
      [&host](const std::string& n, const std::string& a) { return host.submit(n, a); }, options);
  auto ready = session.captureNative("system", "System Audio");
  for (int i = 0; i < 3000 && ready.wait_for(0ms) != std::future_status::ready; ++i) {
    session.pump();
    std::this_thread::sleep_for(10ms);
  }
  if (ready.wait_for(0ms) != std::future_status::ready || !ready.get()) {
    std::printf("live latency: cannot capture the system mix\n");
    return 1;
  }
  velqa::bench::ClickPlayer clicker(40, velqa::bench::ClickShape::Alternating);
  if (!clicker.open()) return 1;
  std::atomic<bool> stop{false};
  std::thread player([&] { clicker.run(clicks, stop); });

  // The analyser is read every 2 ms (a display far faster than any real one, so the figure
  // is the audio path's, not the display's). A rise is the level crossing a fixed threshold
  // from below.
  velqa::bench::LevelRises rises;
  const auto end = Clock::now() + std::chrono::milliseconds(clicks * 400 + 3000);
  while (Clock::now() < end) {
    session.pump();
    if (const auto spectra = session.stereo().readChannels()) rises.feed(spectra->l);
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  player.join();
  busyStop = true;
  for (auto& t : load) t.join();
  for (int i = 0; i < 50; ++i) {
    session.pump();
    std::this_thread::sleep_for(10ms);
  }

  // Each click is matched with the first rise within 300 ms after it was due.
  std::vector<double> delays;
  for (const auto& due : clicker.due()) {
    for (const auto& r : rises.rises()) {
      const double d = std::chrono::duration<double, std::milli>(r - due).count();
      if (d >= -50 && d < 300) {
        delays.push_back(d);
        break;
      }
    }
  }
  std::printf(
      "live latency (click sounding -> analyser level rise), cushion %.0f ms, %d busy threads: "
      "%zu of %zu clicks seen, median %.1f ms, p99 %.1f ms, concealed %lld ms; the session "
      "reckons its input latency at %.1f ms\n",
      options.nativeCushionMs, busy, delays.size(), clicker.due().size(), percentile(delays, 0.5),
      percentile(delays, 0.99), static_cast<long long>(session.concealedMs()),
      1000 * session.inputLatencySec());
  session.stopNative();
  return 0;
}

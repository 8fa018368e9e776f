// Capture session figures, against a sound server with a null output (the test set-up's):
//
//  1. Latency: clicks played every 200 ms through a low-latency playback stream; each
//     click's arrival at a WebSocket client on loopback, minus the moment the server says it
//     is played (write time + the playback stream's reported latency). Median and p99.
//  2. CPU: the session thread's CPU time (from /proc) while it serves 1, 10 and 100
//     reading clients for a few seconds each, as a share of one core.
//
//   cast_bench [CLICKS] [SECONDS-PER-CPU-RUN]
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/click_player.h"
#include "host/audio.h"
#include "platform/audio/capture.h"
#include "tests/support/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

using velqa::bench::percentile;

// A session of the system mix that runs until stopped (no five-second rule).
velqa::host::SessionStart startServing(velqa::host::AudioState& state, const char* figure) {
  velqa::host::SessionParams p;
  p.sourceId = "system";
  p.lan = true;
  auto s = velqa::host::startSession(state, p);
  if (!s.ok()) std::printf("%s: cannot start a session: %s\n", figure, s.error.c_str());
  return s;
}

void latency(int clicks) {
  using namespace velqa;
  host::AudioState state;
  const auto s = startServing(state, "latency");
  if (!s.ok()) return;
  test::WsClient client;
  if (!client.connect(s.port)) {
    std::printf("latency: cannot connect\n");
    return;
  }
  velqa::bench::ClickPlayer clicker(20, velqa::bench::ClickShape::Flat);
  if (!clicker.open()) return;
  std::atomic<bool> stop{false};
  std::thread player([&] { clicker.run(clicks, stop); });
  std::vector<Clock::time_point> arrivals;
  bool inClick = false;
  uint8_t op = 0;
  std::vector<uint8_t> payload;
  const auto deadline = Clock::now() + std::chrono::seconds(clicks / 5 + 10);
  while (static_cast<int>(arrivals.size()) < clicks && Clock::now() < deadline &&
         client.readFrame(&op, &payload, 2000)) {
    if (op != 0x2) continue;
    const auto now = Clock::now();
    const float* f = reinterpret_cast<const float*>(payload.data());
    bool loud = false;
    for (int i = 0; i < 960 && !loud; ++i) loud = f[i] > 0.5f;
    if (loud && !inClick) arrivals.push_back(now);
    inClick = loud;
  }
  stop = true;
  player.join();
  host::stopSession(state);
  const auto due = clicker.due();
  std::vector<double> lat;
  for (size_t i = 0; i < std::min(due.size(), arrivals.size()); ++i)
    lat.push_back(ms(arrivals[i] - due[i]));
  std::printf(
      "latency, click sounding -> client on loopback: %zu clicks, median %.1f ms, p99 %.1f ms, min "
      "%.1f ms\n",
      lat.size(), percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 0.0));
}

// utime + stime of the thread named `name` in this process, in seconds.
double threadCpu(const std::string& name) {
  double total = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(base + "/comm");
      std::string c;
      std::getline(comm, c);
      if (c != name) continue;
      std::ifstream stat(base + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      unsigned long utime = 0, stime = 0;
      char st = 0;
      // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
      // cmajflt utime stime.
      std::sscanf(line.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &st, &utime, &stime);
      total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(d);
  }
  return total;
}

void cpu(int clients, double seconds) {
  using namespace velqa;
  host::AudioState state;
  const auto s = startServing(state, "cpu");
  if (!s.ok()) return;
  std::vector<std::unique_ptr<test::WsClient>> list;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<test::WsClient>();
    if (!c->connect(s.port)) break;
    list.push_back(std::move(c));
  }
  // One reader drains every client.
  std::atomic<bool> stop{false};
  std::atomic<long> bytes{0};
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (auto& c : list) fds.push_back({c->fd(), POLLIN, 0});
    std::vector<uint8_t> buf(1 << 16);
    while (!stop.load()) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& f : fds) {
        if (!(f.revents & POLLIN)) continue;
        const ssize_t n = recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) bytes += n;
      }
    }
  });
  std::this_thread::sleep_for(1s);  // settle
  const double c0 = threadCpu("velqa-audio");
  const long b0 = bytes.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = threadCpu("velqa-audio") - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double mbps = static_cast<double>(bytes.load() - b0) / wall / 1e6;
  stop = true;
  reader.join();
  host::stopSession(state);
  std::this_thread::sleep_for(700ms);
  std::printf("cpu, session thread with %3zu clients: %5.2f %% of one core (%.2f MB/s delivered)\n",
              list.size(), 100.0 * used / wall, mbps);
}

}  // namespace

int main(int argc, char** argv) {
  if (!velqa::platform::audio::soundServerAvailable()) {
    std::printf("no sound server reachable (set PULSE_SERVER)\n");
    return 1;
  }
  const int clicks = argc > 1 ? std::atoi(argv[1]) : 50;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  latency(clicks);
  // A tone keeps the session busy during the CPU runs.
  velqa::bench::ClickPlayer tone(20, velqa::bench::ClickShape::Flat);
  std::atomic<bool> stop{false};
  std::thread player;
  if (tone.open()) player = std::thread([&] { tone.run(1 << 30, stop); });
  for (int n : {1, 10, 100}) cpu(n, seconds);
  stop = true;
  if (player.joinable()) player.join();
  std::printf("reference: none runs on this machine\n");
  return 0;
}

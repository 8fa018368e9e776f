// Hostile peers of the stream server for tests and benchmarks, all on loopback (other
// loopback addresses stand for other computers): connections that dribble their request a
// byte a second, bursts of connections that say nothing, and parallel token guessers; and a
// receiver that checks that it gets every frame, and how long it waited at most.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ws_client.h"

namespace velqa::test {

// A loopback address for peer `i` of a group (group 1..200): 127.<group>.<hi>.<lo>.
inline std::string peerAddress(int group, int i) {
  return "127." + std::to_string(group) + "." + std::to_string(1 + i / 250) + "." +
         std::to_string(1 + i % 250);
}

// Opens a non-blocking TCP connection from `from` to 127.0.0.1:`port`; -1 on failure.
inline int openFrom(const std::string& from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// `slow` connections that send a valid request one byte a second, and `silent` connections
// opened all at once that send nothing, from as many addresses; held for `hold`, then closed.
inline void floodHandshakes(uint16_t port, int slow, int silent, std::chrono::seconds hold) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<int> slowFds, silentFds;
  for (int i = 0; i < silent; ++i) silentFds.push_back(openFrom(peerAddress(3, i), port));
  for (int i = 0; i < slow; ++i) slowFds.push_back(openFrom(peerAddress(2, i), port));
  const auto end = std::chrono::steady_clock::now() + hold;
  for (size_t sent = 0; std::chrono::steady_clock::now() < end; ++sent) {
    for (int fd : slowFds) {
      if (fd >= 0 && sent < request.size()) [[maybe_unused]]
        ssize_t n = send(fd, &request[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int fd : slowFds)
    if (fd >= 0) close(fd);
  for (int fd : silentFds)
    if (fd >= 0) close(fd);
}

// `guessers` threads, each on its own address, present random wrong tokens as fast as the
// server answers until `stop` is set (at most `limit` tries each). Answers the tries made.
inline int64_t guessTokens(uint16_t port, int guessers, const std::string& rightToken,
                           const std::atomic<bool>& stop, int limit) {
  std::atomic<int64_t> tries{0};
  std::vector<std::thread> threads;
  for (int g = 0; g < guessers; ++g) {
    threads.emplace_back([&, g] {
      std::mt19937 rng(static_cast<unsigned>(g + 1));
      for (int i = 0; i < limit && !stop.load(); ++i) {
        char guess[8];
        do {
          std::snprintf(guess, sizeof guess, "%06u", static_cast<unsigned>(rng() % 1000000));
        } while (rightToken == guess);
        WsClient c;
        c.from(peerAddress(4, g));
        c.connect(port, std::string("/?token=") + guess);
        tries.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return tries.load();
}

// Reads a stream whose right channel counts frames (writeToneFile with a ramp) on a thread of
// its own, until stopped or `limit` messages; counts frames, breaks in the count, and the
// longest wait between two binary messages.
class RampReader {
 public:
  explicit RampReader(WsClient& client, int limit = 100000)
      : thread_([this, &client, limit] { run(client, limit); }) {}
  ~RampReader() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int64_t frames() const { return frames_.load(); }
  int64_t breaks() const { return breaks_.load(); }
  double longestGapMs() const { return longestGapMs_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  void run(WsClient& client, int limit) {
    uint8_t op = 0;
    std::vector<uint8_t> payload;
    float last = 0;
    std::chrono::steady_clock::time_point previous{};
    for (int i = 0; i < limit && !stop_.load(); ++i) {
      if (!client.readFrame(&op, &payload, 3000)) {
        ended_.store(true);
        return;
      }
      if (op != 0x2) continue;
      const auto now = std::chrono::steady_clock::now();
      if (previous != std::chrono::steady_clock::time_point{}) {
        const double gap = std::chrono::duration<double, std::milli>(now - previous).count();
        if (gap > longestGapMs_.load()) longestGapMs_.store(gap);
      }
      previous = now;
      frames_.fetch_add(1);
      const float* f = reinterpret_cast<const float*>(payload.data());
      for (size_t k = 0; k < payload.size() / 8; ++k) {
        const float r = f[k * 2 + 1];
        if (r > 0 && last > 0) {
          const long step = std::lround((r - last) * 1048576.0);
          if (step != 1 && !(step < 0 && r * 1048576.0 < 2)) breaks_.fetch_add(1);
        }
        last = r;
      }
    }
  }

  std::atomic<bool> stop_{false}, ended_{false};
  std::atomic<int64_t> frames_{0}, breaks_{0};
  std::atomic<double> longestGapMs_{0};
  std::thread thread_;
};

}  // namespace velqa::test

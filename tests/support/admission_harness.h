// Runs one opening request through the stream server's admission, as a client on the other
// end of a socket pair would send it (then closing its sending side), and tells what became
// of it. For the fuzz target and its regression corpus.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/net/socket.h"
#include "platform/net/ws_admission.h"
#include "platform/net/ws_outbox.h"

namespace velqa::test {

class AdmissionHarness {
 public:
  static constexpr const char* TOKEN = "042517";
  enum class Outcome { Admitted, Refused, Failed, Undecided };

  AdmissionHarness() {
    std::string error;
    listenFd_ = platform::net::listenTcp("127.0.0.1", 0, &error);
    platform::net::setNonBlocking(listenFd_, true);
    platform::net::WsAdmissionLimits limits;
    limits.receiveLimit = std::chrono::milliseconds(500);
    limits.sendLimit = std::chrono::milliseconds(500);
    admission_.emplace(listenFd_, limits, policy_);
  }

  Outcome run(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Outcome::Undecided;
    // The request, as much of it as the pair takes at once, then the end of the client's side.
    size_t at = 0;
    while (at < size) {
      const ssize_t n = send(sv[0], data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(sv[0], SHUT_WR);
    const int before = policy_.decided.load();
    admission_->adopt(sv[1], "192.0.2.7");
    Outcome outcome = Outcome::Undecided;
    // Bounded: the admission's own deadlines end every handshake well within this.
    for (int i = 0; i < 4000 && outcome == Outcome::Undecided; ++i) {
      for (int fd : admission_->takeAdmitted()) {
        close(fd);
        outcome = Outcome::Admitted;
      }
      if (outcome == Outcome::Undecided && policy_.decided.load() != before)
        outcome = policy_.lastRefused.load() ? Outcome::Refused : Outcome::Failed;
      if (outcome == Outcome::Undecided)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    close(sv[0]);
    return outcome;
  }

 private:
  struct Policy final : platform::net::WsAdmissionPolicy {
    std::string screen(const std::string&) override { return ""; }
    std::string judge(const std::string&, const std::optional<std::string>& token) override {
      return token && platform::net::tokenMatches(*token, TOKEN) ? "" : "refused";
    }
    void rejected(platform::net::WsRejection kind, const std::string&) override {
      lastRefused.store(kind == platform::net::WsRejection::Judged);
      decided.fetch_add(1);
    }
    std::atomic<int> decided{0};
    std::atomic<bool> lastRefused{false};
  };

  Policy policy_;
  int listenFd_ = -1;
  std::optional<platform::net::WsAdmission> admission_;
};

}  // namespace velqa::test

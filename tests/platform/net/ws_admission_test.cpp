// The admission thread of the stream server: its bounds, its deadlines and the regression
// corpus of its fuzz target (opening requests from hostile clients).
#include "platform/net/ws_admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/socket.h"
#include "tests/support/admission_harness.h"
#include "tests/support/corpus.h"

namespace velqa::platform::net {
namespace {

using namespace std::chrono_literals;

struct CountingPolicy final : WsAdmissionPolicy {
  std::string screen(const std::string& address) override {
    return address == "10.9.9.9" ? "screened" : "";
  }
  std::string judge(const std::string&, const std::optional<std::string>&) override { return ""; }
  void rejected(WsRejection kind, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(kind, text);
  }
  size_t count(WsRejection kind) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& s : seen) n += s.first == kind;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<WsRejection, std::string>> seen;
};

// Handshakes that say nothing hold their places until their deadline; beyond the bounds (in
// all, and per address) connections are turned away at once; a screened address never gets a
// place.
TEST(WsAdmission, PendingHandshakesAreBoundedInAllAndPerAddress) {
  CountingPolicy policy;
  std::string error;
  const int listenFd = listenTcp("127.0.0.1", 0, &error);
  ASSERT_GE(listenFd, 0) << error;
  setNonBlocking(listenFd, true);
  WsAdmissionLimits limits;
  limits.maxPending = 3;
  limits.maxPendingPerAddress = 2;
  limits.receiveLimit = 1500ms;
  WsAdmission admission(listenFd, limits, policy);
  std::vector<int> clients;
  const struct {
    const char* address;
    size_t pendingAfter;
    size_t turnedAway;  // too many pending, so far
  } steps[] = {
      {"10.0.0.1", 1, 0}, {"10.0.0.1", 2, 0}, {"10.0.0.1", 2, 1},  // per address
      {"10.0.0.2", 3, 1}, {"10.0.0.3", 3, 2},                      // in all
      {"10.9.9.9", 3, 2},                                          // screened
  };
  for (const auto& s : steps) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clients.push_back(sv[0]);
    admission.adopt(sv[1], s.address);
    // Bounded wait until the admission thread has dealt with it.
    const size_t decided = &s - steps + 1;
    for (int i = 0; i < 400; ++i) {
      if (admission.pending() + policy.count(WsRejection::Capacity) +
              policy.count(WsRejection::Screened) ==
          decided)
        break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(admission.pending(), s.pendingAfter) << &s - steps;
    EXPECT_EQ(policy.count(WsRejection::Capacity), s.turnedAway) << &s - steps;
  }
  EXPECT_EQ(policy.count(WsRejection::Screened), 1u);
  // The silent ones end at their deadline, each with its own text.
  for (int i = 0; i < 1000 && admission.pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(admission.pending(), 0u);
  EXPECT_EQ(policy.count(WsRejection::Handshake), 3u);
  for (const auto& [kind, text] : policy.seen) {
    if (kind == WsRejection::Handshake) {
      EXPECT_EQ(text, HANDSHAKE_TIMED_OUT_TEXT);
    }
  }
  for (int fd : clients) close(fd);
}

// Each file of the fuzz target's corpus is one opening request; its name says what becomes
// of it: "valid-" admitted, "refused-" answered and refused (no right token), "invalid-" a
// failed handshake.
TEST(WsAdmission, TheFuzzCorpusIsAdmittedRefusedOrFailedAsNamed) {
  test::AdmissionHarness harness;
  const auto corpus = test::readCorpus(VELQA_FUZZ_CORPUS "/admission");
  for (const auto& [name, bytes] : corpus) {
    using Outcome = test::AdmissionHarness::Outcome;
    const Outcome expected = name.rfind("valid-", 0) == 0     ? Outcome::Admitted
                             : name.rfind("refused-", 0) == 0 ? Outcome::Refused
                                                              : Outcome::Failed;
    EXPECT_EQ(harness.run(bytes.data(), bytes.size()), expected) << name;
  }
  EXPECT_GE(corpus.size(), 15u);
}

}  // namespace
}  // namespace velqa::platform::net

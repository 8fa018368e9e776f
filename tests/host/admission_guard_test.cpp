// The admission guard on a manual clock: holds, lock-outs, the global budget and the log.
#include "host/admission_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velqa::host {
namespace {

using namespace std::chrono_literals;
using platform::net::WsRejection;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "042517";

struct Fixture {
  Clock::time_point now = Clock::time_point{} + 1000h;
  AdmissionCounters counters;
  std::vector<std::string> lines;
  AdmissionGuard guard;
  explicit Fixture(std::optional<std::string> token = std::string(TOKEN), GuardLimits limits = {})
      : guard(
            std::move(token), counters, [this](const std::string& l) { lines.push_back(l); },
            [this] { return now; }, limits) {}

  // One attempt as the admission makes it: screened at connect, judged once read; the
  // rejections are reported as the admission reports them. True when admitted.
  bool attempt(const std::string& address, const std::optional<std::string>& token) {
    if (std::string r = guard.screen(address); !r.empty()) {
      guard.rejected(WsRejection::Screened, r);
      return false;
    }
    if (std::string r = guard.judge(address, token); !r.empty()) {
      guard.rejected(WsRejection::Judged, r);
      return false;
    }
    return true;
  }
};

TEST(AdmissionGuard, OneAddressIsHeldBackLongerAfterEachWrongTokenAndThenLockedOut) {
  const GuardLimits lim;
  // After each wrong token: how long the address is held back (0: not at all).
  const struct {
    int failure;
    std::chrono::milliseconds hold;
  } steps[] = {
      {1, 0ms},     {2, 0ms},     {3, 1000ms},  {4, 2000ms},   {5, 4000ms},   {6, 8000ms},
      {7, 16000ms}, {8, 30000ms}, {9, 30000ms}, {10, 30000ms}, {11, 30000ms}, {12, 600000ms},
  };
  GuardLimits roomy = lim;
  roomy.globalBudget = 1000;  // this case is about one address alone
  Fixture g(std::string(TOKEN), roomy);
  for (const auto& s : steps) {
    ASSERT_FALSE(g.attempt("10.0.0.7", std::string("000000"))) << s.failure;
    EXPECT_EQ(g.counters.wrongTokens.load(), static_cast<uint64_t>(s.failure));
    if (s.hold == 0ms) {
      EXPECT_FALSE(g.guard.heldBack("10.0.0.7")) << s.failure;
      continue;
    }
    g.now += s.hold - 1ms;
    EXPECT_TRUE(g.guard.heldBack("10.0.0.7")) << s.failure;
    // Held back: even the right token is not looked at.
    EXPECT_FALSE(g.attempt("10.0.0.7", std::string(TOKEN))) << s.failure;
    EXPECT_EQ(g.counters.wrongTokens.load(), static_cast<uint64_t>(s.failure));
    g.now += 1ms;
    EXPECT_FALSE(g.guard.heldBack("10.0.0.7")) << s.failure;
  }
  // Once the lock-out is over, the right token is admitted and the record is gone.
  EXPECT_TRUE(g.attempt("10.0.0.7", std::string(TOKEN)));
  EXPECT_FALSE(g.attempt("10.0.0.7", std::string("111111")));
  EXPECT_FALSE(g.guard.heldBack("10.0.0.7"));  // counted from the start again
}

// Sixteen guessers on sixteen addresses, each trying every 10 ms for a minute (1600 tries a
// second), and receivers with the right token on other addresses now and then.
TEST(AdmissionGuard, SixteenGuessersCheckFewerThanAHundredTokensInAMinute) {
  Fixture f;
  int receiversAdmitted = 0, receivers = 0;
  uint64_t guess = 0;
  for (int step = 0; step < 6000; ++step) {
    for (int a = 0; a < 16; ++a) {
      char wrong[8];
      std::snprintf(wrong, sizeof wrong, "%06llu",
                    static_cast<unsigned long long>(guess++ % 42517));
      EXPECT_FALSE(f.attempt("192.168.1." + std::to_string(10 + a), std::string(wrong)));
    }
    if (step % 500 == 250) {
      ++receivers;
      receiversAdmitted += f.attempt("192.168.1." + std::to_string(100 + receivers), TOKEN);
    }
    if (step % 25 == 0) f.guard.tick();
    f.now += 10ms;
  }
  f.guard.flush();
  EXPECT_LT(f.counters.wrongTokens.load(), 100u);
  EXPECT_EQ(f.counters.tokensChecked.load(), f.counters.wrongTokens.load() + receivers);
  EXPECT_EQ(receiversAdmitted, receivers);
  EXPECT_GT(f.counters.heldBack.load(), 90000u);
  // A handful of log lines: per 20 s interval the first rejection and one summary.
  EXPECT_LE(f.lines.size(), 6u);
  EXPECT_GE(f.lines.size(), 4u);
  for (const auto& l : f.lines) EXPECT_EQ(l.find(TOKEN), std::string::npos) << l;
  EXPECT_EQ(f.lines[0], "[audio] client rejected: cast rejected: invalid or missing token");
}

TEST(AdmissionGuard, TheGlobalBudgetHoldsBackOnlyAddressesThatFailed) {
  GuardLimits lim;
  lim.globalBudget = 4;
  Fixture f(std::string(TOKEN), lim);
  for (int a = 0; a < 5; ++a) EXPECT_FALSE(f.attempt("10.1.0." + std::to_string(a), "999999"));
  // The budget is spent: every address with a failure is held back, a new one is not.
  EXPECT_TRUE(f.guard.heldBack("10.1.0.0"));
  EXPECT_FALSE(f.guard.heldBack("10.1.0.200"));
  EXPECT_TRUE(f.attempt("10.1.0.200", std::string(TOKEN)));
  // The global hold grows with each failure beyond the budget.
  f.now += 1000ms;
  EXPECT_FALSE(f.guard.heldBack("10.1.0.1"));
  EXPECT_FALSE(f.attempt("10.1.0.1", "999998"));
  f.now += 1999ms;
  EXPECT_TRUE(f.guard.heldBack("10.1.0.2"));
  f.now += 1ms;
  EXPECT_FALSE(f.guard.heldBack("10.1.0.2"));
}

TEST(AdmissionGuard, WithoutATokenEveryRequestIsAdmittedUnchecked) {
  Fixture f(std::nullopt);
  for (const auto& t : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    EXPECT_TRUE(f.attempt("10.0.0.1", t));
  }
  EXPECT_EQ(f.counters.tokensChecked.load(), 0u);
  EXPECT_TRUE(f.lines.empty());
}

TEST(AdmissionGuard, RejectionsAfterTheFirstOfAnIntervalAreSummarised) {
  Fixture f;
  f.guard.rejected(WsRejection::Handshake, "the handshake timed out");
  f.guard.rejected(WsRejection::Handshake, "bad method");
  f.guard.rejected(WsRejection::Capacity, platform::net::TOO_MANY_PENDING_TEXT);
  f.guard.rejected(WsRejection::Judged, TOKEN_REJECTED_TEXT);
  f.guard.rejected(WsRejection::Screened, HELD_BACK_TEXT);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "[audio] client rejected: the handshake timed out");
  f.now += 19s;
  f.guard.tick();
  EXPECT_EQ(f.lines.size(), 1u);
  f.now += 1s;
  f.guard.tick();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "[audio] client rejected: 4 more in the last 20s (refused after the handshake 1, held "
            "back unread 1, failed handshakes 1, too many pending 1)");
  // A quiet interval ends without a line; the next rejection is logged in full again.
  f.guard.flush();
  EXPECT_EQ(f.lines.size(), 2u);
  f.guard.rejected(WsRejection::Judged, TOKEN_REJECTED_TEXT);
  f.guard.flush();
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[2], "[audio] client rejected: cast rejected: invalid or missing token");
  EXPECT_EQ(f.counters.logLines.load(), 3u);
  EXPECT_EQ(f.counters.failedHandshakes.load(), 2u);
  EXPECT_EQ(f.counters.overCapacity.load(), 1u);
  EXPECT_EQ(f.counters.heldBack.load(), 1u);
}

TEST(AdmissionGuard, TheTableOfAddressesIsBoundedAndForgets) {
  GuardLimits lim;
  lim.maxAddresses = 8;
  lim.freeFailures = 1;
  lim.globalBudget = 1e9;
  Fixture f(std::string(TOKEN), lim);
  for (int a = 0; a < 20; ++a) {
    f.attempt("10.2.0." + std::to_string(a), "1");
    f.now += 1ms;
  }
  // The stalest records made room for the newest.
  EXPECT_FALSE(f.guard.heldBack("10.2.0.0"));
  EXPECT_TRUE(f.guard.heldBack("10.2.0.19"));
  f.now += lim.forgetAfter;
  f.guard.tick();
  EXPECT_FALSE(f.guard.heldBack("10.2.0.19"));
}

}  // namespace
}  // namespace velqa::host

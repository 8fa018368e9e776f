// Who a cast session lets in, and what it says about those it turns away.
//
// A secure cast has a six-digit token, so a guesser must not get to try many. Each address
// that presents wrong tokens is held back for a growing time after its first few, and locked
// out for a long window after a dozen; every wrong token also spends one unit of a global
// budget, and once that is spent each further wrong token holds back every address that has
// failed before, again for a growing time. An address that is held back is not checked at
// all: its connections are turned away unread, or, when the hold began while its request was
// on the way, answered and closed without a look at the token. A client whose address has no
// failures on record is always checked, and a right token is admitted at once, so a receiver
// on another address than the guesser's never notices the attack. The token compare runs in
// constant time.
//
// Rejections are logged sparingly: the first one of an interval as its own line, the others
// of that interval as one summary line when the interval ends (or when the session ends).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/ws_admission.h"

namespace velqa::host {

inline constexpr const char* TOKEN_REJECTED_TEXT = "cast rejected: invalid or missing token";
inline constexpr const char* HELD_BACK_TEXT = "cast rejected: too many wrong tokens, held back";
inline constexpr const char* CLIENT_REJECTED_PREFIX = "[audio] client rejected: ";

struct GuardLimits {
  int freeFailures = 3;  // wrong tokens of one address before it is held back
  std::chrono::milliseconds firstHold{1000};
  std::chrono::milliseconds longestHold{30000};
  int lockoutAfter = 12;  // wrong tokens of one address that lock it out
  std::chrono::seconds lockout{600};
  double globalBudget = 24;  // wrong tokens in all, refilled evenly over `budgetRefill`
  std::chrono::seconds budgetRefill{600};
  std::chrono::milliseconds firstGlobalHold{1000};
  std::chrono::milliseconds longestGlobalHold{30000};
  std::chrono::seconds forgetAfter{1800};  // an address's record after its last failure
  size_t maxAddresses = 4096;              // records kept; the stalest goes first
  std::chrono::seconds logInterval{20};
};

// What the guard has seen; read from any thread.
struct AdmissionCounters {
  std::atomic<uint64_t> tokensChecked{0};
  std::atomic<uint64_t> wrongTokens{0};
  std::atomic<uint64_t> heldBack{0};  // turned away unchecked
  std::atomic<uint64_t> failedHandshakes{0};
  std::atomic<uint64_t> overCapacity{0};
  std::atomic<uint64_t> logLines{0};
};

// What the guard remembers of failed tokens. A cast that starts a new session with the same
// token (its last receiver left) hands it on, so that a guesser gains nothing by the restart.
struct AdmissionMemory {
  using Clock = std::chrono::steady_clock;
  struct Record {
    int failures = 0;
    Clock::time_point until{};  // held back before this instant
    Clock::time_point last{};   // the last failure
  };
  std::mutex mu;  // two sessions of one cast may overlap briefly
  std::map<std::string, Record> records;
  std::optional<double> budget;  // none until the first guard sets it up
  Clock::time_point budgetAt{};
  Clock::time_point globalUntil{};
  std::chrono::milliseconds globalHold{0};
};

class AdmissionGuard final : public platform::net::WsAdmissionPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Log = std::function<void(const std::string& line)>;  // one line, without line feed

  // Without a token every request is admitted (and only failed handshakes are rejected).
  AdmissionGuard(std::optional<std::string> token, AdmissionCounters& counters, Log log,
                 Now now = Clock::now, GuardLimits limits = {},
                 std::shared_ptr<AdmissionMemory> memory = nullptr);

  std::string screen(const std::string& address) override;
  std::string judge(const std::string& address, const std::optional<std::string>& token) override;
  void rejected(platform::net::WsRejection kind, const std::string& text) override;
  void tick() override;
  // Logs the summary of the rejections counted so far, if any, and starts a new interval.
  void flush();

  // Whether `address` is held back now (tests).
  bool heldBack(const std::string& address) const;

 private:
  using Record = AdmissionMemory::Record;
  bool heldBackLocked(const std::string& address, Clock::time_point now) const;
  void failure(const std::string& address, Clock::time_point now);
  void refillBudget(Clock::time_point now);

  std::optional<std::string> token_;
  AdmissionCounters& counters_;
  Log log_;
  Now now_;
  GuardLimits limits_;
  std::shared_ptr<AdmissionMemory> memory_;
  // The log interval: open from its first rejection; counts per kind after that one.
  std::optional<Clock::time_point> intervalStart_;
  uint64_t counted_[4] = {0, 0, 0, 0};
};

}  // namespace velqa::host

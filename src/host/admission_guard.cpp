/*
 * Turns wrong tokens into holds and rejections into log lines. Both screen and judge answer an
 * empty text to let a request go on; a wrong token goes from judge to failure, which updates the
 * address's record first and the global budget after it. That memory may be shared between
 * sessions and is guarded by its own mutex. The log interval is outside that mutex, so rejected,
 * tick and flush must not overlap; the session flushes once its admission is destroyed.
 */
#include "host/admission_guard.h"

#include <algorithm>

#include "platform/net/ws_outbox.h"

namespace velqa::host {

namespace {

using platform::net::WsRejection;
using std::chrono::milliseconds;

// The value is the slot in counted_, which has four entries, so a new kind also needs room there,
// a case in rejected and a term in flush's total.
size_t kindIndex(WsRejection kind) {
  return static_cast<size_t>(kind);
}

}  // namespace

AdmissionGuard::AdmissionGuard(std::optional<std::string> token, AdmissionCounters& counters,
                               Log log, Now now, GuardLimits limits,
                               std::shared_ptr<AdmissionMemory> memory)
    : token_(std::move(token)),
      counters_(counters),
      log_(std::move(log)),
      now_(std::move(now)),
      limits_(limits),
      memory_(memory ? std::move(memory) : std::make_shared<AdmissionMemory>()) {
  std::lock_guard<std::mutex> lock(memory_->mu);
  // An empty budget marks memory no guard has used yet. Memory handed on by an earlier session
  // keeps its spent budget and grown hold.
  if (!memory_->budget) {
    memory_->budget = limits_.globalBudget;
    memory_->budgetAt = now_();
    memory_->globalHold = limits_.firstGlobalHold;
  }
}

// The caller holds memory_->mu. judge uses this and not heldBack, which would lock the same
// non-recursive mutex again.
bool AdmissionGuard::heldBackLocked(const std::string& address, Clock::time_point now) const {
  const auto it = memory_->records.find(address);
  if (it == memory_->records.end()) return false;
  return now < it->second.until || now < memory_->globalUntil;
}

bool AdmissionGuard::heldBack(const std::string& address) const {
  std::lock_guard<std::mutex> lock(memory_->mu);
  return heldBackLocked(address, now_());
}

std::string AdmissionGuard::screen(const std::string& address) {
  if (!token_) return "";
  return heldBack(address) ? HELD_BACK_TEXT : "";
}

std::string AdmissionGuard::judge(const std::string& address,
                                  const std::optional<std::string>& token) {
  if (!token_) return "";
  std::lock_guard<std::mutex> lock(memory_->mu);
  const auto now = now_();
  // A hold may have begun while this request was on its way.
  if (heldBackLocked(address, now)) return HELD_BACK_TEXT;
  counters_.tokensChecked.fetch_add(1);
  if (token && platform::net::tokenMatches(*token, *token_)) {
    // A right token wipes the address's failures but gives nothing back to the global budget.
    memory_->records.erase(address);
    return "";
  }
  counters_.wrongTokens.fetch_add(1);
  failure(address, now);
  return TOKEN_REJECTED_TEXT;
}

// Runs on each failure and credits the time since the last one. With the defaults 24 units over
// 600 s make 0.04 per second, so one unit returns every 25 s.
void AdmissionGuard::refillBudget(Clock::time_point now) {
  AdmissionMemory& m = *memory_;
  const double seconds = std::chrono::duration<double>(now - m.budgetAt).count();
  m.budgetAt = now;
  const double perSecond =
      limits_.globalBudget / std::max(1.0, static_cast<double>(limits_.budgetRefill.count()));
  m.budget = std::min(limits_.globalBudget, *m.budget + seconds * perSecond);
  if (*m.budget >= limits_.globalBudget) m.globalHold = limits_.firstGlobalHold;  // calm again
}

void AdmissionGuard::failure(const std::string& address, Clock::time_point now) {
  AdmissionMemory& m = *memory_;
  auto it = m.records.find(address);
  if (it == m.records.end()) {
    // The table is bounded: a new address replaces the one whose last failure is oldest.
    if (m.records.size() >= limits_.maxAddresses) {
      m.records.erase(std::min_element(m.records.begin(), m.records.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      }));
    }
    it = m.records.emplace(address, Record{}).first;
  }
  Record& r = it->second;
  ++r.failures;
  r.last = now;
  if (r.failures >= limits_.lockoutAfter) {
    r.until = now + limits_.lockout;
  } else if (r.failures >= limits_.freeFailures) {
    // With the defaults failures 1 and 2 set no hold, the 3rd holds for 1 s, the 4th for 2 s, the
    // 7th for 16 s, and the 8th is cut from 32 s to 30 s. The cap of 20 keeps the shift and the
    // product in range.
    const int doublings = std::min(r.failures - limits_.freeFailures, 20);
    const milliseconds hold =
        std::min(limits_.longestHold, limits_.firstHold * (milliseconds::rep{1} << doublings));
    r.until = now + hold;
  }
  refillBudget(now);
  // From a full budget, refill aside, 24 wrong tokens are paid for; the 25th starts a global hold
  // of 1 s, the next one 2 s, and so on up to 30 s. A fraction below 1 counts as spent.
  if (*m.budget >= 1) {
    *m.budget -= 1;
    return;
  }
  m.globalUntil = now + m.globalHold;
  m.globalHold = std::min(limits_.longestGlobalHold, m.globalHold * 2);
}

void AdmissionGuard::rejected(WsRejection kind, const std::string& text) {
  switch (kind) {
    case WsRejection::Capacity:
      counters_.overCapacity.fetch_add(1);
      break;
    case WsRejection::Screened:
      counters_.heldBack.fetch_add(1);
      break;
    case WsRejection::Handshake:
      counters_.failedHandshakes.fetch_add(1);
      break;
    case WsRejection::Judged:
      // A wrong token was already counted in judge; the text singles out the requests whose hold
      // began on the way.
      if (text == HELD_BACK_TEXT) counters_.heldBack.fetch_add(1);
      break;
  }
  if (!intervalStart_) {
    intervalStart_ = now_();
    counters_.logLines.fetch_add(1);
    log_(CLIENT_REJECTED_PREFIX + text);
    return;
  }
  ++counted_[kindIndex(kind)];
}

void AdmissionGuard::tick() {
  const auto now = now_();
  if (intervalStart_ && now - *intervalStart_ >= limits_.logInterval) flush();
  // Records of addresses that have been quiet for long are forgotten.
  std::lock_guard<std::mutex> lock(memory_->mu);
  auto& records = memory_->records;
  for (auto it = records.begin(); it != records.end();) {
    // Both conditions are needed: a running hold keeps its record even where forgetAfter is
    // shorter than the lockout.
    if (now >= it->second.until && now - it->second.last >= limits_.forgetAfter)
      it = records.erase(it);
    else
      ++it;
  }
}

void AdmissionGuard::flush() {
  if (!intervalStart_) return;
  const uint64_t capacity = counted_[kindIndex(WsRejection::Capacity)];
  const uint64_t screened = counted_[kindIndex(WsRejection::Screened)];
  const uint64_t judged = counted_[kindIndex(WsRejection::Judged)];
  const uint64_t handshake = counted_[kindIndex(WsRejection::Handshake)];
  const uint64_t total = capacity + screened + judged + handshake;
  if (total > 0) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now_() - *intervalStart_).count();
    counters_.logLines.fetch_add(1);
    log_(std::string(CLIENT_REJECTED_PREFIX) + std::to_string(total) + " more in the last " +
         std::to_string(seconds) + "s (refused after the handshake " + std::to_string(judged) +
         ", held back unread " + std::to_string(screened) + ", failed handshakes " +
         std::to_string(handshake) + ", too many pending " + std::to_string(capacity) + ")");
  }
  // The interval closes even with nothing counted, so the next rejection gets a line of its own
  // again.
  intervalStart_.reset();
  std::fill(std::begin(counted_), std::end(counted_), 0);
}

}  // namespace velqa::host

/*
 * Decides when to dial a sender and what to do when a connection fails or ends; the dialling
 * itself is left to the dial callback. connect() and tick() both lead to start(), which opens a
 * new generation, and the dialler answers with that number. A failed result or a close goes
 * through retry(), which sets retryAt_, and tick() acts on it once the caller's clock gets there.
 */
#include "tv/connection_manager.h"

#include <algorithm>
#include <cmath>

#include "runtime/audio/audio_session.h"

namespace velqa::tv {

double pullRetryDelayMs(int failures) {
  // The exponent is held between 0 and 5: one failure gives 2000 ms, five give 32000, and six give
  // 64000, which the cap cuts to 60000.
  const int exponent = std::min(std::max(failures - 1, 0), 5);
  return std::min(RETRY_MAX_MS, RETRY_BASE_MS * std::pow(2.0, exponent));
}

std::string withToken(const std::string& url, const std::string& token) {
  if (token.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "token=" + runtime::urlEncode(token);
}

std::string urlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?", from);
  std::string authority =
      url.substr(from, end == std::string::npos ? std::string::npos : end - from);
  // Bracketed literals are handled first, because the search for a port's colon would cut inside
  // the address.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(1, close - 1);
  }
  // What follows the last colon is taken as the port: box:80 gives box.
  const size_t colon = authority.rfind(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

ConnectionManager::ConnectionManager(std::function<void(const DialRequest&)> dial,
                                     std::function<void(const std::string&)> log)
    : dial_(std::move(dial)), log_(std::move(log)) {}

bool ConnectionManager::connect(const std::string& url, bool audible, const std::string& token,
                                bool push, double nowMs) {
  (void)nowMs;
  if (stopped_) return false;
  // While an attempt is active, only a push arriving over a pull gets through.
  if (active_ && !(push && !push_)) return false;
  start(url, audible, token, push);
  return true;
}

void ConnectionManager::start(const std::string& url, bool audible, const std::string& token,
                              bool push) {
  // Raising the number first makes callbacks of the replaced attempt stale. The dial comes last,
  // so even a callback made from within it finds the new state in place.
  ++generation_;
  active_ = true;
  push_ = push;
  connected_ = false;
  audioLive_ = false;
  retryAt_.reset();
  // A push is not remembered here, so the pull it displaced can be resumed afterwards.
  if (!push) lastPull_ = Pull{url, token, audible};
  currentUrl_ = url;
  ++attempts_;
  // The shown address never carries the token.
  status_ = "connecting to " + url + "\u2026 (try " + std::to_string(attempts_) + ")";
  DialRequest r;
  r.generation = generation_;
  r.url = withToken(url, token);
  r.audible = audible;
  r.push = push;
  r.targetMs = push ? PUSH_TARGET_MS : PULL_TARGET_MS;
  if (audible) r.outputBufferSec = AUDIBLE_OUTPUT_BUFFER_SEC;
  dial_(r);
}

void ConnectionManager::onResult(uint64_t generation, bool ok, double nowMs) {
  if (stopped_ || generation != generation_) return;
  connected_ = ok;
  if (!ok) {
    audioLive_ = false;
    status_ = "no sender at " + currentUrl_ + " \u2014 retrying\u2026 (try " +
              std::to_string(attempts_) + ")";
    retry(nowMs);
    return;
  }
  sourceHost_ = push_ ? "a phone" : urlHost(currentUrl_);
}

void ConnectionManager::onClose(uint64_t generation, double nowMs) {
  if (stopped_ || generation != generation_) return;
  connected_ = false;
  audioLive_ = false;
  retry(nowMs);
}

void ConnectionManager::onAudio(uint64_t generation) {
  if (stopped_ || generation != generation_) return;
  audioLive_ = true;
  // Only audio clears the count, not a successful connection. A sender that accepts and then
  // closes in silence therefore keeps getting longer delays.
  if (!push_) failures_ = 0;
}

void ConnectionManager::retry(double nowMs) {
  active_ = false;
  // The kind of attempt is saved before the flag is cleared, since it selects the branch below.
  const bool wasPush = push_;
  push_ = false;
  sourceHost_.clear();
  retryAt_.reset();
  if (wasPush) {
    failures_ = 0;
    if (lastPull_) {
      // Without an earlier pull nothing is scheduled, and the manager waits for connect().
      retryAt_ = nowMs + PUSH_END_REDIAL_MS;
      if (log_) log_("[velqa\u00b7tv] push ended; resuming the pull in 2s");
    }
    return;
  }
  ++failures_;
  const double delay = pullRetryDelayMs(failures_);
  retryAt_ = nowMs + delay;
  const std::string seconds = std::to_string(static_cast<int>(std::lround(delay / 1000)));
  status_ = "no audio from " + currentUrl_ + " \u2014 retrying in " + seconds + "s";
  if (log_) log_("[velqa\u00b7tv] " + status_);
}

void ConnectionManager::tick(double nowMs) {
  if (stopped_ || !retryAt_ || nowMs < *retryAt_ || active_ || !lastPull_) return;
  retryAt_.reset();
  // Copied because start() takes references and assigns lastPull_ while still using them.
  const Pull p = *lastPull_;
  start(p.url, p.audible, p.token, false);
}

void ConnectionManager::unmount() {
  stopped_ = true;
  retryAt_.reset();
}

}  // namespace velqa::tv

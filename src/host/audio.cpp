// Sections: the session state; start and stop; the session thread (rounds, broadcast, end).
#include "host/audio.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/tvcast.h"
#include "platform/audio/capture.h"
#include "platform/audio/graph.h"
#include "platform/net/socket.h"
#include "platform/net/ws_admission.h"
#include "platform/net/ws_outbox.h"

namespace velqa::host {

namespace {

using Clock = std::chrono::steady_clock;
using platform::net::WsOpcode;
using platform::net::WsOutbox;
using std::chrono::milliseconds;

constexpr auto START_LIMIT = std::chrono::seconds(25);
constexpr auto LOCAL_JOIN_LIMIT = std::chrono::seconds(5);
constexpr milliseconds ROUND_WAIT{500};
constexpr platform::net::WsAdmissionLimits ADMISSION_LIMITS{
    .maxPending = 64,
    .maxPendingPerAddress = 8,
    .receiveLimit = milliseconds(5000),
    .sendLimit = milliseconds(2000),
};

void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The one-slot channel on which the session thread reports that its capture runs.
struct ReadyChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  std::string error;

  void send(std::string err) {
    std::lock_guard<std::mutex> lock(mu);
    sent = true;
    error = std::move(err);
    cv.notify_all();
  }
};

class Session {
 public:
  Session(std::shared_ptr<SessionControl> control, int listenFd, SessionParams params,
          std::shared_ptr<ReadyChannel> ready)
      : control_(std::move(control)),
        listenFd_(listenFd),
        params_(std::move(params)),
        ready_(std::move(ready)) {}

  void run() {
    std::string error;
    auto capture = platform::audio::Capture::open(params_.sourceId, &error);
    if (capture && !capture->start(&error)) capture.reset();
    if (!capture) {
      finish(error);  // logs first, so the log line exists once the start call has failed
      ready_->send(error);
      return;
    }
    capture_ = std::move(capture);
    guard_ = std::make_unique<AdmissionGuard>(params_.token, control_->admission, logLine,
                                              AdmissionGuard::Clock::now, GuardLimits{},
                                              params_.admissionMemory);
    admission_ = std::make_unique<platform::net::WsAdmission>(listenFd_, ADMISSION_LIMITS, *guard_);
    listenFd_ = -1;  // the admission's now
    // The capture packets are read here: on a busy machine a late turn of this thread
    // drains the window's small jitter cushion, so it runs at real-time priority where the
    // system allows (its work per wake-up is one packet and a few sends). Raised only now:
    // the admission thread started above runs the handshakes of untrusted peers and keeps
    // the ordinary priority (a thread inherits its creator's).
    platform::audio::AudioContext::raisePriority();
    ready_->send("");
    finish(rounds());
  }

 private:
  // Runs rounds until the session ends; answers the error text, or empty for a normal end.
  std::string rounds() {
    const auto started = Clock::now();
    auto lastActivity = started;  // the last captured packet or ping
    std::string error;
    for (;;) {
      if (!control_->run.load()) return "";
      takeAdmitted();
      if (!params_.lan && !admittedOnce_ && Clock::now() - started >= LOCAL_JOIN_LIMIT) {
        return NEVER_CONNECTED_TEXT;
      }
      // Audio that came in is cut and sent in the same round, so it leaves with no extra
      // packet period of delay.
      if (!capture_->readAvailable(fifo_, &error)) return error;
      cutAndBroadcast();
      const auto now = Clock::now();
      const auto left =
          std::max(milliseconds(0),
                   std::chrono::duration_cast<milliseconds>(lastActivity + ROUND_WAIT - now));
      switch (capture_->wait(left, admission_->wakeFd())) {
        case platform::audio::Capture::Wake::Packet:
          lastActivity = Clock::now();
          break;
        case platform::audio::Capture::Wake::Timeout:
          broadcast(WsOpcode::Ping, nullptr, 0);
          lastActivity = Clock::now();
          break;
        case platform::audio::Capture::Wake::Fd:
          break;  // a client was admitted
      }
      if (admittedOnce_ && clients_.empty()) return "";
    }
  }

  void cutAndBroadcast() {
    size_t at = 0;
    while (fifo_.size() - at >= WIRE_FRAME_BYTES) {
      const uint8_t* frame = fifo_.data() + at;
      tvcastFeed(frame, WIRE_FRAME_BYTES);
      broadcast(WsOpcode::Binary, frame, WIRE_FRAME_BYTES);
      at += WIRE_FRAME_BYTES;
    }
    if (at == 0) return;
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(at));
    flushClients();
  }

  // The frames cut in this round leave now rather than at the next offer, 10 ms later: a
  // live listener's delay is the capture's and the framing's, not one more frame period.
  void flushClients() {
    std::erase_if(clients_, [](const std::unique_ptr<WsOutbox>& c) {
      if (c->flush()) return false;
      c->closeAbrupt();
      return true;
    });
  }

  void broadcast(WsOpcode op, const uint8_t* data, size_t size) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<WsOutbox>> keep;
    keep.reserve(clients_.size());
    for (auto& c : clients_) {
      const WsOutbox::Result r = c->offer(op, data, size, now);
      if (r.outcome == WsOutbox::Outcome::Stalled) {
        logLine("[audio] receiver accepted nothing for " + std::to_string(r.stalledSeconds) +
                "s (" + std::to_string(c->dropped()) + " frames dropped) \u2014 dropping it");
      }
      if (r.outcome == WsOutbox::Outcome::Stalled || r.outcome == WsOutbox::Outcome::Dead) {
        c->closeAbrupt();
        continue;
      }
      keep.push_back(std::move(c));
    }
    clients_ = std::move(keep);
  }

  // Takes the connections the admission thread has let in since the last round.
  void takeAdmitted() {
    if (!admission_) return;
    for (const int fd : admission_->takeAdmitted()) {
      clients_.push_back(std::make_unique<WsOutbox>(fd));
      admittedOnce_ = true;
    }
  }

  void finish(const std::string& error) {
    // No connection is admitted any more; those admitted meanwhile are clients too.
    if (admission_) {
      admission_->stop();
      takeAdmitted();
    }
    if (error.empty()) {
      if (capture_) capture_->stop();
      for (auto& c : clients_) c->closeWithFrame();
    } else {
      for (auto& c : clients_) c->closeAbrupt();
      logLine("[audio] capture thread ended: " + error);
    }
    clients_.clear();
    capture_.reset();
    // Stopping the admission closes the listening socket and every pending handshake; then
    // the rejections it still counted are summarised.
    admission_.reset();
    if (guard_) guard_->flush();
    if (listenFd_ >= 0) close(listenFd_);
    control_->run.store(false);
    control_->error = error;
    control_->end.store(error.empty() ? SessionControl::End::Normal : SessionControl::End::Error);
  }

  std::shared_ptr<SessionControl> control_;
  int listenFd_;
  SessionParams params_;
  std::shared_ptr<ReadyChannel> ready_;
  std::unique_ptr<platform::audio::Capture> capture_;
  std::unique_ptr<AdmissionGuard> guard_;
  std::unique_ptr<platform::net::WsAdmission> admission_;
  std::vector<uint8_t> fifo_;
  std::vector<std::unique_ptr<WsOutbox>> clients_;
  bool admittedOnce_ = false;
};

}  // namespace

void AudioState::replace(std::shared_ptr<SessionControl> control) {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) current_->run.store(false);
  current_ = std::move(control);
}

void AudioState::stop() {
  std::shared_ptr<SessionControl> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(current_);
  }
  if (old) old->run.store(false);
}

void AudioState::stopIf(const std::shared_ptr<SessionControl>& control) {
  control->run.store(false);
  std::lock_guard<std::mutex> lock(mu_);
  if (current_ == control) current_.reset();
}

SessionStart startSession(AudioState& state, const SessionParams& params) {
  SessionStart out;
  auto control = std::make_shared<SessionControl>();
  state.replace(control);

  std::string error;
  int fd = -1;
  if (params.port != 0) fd = platform::net::listenTcp(params.bindAddress, params.port, &error);
  if (fd < 0) fd = platform::net::listenTcp(params.bindAddress, 0, &error);
  if (fd < 0) {
    state.stopIf(control);
    control->end.store(SessionControl::End::Error);
    out.error = error;
    return out;
  }
  platform::net::setNonBlocking(fd, true);
  out.port = platform::net::localPort(fd);

  auto ready = std::make_shared<ReadyChannel>();
  auto session = std::make_shared<Session>(control, fd, params, ready);
  std::thread thread([session] {
    pthread_setname_np(pthread_self(), "velqa-audio");
    session->run();
  });
  thread.detach();

  std::unique_lock<std::mutex> lock(ready->mu);
  if (!ready->cv.wait_for(lock, START_LIMIT, [&] { return ready->sent; })) {
    lock.unlock();
    state.stopIf(control);  // a late thread ends at once
    out.error = START_TIMEOUT_TEXT;
    return out;
  }
  if (!ready->error.empty()) {
    out.error = ready->error;
    return out;
  }
  out.control = control;
  return out;
}

void stopSession(AudioState& state) {
  state.stop();
}

}  // namespace velqa::host

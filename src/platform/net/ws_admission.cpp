// The admission thread (see ws_admission.h).
//
// Sections: one handshake; the acceptor with its bounds; the public surface.
#include "platform/net/ws_admission.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/socket.h"
#include "platform/net/ws_outbox.h"

namespace velqa::platform::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t REQUEST_HEADER_LIMIT = 16 * 1024;
constexpr std::chrono::milliseconds TICK{250};
// After an accept failed for want of descriptors or memory, the next try waits this long (an
// immediate retry would spin while the condition lasts).
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

}  // namespace

struct WsAdmission::Impl {
  Impl(int listenFd, WsAdmissionLimits l, WsAdmissionPolicy& p)
      : limits(l), policy(p), acceptor(io), tickTimer(io), retryTimer(io) {
    beast::error_code ec;
    acceptor.assign(tcp::v4(), listenFd, ec);
    if (ec) ::close(listenFd);  // not a socket asio can take: admission stays closed
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  void acceptNext();
  void take(tcp::socket socket, const std::string& address);
  void scheduleTick();
  void admitted(int fd);
  void finished(const std::string& address);

  WsAdmissionLimits limits;
  WsAdmissionPolicy& policy;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer tickTimer, retryTimer;
  // Admission thread only.
  size_t pendingCount = 0;
  std::map<std::string, size_t> pendingByAddress;
  std::atomic<size_t> pendingNow{0};
  // Shared with the serving thread.
  std::mutex mu;
  std::vector<int> ready;
  int wake = -1;
  std::thread thread;
};

namespace {

// One connection from accept to its verdict. Its steps run on the admission thread; each has
// a deadline that cancels the socket's operations (and so ends that step with an error).
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(WsAdmission::Impl& owner, tcp::socket socket, std::string address)
      : owner_(owner), ws_(std::move(socket)), timer_(owner.io), address_(std::move(address)) {}

  void start() {
    parser_.header_limit(REQUEST_HEADER_LIMIT);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "VELQA Art"); }));
    arm(owner_.limits.receiveLimit);
    http::async_read(
        ws_.next_layer(), buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->requestRead(ec); });
  }

 private:
  // Starts the deadline of the next step; a deadline of an earlier step never fires late.
  void arm(std::chrono::milliseconds limit) {
    const int step = ++step_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), step](beast::error_code ec) {
      if (ec || step != self->step_ || self->done_) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->ws_.next_layer().cancel(ignored);
    });
  }

  void requestRead(beast::error_code ec) {
    if (ec) return fail(ec);
    const auto& req = parser_.get();
    const auto token = queryToken(std::string_view(req.target().data(), req.target().size()));
    refusal_ = owner_.policy.judge(address_, token);
    arm(owner_.limits.sendLimit);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code e) { self->answered(e); });
  }

  void answered(beast::error_code ec) {
    if (ec) return fail(ec);
    if (refusal_.empty()) {
      done_ = true;
      timer_.cancel();
      beast::error_code ignored;
      const int fd = ws_.next_layer().release(ignored);
      owner_.finished(address_);
      if (fd >= 0) owner_.admitted(fd);
      return;
    }
    // Refused after the answer: a close frame without status, then the connection closes.
    static const uint8_t closeFrame[2] = {0x88, 0x00};
    asio::async_write(ws_.next_layer(), asio::buffer(closeFrame, sizeof closeFrame),
                      [self = shared_from_this()](beast::error_code, size_t) {
                        self->end(WsRejection::Judged, self->refusal_);
                      });
  }

  void fail(beast::error_code ec) {
    end(WsRejection::Handshake, timedOut_ ? HANDSHAKE_TIMED_OUT_TEXT : ec.message());
  }

  void end(WsRejection kind, const std::string& text) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    owner_.finished(address_);
    owner_.policy.rejected(kind, text);
  }

  WsAdmission::Impl& owner_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  std::string address_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::string refusal_;
  int step_ = 0;
  bool timedOut_ = false;
  bool done_ = false;
};

}  // namespace

void WsAdmission::Impl::acceptNext() {
  if (!acceptor.is_open()) return;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      const int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        retryTimer.expires_after(ACCEPT_RETRY);
        retryTimer.async_wait([this](beast::error_code te) {
          if (!te) acceptNext();
        });
        return;
      }
      acceptNext();  // a connection that went away before it was taken, and the like
      return;
    }
    beast::error_code aec;
    const auto remote = socket.remote_endpoint(aec);
    take(std::move(socket), aec ? std::string() : remote.address().to_string());
    acceptNext();
  });
}

void WsAdmission::Impl::take(tcp::socket socket, const std::string& address) {
  beast::error_code ignored;
  if (std::string refusal = policy.screen(address); !refusal.empty()) {
    socket.close(ignored);
    policy.rejected(WsRejection::Screened, refusal);
  } else if (pendingCount >= limits.maxPending ||
             pendingByAddress[address] >= limits.maxPendingPerAddress) {
    if (pendingByAddress[address] == 0) pendingByAddress.erase(address);
    socket.close(ignored);
    policy.rejected(WsRejection::Capacity, TOO_MANY_PENDING_TEXT);
  } else {
    socket.set_option(tcp::no_delay(true), ignored);
    ++pendingCount;
    ++pendingByAddress[address];
    pendingNow.store(pendingCount);
    std::make_shared<Handshake>(*this, std::move(socket), address)->start();
  }
}

void WsAdmission::Impl::scheduleTick() {
  tickTimer.expires_after(TICK);
  tickTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    policy.tick();
    scheduleTick();
  });
}

void WsAdmission::Impl::finished(const std::string& address) {
  --pendingCount;
  pendingNow.store(pendingCount);
  const auto it = pendingByAddress.find(address);
  if (it != pendingByAddress.end() && --it->second == 0) pendingByAddress.erase(it);
}

void WsAdmission::Impl::admitted(int fd) {
  setNonBlocking(fd, true);
  {
    std::lock_guard<std::mutex> lock(mu);
    ready.push_back(fd);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
}

WsAdmission::WsAdmission(int listenFd, WsAdmissionLimits limits, WsAdmissionPolicy& policy)
    : impl_(std::make_unique<Impl>(listenFd, limits, policy)) {
  Impl& m = *impl_;
  m.acceptNext();
  m.scheduleTick();
  m.thread = std::thread([&m] {
    pthread_setname_np(pthread_self(), "velqa-admit");
    m.io.run();
  });
}

void WsAdmission::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  m.io.stop();
  m.thread.join();
  // No new connection is taken; what has already happened is finished on this thread, so a
  // client that has read its answer is in the queue for the caller (who owes it a close
  // frame), not cut off. Handshakes still waiting for their client stay undecided.
  beast::error_code ignored;
  m.acceptor.close(ignored);
  m.tickTimer.cancel();
  m.retryTimer.cancel();
  m.io.restart();
  m.io.poll();
}

WsAdmission::~WsAdmission() {
  Impl& m = *impl_;
  stop();
  for (int fd : m.ready) ::close(fd);
  m.ready.clear();
  if (m.wake >= 0) ::close(m.wake);
  // The pending handshakes close with the handlers that hold them, when the context goes.
}

void WsAdmission::adopt(int fd, const std::string& address) {
  Impl& m = *impl_;
  asio::post(m.io, [&m, fd, address] {
    tcp::socket socket(m.io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    m.take(std::move(socket), address);
  });
}

std::vector<int> WsAdmission::takeAdmitted() {
  Impl& m = *impl_;
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(m.wake, &count, sizeof count);
  std::lock_guard<std::mutex> lock(m.mu);
  return std::exchange(m.ready, {});
}

int WsAdmission::wakeFd() const {
  return impl_->wake;
}

size_t WsAdmission::pending() const {
  return impl_->pendingNow.load();
}

}  // namespace velqa::platform::net

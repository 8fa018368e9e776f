// The TV push on loopback against a stand-in TV of the test's own: dial failures and their
// texts, frames pushed as they were fed, a TV that closes or stops reading, a second connect
// that supersedes the first, and what feed and browsing do while nothing runs.
#include "host/tvcast.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/socket.h"
#include "platform/net/websocket.h"
#include "platform/net/ws_frames.h"
#include "platform/net/ws_outbox.h"
#include "tests/support/private_network.h"

namespace velqa::host {
namespace {

using namespace std::chrono_literals;
using platform::net::WsOpcode;

// A TV on 127.0.0.1: accepts connections one after another, runs the server handshake, then
// reads messages (or, when told, stops reading) until it is told to close.
class FakeTv {
 public:
  // Port 0 lets the kernel pick a free port, which localPort then reads back for the test to dial.
  // The thread starts last, so run() sees listen_ already set. The flags, mutex and vector are
  // declared after thread_, yet they exist by then because the constructor body runs after all
  // members are initialised.
  explicit FakeTv(int receiveBuffer = 0) {
    std::string error;
    listen_ = platform::net::listenTcp("127.0.0.1", 0, &error);
    EXPECT_GE(listen_, 0) << error;
    // The size is set on the listening socket because accepted connections inherit it. A small
    // buffer fills after very little unread data, so the sender soon stalls.
    if (receiveBuffer > 0)
      setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    port_ = platform::net::localPort(listen_);
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the close: run() still polls and accepts on listen_ until it sees stop_,
  // and a descriptor closed early could be reused by something else in the process.
  ~FakeTv() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  void stopReading() { reading_ = false; }
  void closeNow() { closeNow_ = true; }
  size_t binaryCount() {
    std::lock_guard<std::mutex> l(mu_);
    return binary_.size();
  }
  // Returns a copy made under the lock, so a test can compare frames while the TV's thread goes on
  // appending.
  std::vector<std::vector<uint8_t>> binary() {
    std::lock_guard<std::mutex> l(mu_);
    return binary_;
  }
  int closesSeen() const { return closes_; }
  int connections() const { return connections_; }
  bool otherMessages() const { return other_; }

 private:
  // Serves one connection at a time, so a further client waits in the listen backlog until serve()
  // returns. The 50 ms poll limit is what lets the loop notice stop_ when nobody dials.
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      const auto r = platform::net::acceptWebSocket(fd, 2000ms, 2000ms);
      // A connection whose handshake fails has already been counted in connections_, and its
      // descriptor is still closed here.
      if (!r.ok) {
        close(fd);
        continue;
      }
      serve(fd);
      close(fd);
    }
  }
  // Returns when told to stop or close, when the peer closes or errors, after a Close frame, or
  // when the reader reports bad framing. It sends no Close frame of its own; run() closes the
  // descriptor afterwards, so the client just sees the connection end.
  void serve(int fd) {
    platform::net::WsFrameReader reader(1 << 20);
    uint8_t buf[8192];
    while (!stop_) {
      if (closeNow_) {
        // The flag is cleared so that one closeNow() ends one connection and the next client is
        // served normally.
        closeNow_ = false;
        return;
      }
      // The socket stays open but unread, so incoming bytes pile up in the kernel until the sender
      // can write no more. A Close frame sent in this state is not seen either.
      if (!reading_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      reader.feed(buf, static_cast<size_t>(n));
      // One recv can bring several messages or only part of one, so every complete message is
      // taken out before more bytes are read.
      while (auto m = reader.next()) {
        if (m->op == WsOpcode::Binary) {
          std::lock_guard<std::mutex> l(mu_);
          binary_.push_back(std::move(m->payload));
        } else if (m->op == WsOpcode::Close) {
          ++closes_;
          return;
        } else {
          other_ = true;
        }
      }
      if (reader.failed()) return;
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // The test's thread sets or reads these while the TV's thread runs, hence atomics; only binary_
  // needs the mutex.
  std::atomic<bool> stop_{false}, reading_{true}, closeNow_{false}, other_{false};
  std::atomic<int> closes_{0}, connections_{0};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> binary_;
};

// Builds a 3840-byte frame of zeros whose first four bytes hold n in the machine's own byte order.
// On a little-endian machine 258 starts 2, 1, 0, 0. The number makes a lost, repeated or reordered
// frame show up in a plain comparison.
std::vector<uint8_t> frameNumbered(uint32_t n) {
  std::vector<uint8_t> f(3840, 0);
  std::memcpy(f.data(), &n, sizeof n);
  return f;
}

// Polls the status until `pred` holds (at most `limit`); the last status read.
template <typename Pred>
TvCastStatus waitStatus(TvCast& tv, Pred pred, std::chrono::milliseconds limit,
                        const std::function<void()>& each = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The status is read before the clock is looked at, so `pred` is tried at least once. On a
  // timeout the returned status still fails `pred`, which is why callers check the state again.
  // They must use the returned value, since an error is handed out only once and a second read
  // would miss it.
  TvCastStatus s = tv.status();
  while (!pred(s) && std::chrono::steady_clock::now() < end) {
    // Runs once per 10 ms round; tests use it to keep feeding frames while they wait.
    if (each) each();
    std::this_thread::sleep_for(10ms);
    s = tv.status();
  }
  return s;
}

// Listens on a free port and gives it up at once, so a dial to that number is refused as long as
// nobody else takes it.
uint16_t closedPort() {
  std::string error;
  const int fd = platform::net::listenTcp("127.0.0.1", 0, &error);
  const uint16_t port = platform::net::localPort(fd);
  close(fd);
  return port;
}

// An IPv6 address goes in brackets, and the percent sign before its zone is escaped as %25. A zone
// of 3 therefore reads %253, which is %25 followed by 3.
TEST(TvCast, PushUrls) {
  const struct {
    const char* host;
    uint16_t port;
    const char* url;
  } cases[] = {
      {"192.168.1.20", 8123, "ws://192.168.1.20:8123/"},
      {"tv.local", 80, "ws://tv.local:80/"},
      {"::1", 9000, "ws://[::1]:9000/"},
      {"fe80::1%eth0", 9000, "ws://[fe80::1%25eth0]:9000/"},
      {"fe80::1%3", 9000, "ws://[fe80::1%253]:9000/"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvPushUrl(c.host, c.port), c.url) << c.host;
}

TEST(TvCast, DialFailureTexts) {
  ASSERT_TRUE(test::privateNetwork());
  // A listener that never answers the handshake.
  std::string error;
  // Nobody calls accept on this listener, but the kernel completes the TCP connection from the
  // backlog. The dial thus gets as far as the handshake and runs out of its 400 ms there. With a
  // budget of 0 the same port yields "no address". It stays open until the end, so closedPort()
  // cannot be given the same number.
  const int silent = platform::net::listenTcp("127.0.0.1", 0, &error);
  const uint16_t silentPort = platform::net::localPort(silent);
  const struct {
    const char* name;
    std::string host;
    uint16_t port;
    std::chrono::milliseconds budget;
    std::string want;  // the whole text, or its start when it ends with "*"
  } cases[] = {
      {"refused", "127.0.0.1", closedPort(), TV_DIAL_BUDGET, "Connection refused"},
      {"unknown zone", "fe80::1%nosuchif9", 9, TV_DIAL_BUDGET,
       "unknown network interface 'nosuchif9'"},
      {"zone too long", "fe80::1%abcdefghijklmnopqrstu", 9, TV_DIAL_BUDGET,
       "bad interface name in fe80::1%abcdefghijklmnopqrstu"},
      {"unresolvable", "no-such-tv.invalid", 9, TV_DIAL_BUDGET, "no-such-tv.invalid: *"},
      {"silent server", "127.0.0.1", silentPort, 400ms, "ws handshake: *"},
      {"no budget", "127.0.0.1", silentPort, 0ms, "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TvDial d = dialTv(c.host, c.port, c.budget);
    EXPECT_LT(d.fd, 0);
    // For a starred text only the start is compared: rfind with position 0 can match nowhere but
    // at the beginning. What follows is left open, as with the resolver's own wording.
    if (c.want.back() == '*') {
      EXPECT_EQ(d.error.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << d.error;
    } else {
      EXPECT_EQ(d.error, c.want);
    }
  }
  close(silent);
}

TEST(TvCast, RefusedConnectIsReportedOnce) {
  ASSERT_TRUE(test::privateNetwork());
  TvCast tv;
  tv.connect("Living Room", "127.0.0.1", closedPort());
  EXPECT_EQ(tv.status().state, "connecting");
  const TvCastStatus s = waitStatus(
      tv, [](const TvCastStatus& x) { return x.state == "idle"; }, 8s);
  EXPECT_EQ(s.state, "idle");
  EXPECT_FALSE(s.name);
  EXPECT_EQ(s.error.value_or(""), "couldn't reach Living Room: Connection refused");
  // The idle status that ended the wait carried the error and used it up, so the next one has
  // none.
  EXPECT_FALSE(tv.status().error);
}

TEST(TvCast, PushesFedFramesThenReportsTheTvClosing) {
  ASSERT_TRUE(test::privateNetwork());
  FakeTv fake;
  TvCast tv;
  tv.connect("Den", "127.0.0.1", fake.port());
  TvCastStatus s = waitStatus(
      tv, [](const TvCastStatus& x) { return x.state == "connected"; }, 8s);
  ASSERT_EQ(s.state, "connected");
  EXPECT_EQ(s.name.value_or(""), "Den");
  for (uint32_t i = 0; i < 20; ++i) {
    const auto f = frameNumbered(i);
    // Feeding goes through a free function, not through `tv`: it reaches whichever push is running
    // in the process.
    tvcastFeed(f.data(), f.size());
    std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < 300 && fake.binaryCount() < 20; ++i) std::this_thread::sleep_for(10ms);
  const auto got = fake.binary();
  // This must be an ASSERT, because the loop below indexes 20 entries.
  ASSERT_EQ(got.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], frameNumbered(i));
  EXPECT_FALSE(fake.otherMessages());

  fake.closeNow();
  // Numbering from 100 keeps these frames distinct from the first 20. Feeding goes on during the
  // wait so that the sender keeps having something to write to the closed connection.
  uint32_t n = 100;
  s = waitStatus(
      tv, [](const TvCastStatus& x) { return x.state == "idle"; }, 5s,
      [&] {
        const auto f = frameNumbered(n++);
        tvcastFeed(f.data(), f.size());
      });
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error.value_or(""), TV_DISCONNECTED_TEXT);
}

TEST(TvCast, TvThatStopsReadingIsDroppedAfterTheDeadline) {
  ASSERT_TRUE(test::privateNetwork());
  FakeTv fake(4096);
  TvCast tv;
  tv.connect("Bedroom", "127.0.0.1", fake.port());
  ASSERT_EQ(waitStatus(
                tv, [](const TvCastStatus& x) { return x.state == "connected"; }, 8s)
                .state,
            "connected");
  fake.stopReading();
  // The counter belongs to the process and not to one TvCast, so earlier tests may have raised it;
  // only the difference counts.
  const uint64_t droppedBefore = tvcastFramesDropped();
  uint32_t n = 0;
  // About one frame is fed every 10 ms, so once sending stalls a queue of 32 is full after roughly
  // a third of a second and later frames are dropped. The 20 s limit has to exceed the sender's
  // own deadline.
  const TvCastStatus s = waitStatus(
      tv, [](const TvCastStatus& x) { return x.state == "idle"; }, 20s,
      [&] {
        const auto f = frameNumbered(n++);
        tvcastFeed(f.data(), f.size());
      });
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error.value_or(""), TV_DISCONNECTED_TEXT);
  // While the one message hung, the queue held at most 32 frames and the rest were dropped.
  EXPECT_GT(tvcastFramesDropped(), droppedBefore);
  // Idle again: feeding neither queues nor drops.
  const uint64_t after = tvcastFramesDropped();
  // A hundred frames are more than the queue holds, so if an idle feed still queued them, the
  // counter would move.
  for (int i = 0; i < 100; ++i) {
    const auto f = frameNumbered(0);
    tvcastFeed(f.data(), f.size());
  }
  EXPECT_EQ(tvcastFramesDropped(), after);
}

TEST(TvCast, SecondConnectSupersedesTheFirst) {
  ASSERT_TRUE(test::privateNetwork());
  FakeTv a, b;
  TvCast tv;
  tv.connect("A", "127.0.0.1", a.port());
  ASSERT_EQ(waitStatus(
                tv, [](const TvCastStatus& x) { return x.state == "connected"; }, 8s)
                .state,
            "connected");
  // There is no disconnect() in between: connect() itself has to end the push to A, and the status
  // shows the new attempt at once.
  tv.connect("B", "127.0.0.1", b.port());
  EXPECT_EQ(tv.status().state, "connecting");
  // A hears a close frame within its push thread's wait.
  for (int i = 0; i < 100 && a.closesSeen() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a.closesSeen(), 1);
  const TvCastStatus s = waitStatus(
      tv, [](const TvCastStatus& x) { return x.state == "connected"; }, 8s);
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.name.value_or(""), "B");
  // An end that was asked for is not a failure, so the status is idle right away with neither name
  // nor error, while B still gets its Close frame.
  tv.disconnect();
  const TvCastStatus idle = tv.status();
  EXPECT_EQ(idle.state, "idle");
  EXPECT_FALSE(idle.name);
  EXPECT_FALSE(idle.error);
  for (int i = 0; i < 100 && b.closesSeen() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.closesSeen(), 1);
}

// A TV of one connection: accepts it, then hands the socket to `serve` on its own thread.
class OneShotTv {
 public:
  // `serve` must leave the descriptor open, because the thread closes it afterwards. It may
  // capture the test's locals by reference only if they are declared before this object, since the
  // destructor joins the thread. If nobody connects, that join takes up to 8 s.
  explicit OneShotTv(std::function<void(int fd)> serve) {
    std::string error;
    listen_ = platform::net::listenTcp("127.0.0.1", 0, &error);
    EXPECT_GE(listen_, 0) << error;
    port_ = platform::net::localPort(listen_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 8000) <= 0) return;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      close(fd);
    });
  }
  ~OneShotTv() {
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads the client's request up to its blank line (at most 2 s).
void readRequest(int fd) {
  // The text is collected across reads because the blank line may arrive split between two of
  // them.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the client closes its side (at most 3 s), so nothing is reset under it.
void drain(int fd) {
  // The time limit keeps the TV's thread, and with it the join in ~OneShotTv, from hanging on a
  // client that never closes.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[4096];
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

TEST(TvCast, HandshakeAnswersThatAreRefused) {
  ASSERT_TRUE(test::privateNetwork());
  // The accept value has to be derived from the key the client sent, so a fixed one does not
  // match. The last case sends nothing, and the client sees only the end of the stream.
  const struct {
    const char* name;
    const char* answer;
    const char* error;
  } cases[] = {
      {"not switching", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "ws handshake: The WebSocket handshake was declined by the remote peer"},
      {"no accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "ws handshake: The WebSocket handshake Sec-WebSocket-Accept field is missing"},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "ws handshake: The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
       "ws handshake: The WebSocket handshake Upgrade field is missing"},
      {"closed at once", "", "ws handshake: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotTv tv([&c](int fd) {
      readRequest(fd);
      const std::string answer = c.answer;
      (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Closes only the sending direction: the client reads the answer and then the end of the
      // stream, while drain() can still receive.
      shutdown(fd, SHUT_WR);
      drain(fd);
    });
    const TvDial d = dialTv("127.0.0.1", tv.port(), 2000ms);
    EXPECT_LT(d.fd, 0);
    const std::string want = c.error;
    if (want.back() == '*') {
      EXPECT_EQ(d.error.rfind(want.substr(0, want.size() - 1), 0), 0u) << d.error;
    } else {
      EXPECT_EQ(d.error, want);
    }
    // If a dial succeeds against expectation, closing its socket here lets drain() finish before
    // `tv` is joined at the end of the round.
    if (d.fd >= 0) close(d.fd);
  }
}

// A TV that turns the push away sends its close frame right behind the handshake's answer; the
// two arrive together (the answer is held back until the close frame is written), and the
// sender reports the TV's reason.
TEST(TvCast, RefusalRightBehindTheAnswerIsReported) {
  ASSERT_TRUE(test::privateNetwork());
  const std::string reason = "this TV is already receiving a push";
  OneShotTv fake([&reason](int fd) {
    int on = 1;
    // The cork has to be on before the handshake, since acceptWebSocket writes the answer itself.
    // Clearing it below pushes out the answer and the Close frame together.
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (!platform::net::acceptWebSocket(fd, 2000ms, 2000ms).ok) return;
    std::vector<uint8_t> frame;
    // The payload of a Close frame is a two-byte code followed by the reason, and the protocol
    // allows 125 bytes in all; this one takes 37.
    const auto payload = platform::net::wsClosePayload(1013, reason);
    platform::net::appendWsFrame(frame, WsOpcode::Close, payload.data(), payload.size());
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    int off = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    shutdown(fd, SHUT_WR);
    drain(fd);
  });
  TvCast tv;
  tv.connect("Busy", "127.0.0.1", fake.port());
  // The wait is for the error and not for a state, so it does not matter whether the status passes
  // through "connected" first.
  const TvCastStatus s = waitStatus(
      tv, [](const TvCastStatus& x) { return x.error.has_value(); }, 10s);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error.value_or(""), "TV disconnected: " + reason);
}

// Control characters are taken out and the rest is kept, so an escape sequence loses its escape
// byte and "[2J" remains as plain text. A reason made up only of control characters counts as
// empty, and the colon goes as well.
TEST(TvCast, DisconnectedTexts) {
  const struct {
    std::string reason;
    const char* text;
  } cases[] = {
      {"", "TV disconnected"},
      {"going away", "TV disconnected: going away"},
      {"line\r\nbreak\x1b[2J", "TV disconnected: linebreak[2J"},
      {"\n\t", "TV disconnected"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvDisconnectedText(c.reason), c.text) << c.reason;
}

TEST(TvCast, IdleFeedAndStoppedBrowse) {
  ASSERT_TRUE(test::privateNetwork());
  const uint64_t before = tvcastFramesDropped();
  const auto f = frameNumbered(1);
  for (int i = 0; i < 100; ++i) tvcastFeed(f.data(), f.size());
  EXPECT_EQ(tvcastFramesDropped(), before);
  TvCast tv;
  EXPECT_TRUE(tv.devices().empty());
  tv.browseStart();
  // A second start while browsing is allowed, and a single stop is enough to end it.
  tv.browseStart();
  tv.browseStop();
  EXPECT_TRUE(tv.devices().empty());
  EXPECT_EQ(tv.status().state, "idle");
}

}  // namespace
}  // namespace velqa::host

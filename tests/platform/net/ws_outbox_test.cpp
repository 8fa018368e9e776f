/*
 * Tests the sending side of a WebSocket server: frame headers, the token in the request target,
 * and the outbox that buffers frames for a client that may read slowly or not at all. The outbox
 * tests write into one end of a local socket pair and decide when the other end is read. An offer
 * writes out what was buffered earlier and keeps its own frame for the next offer or flush. Time
 * is passed into offer(), so stalls of many seconds are simulated without waiting.
 */
#include "platform/net/ws_outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace velqa::platform::net {
namespace {

// The first byte is 0x80 for a final frame plus the opcode. Lengths up to 125 fit in the second
// byte; 126 there announces a 16-bit length and 127 a 64-bit one, both big-endian. For example
// 3840 is 0x0F00, giving 126, 0x0F, 0x00. Frames from a server are not masked, so the mask bit
// stays clear.
TEST(WsFrame, HeadersFollowThePayloadLength) {
  const struct {
    const char* name;
    WsOpcode op;
    size_t size;
    std::vector<uint8_t> header;
  } cases[] = {
      {"empty ping", WsOpcode::Ping, 0, {0x89, 0x00}},
      {"close without status", WsOpcode::Close, 0, {0x88, 0x00}},
      {"short binary", WsOpcode::Binary, 125, {0x82, 125}},
      {"first 16-bit length", WsOpcode::Binary, 126, {0x82, 126, 0x00, 126}},
      {"one wire frame", WsOpcode::Binary, 3840, {0x82, 126, 0x0F, 0x00}},
      {"largest 16-bit length", WsOpcode::Binary, 65535, {0x82, 126, 0xFF, 0xFF}},
      {"first 64-bit length", WsOpcode::Text, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.size, 0xAB), out;
    appendWsFrame(out, c.op, payload.data(), payload.size());
    // Has to stop the test on a mismatch, because the slice below reads header.size() bytes from
    // out.
    ASSERT_EQ(out.size(), c.header.size() + c.size) << c.name;
    EXPECT_EQ(
        std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.header.size())),
        c.header)
        << c.name;
    if (c.size > 0) {
      EXPECT_EQ(out.back(), 0xAB) << c.name;
    }
  }
}

TEST(WsFrame, QueryTokenTakesTheFirstTokenPartAsItIs) {
  const struct {
    const char* target;
    // No token part at all gives nullopt, while "token=" with nothing after it gives an empty
    // string.
    std::optional<std::string> token;
  } cases[] = {
      {"/", std::nullopt},
      {"/?token=123456", "123456"},
      {"/?a=1&token=123456", "123456"},
      {"/any/path?token=1&token=2", "1"},
      {"/?token=", ""},
      {"/?tokens=1", std::nullopt},
      {"/?xtoken=1&b", std::nullopt},
      {"/?token=12%2034", "12%2034"},  // no percent-decoding
      {"/path/token=123456", std::nullopt},
      {"?&&token=9", "9"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryToken(c.target), c.token) << c.target;
}

// Tokens are text, not numbers: "42517" does not match "042517" although the values are equal.
TEST(WsFrame, TokensMatchOnlyByteForByte) {
  const struct {
    const char* presented;
    const char* expected;
    bool match;
  } cases[] = {
      {"042517", "042517", true},   {"042518", "042517", false}, {"42517", "042517", false},
      {"0425170", "042517", false}, {"", "042517", false},       {"142517", "042517", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokenMatches(c.presented, c.expected), c.match) << c.presented;
}

// A connected pair: the outbox writes into one end, the test reads (or does not read) the
// other.
struct Pair {
  int server = -1, client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fds[0];
    client = fds[1];
    // Makes a full socket refuse a plain write instead of blocking the test's single thread.
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  }
  // Closes just the client end; the server descriptor is handed to a WsOutbox. A test that closes
  // the client itself sets it to -1, so that a descriptor number that may have been reused is not
  // closed again.
  ~Pair() {
    if (client >= 0) close(client);
  }
  // Returns the number of bytes read. An empty socket, the end of the stream and an error all end
  // the loop alike.
  size_t drain() {
    size_t total = 0;
    uint8_t buf[65536];
    for (;;) {
      // The client end is a blocking socket, so without MSG_DONTWAIT the last call would hang.
      const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }
};

using Clock = WsOutbox::Clock;
// A payload of 3840 bytes needs a 4-byte header, hence the 3844 bytes per frame in the checks
// below.
const std::vector<uint8_t> FRAME(3840, 0x11);

TEST(WsOutbox, AReadingClientGetsEveryFrameOneOfferLate) {
  Pair p;
  WsOutbox box(p.server);
  // One fixed time for all offers, so the stall limit plays no part here.
  const auto t = Clock::now();
  size_t received = 0;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(box.offer(WsOpcode::Binary, FRAME.data(), FRAME.size(), t).outcome,
              WsOutbox::Outcome::Sent);
    received += p.drain();
  }
  // The last frame waits in the buffer for the next offer.
  EXPECT_EQ(received, 49u * 3844u);
  EXPECT_EQ(box.buffered(), 3844u);
  EXPECT_EQ(box.dropped(), 0u);
}

// A flush after a round of offers puts everything the socket takes on the wire at once,
// instead of one offer later; what the socket refuses stays buffered, and a dead peer shows.
TEST(WsOutbox, AFlushWritesOutWhatTheSocketTakes) {
  enum class Peer { Reading, Closed, NotReading };
  const struct {
    const char* name;
    Peer peer;
    int offers;
    bool alive;
    bool allWritten;  // nothing stays buffered after the flush
  } cases[] = {
      {"one frame to a reading client", Peer::Reading, 1, true, true},
      {"a round of three frames", Peer::Reading, 3, true, true},
      {"nothing offered", Peer::Reading, 0, true, true},
      {"a peer that closed", Peer::Closed, 1, false, false},
      {"a client that reads nothing keeps the rest", Peer::NotReading, 400, true, false},
  };
  for (const auto& c : cases) {
    Pair p;
    WsOutbox box(p.server);
    if (c.peer == Peer::Closed) {
      close(p.client);
      p.client = -1;
    }
    for (int i = 0; i < c.offers; ++i)
      box.offer(WsOpcode::Binary, FRAME.data(), FRAME.size(), Clock::now());
    // Offers have already written out all frames but the newest, so with a reading peer one frame
    // is left whether one or three were offered.
    const size_t before = box.buffered();
    EXPECT_EQ(box.flush(), c.alive) << c.name;
    if (!c.alive) continue;
    EXPECT_EQ(box.buffered() == 0, c.allWritten) << c.name;
    if (c.peer == Peer::Reading) {
      EXPECT_EQ(p.drain(), static_cast<size_t>(c.offers) * 3844u) << c.name;
      EXPECT_EQ(before, c.offers > 0 ? 3844u : 0u) << c.name;  // the last waited for the flush
    } else {
      // What the socket refused goes out once the client reads again.
      const size_t left = box.buffered();
      // Reading makes room in the socket, so the next flush must shrink what is buffered.
      size_t received = p.drain();
      ASSERT_TRUE(box.flush()) << c.name;
      received += p.drain();
      EXPECT_LT(box.buffered(), left) << c.name;
      EXPECT_GT(received, 0u) << c.name;
    }
  }
}

TEST(WsOutbox, AClientThatTakesNothingIsGivenUpAfterTheStallLimit) {
  Pair p;
  WsOutbox box(p.server);
  const auto t0 = Clock::now();
  auto t = t0;
  std::optional<Clock::time_point> firstRefusal;
  WsOutbox::Result last;
  // One offer per 10 ms of fake time, bounded well beyond the limit.
  for (int i = 0; i < 5000; ++i, t += std::chrono::milliseconds(10)) {
    last = box.offer(WsOpcode::Binary, FRAME.data(), FRAME.size(), t);
    // Keeps the time of the first refusal, from which the stall is measured.
    if (last.outcome == WsOutbox::Outcome::Behind && !firstRefusal) firstRefusal = t;
    // Leaving by break skips the loop's increment, so t remains the time of the offer that gave
    // up.
    if (last.outcome != WsOutbox::Outcome::Sent && last.outcome != WsOutbox::Outcome::Behind) break;
  }
  ASSERT_EQ(last.outcome, WsOutbox::Outcome::Stalled);
  ASSERT_TRUE(firstRefusal);
  EXPECT_GE(t - *firstRefusal, WsOutbox::STALL_LIMIT);
  // The 20 ms of slack are two steps of the fake clock.
  EXPECT_LE(t - *firstRefusal, WsOutbox::STALL_LIMIT + std::chrono::milliseconds(20));
  EXPECT_EQ(last.stalledSeconds, 20);
  EXPECT_GT(box.dropped(), 0u);
  EXPECT_LE(box.buffered(), WsOutbox::CAPACITY);  // never more than the cap is held
}

TEST(WsOutbox, AClientThatCatchesUpIsNotStalled) {
  Pair p;
  WsOutbox box(p.server);
  auto t = Clock::now();
  // Fill everything up for 15 s of fake time, then read: the stall clock starts again.
  for (int i = 0; i < 1500; ++i, t += std::chrono::milliseconds(10)) {
    ASSERT_NE(box.offer(WsOpcode::Binary, FRAME.data(), FRAME.size(), t).outcome,
              WsOutbox::Outcome::Stalled);
  }
  // Another 20 s, 35 s in all: a stall clock that was not reset by the reading would run out
  // during this loop. Behind is tolerated, since a backlog may take some offers to clear.
  for (int i = 0; i < 2000; ++i, t += std::chrono::milliseconds(10)) {
    p.drain();
    const auto r = box.offer(WsOpcode::Binary, FRAME.data(), FRAME.size(), t);
    ASSERT_NE(r.outcome, WsOutbox::Outcome::Stalled) << i;
    ASSERT_NE(r.outcome, WsOutbox::Outcome::Dead) << i;
  }
}

TEST(WsOutbox, AClosedPeerIsDeadWithoutASignal) {
  Pair p;
  WsOutbox box(p.server);
  close(p.client);
  p.client = -1;
  WsOutbox::Outcome outcome = WsOutbox::Outcome::Sent;
  // The first offer may merely buffer its frame, so the failing write can come with a later one.
  // By default a write to a closed peer raises SIGPIPE, which would end the test process.
  for (int i = 0; i < 3 && outcome != WsOutbox::Outcome::Dead; ++i) {
    outcome = box.offer(WsOpcode::Binary, FRAME.data(), FRAME.size(), Clock::now()).outcome;
  }
  EXPECT_EQ(outcome, WsOutbox::Outcome::Dead);  // and the process is still here: no SIGPIPE
}

TEST(WsOutbox, ANormalCloseSendsACloseFrameWithoutStatus) {
  Pair p;
  auto box = std::make_unique<WsOutbox>(p.server);
  box->offer(WsOpcode::Binary, FRAME.data(), 10, Clock::now());
  box->closeWithFrame();
  uint8_t buf[64];
  const ssize_t n = recv(p.client, buf, sizeof buf, 0);
  // Two header bytes and 10 of payload, then the 2-byte close frame, which therefore starts at
  // buf[12]. The buffered data frame has to go out ahead of it.
  ASSERT_EQ(n, 14);
  EXPECT_EQ(buf[0], 0x82);
  EXPECT_EQ(buf[12], 0x88);
  EXPECT_EQ(buf[13], 0x00);
  // The outbox object still exists here, so closeWithFrame() itself must end the stream.
  EXPECT_EQ(recv(p.client, buf, sizeof buf, 0), 0);  // then the end of the stream
}

}  // namespace
}  // namespace velqa::platform::net

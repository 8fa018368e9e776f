// The TV's push listener on loopback: 3840-byte binary frames are relayed to the program's own
// loopback client; any other data message ends the push with a close frame that says why; a
// second sender while one pushes is turned away.
#include "tv/push_receiver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/tvcast.h"
#include "platform/net/websocket.h"
#include "platform/net/ws_frames.h"
#include "tests/support/private_network.h"

namespace velqa::tv {
namespace {

using namespace std::chrono_literals;
using platform::net::WsOpcode;

void sendFrame(int fd, WsOpcode op, size_t size) {
  std::vector<uint8_t> payload(size, 7), wire;
  platform::net::appendClientWsFrame(wire, op, payload.data(), payload.size());
  ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
}

// Reads what the TV sends until a close frame (or 3 s): the close's code and reason.
std::optional<std::pair<int, std::string>> readClose(int fd,
                                                     const std::vector<uint8_t>& early = {}) {
  platform::net::WsFrameReader reader(1 << 16);
  reader.feed(early.data(), early.size());
  uint8_t buf[4096];
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    // Bytes already in hand are read before waiting for more.
    ssize_t n = 1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reader.feed(buf, static_cast<size_t>(n));
    }
    while (auto m = reader.next()) {
      if (m->op != WsOpcode::Close) continue;
      if (m->payload.size() < 2) return std::make_pair(0, std::string());
      return std::make_pair(m->payload[0] << 8 | m->payload[1],
                            std::string(m->payload.begin() + 2, m->payload.end()));
    }
    if (n <= 0) return std::nullopt;
  }
  return std::nullopt;
}

struct Relay {
  std::mutex mu;
  std::string url;
  std::atomic<int> ended{0};
};

TEST(PushReceiver, TakesWireFramesOnly) {
  ASSERT_TRUE(test::privateNetwork());
  const struct {
    const char* name;
    WsOpcode op;
    size_t size;
    bool refused;
  } cases[] = {
      {"a wire frame", WsOpcode::Binary, 3840, false},
      {"a short frame", WsOpcode::Binary, 3839, true},
      {"a double frame", WsOpcode::Binary, 7680, true},
      {"a text message", WsOpcode::Text, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    PushEvents events;
    events.started = [&relay](const std::string& url) {
      std::lock_guard<std::mutex> l(relay.mu);
      relay.url = url;
    };
    events.ended = [&relay] { ++relay.ended; };
    PushReceiver push(0, events);
    const host::TvDial d = host::dialTv("127.0.0.1", push.port());
    ASSERT_GE(d.fd, 0) << d.error;
    // The program's own client on the relay.
    std::string url;
    for (int i = 0; i < 200 && url.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard<std::mutex> l(relay.mu);
      url = relay.url;
    }
    ASSERT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << url;
    platform::net::WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect(*platform::net::parseWsUrl(url), 2000ms, &error)) << error;
    std::this_thread::sleep_for(100ms);  // the relay's client is taken on the push thread
    sendFrame(d.fd, WsOpcode::Binary, 3840);
    sendFrame(d.fd, c.op, c.size);
    if (c.refused) {
      const auto close = readClose(d.fd);
      ASSERT_TRUE(close);
      EXPECT_EQ(close->first, 1003);
      EXPECT_EQ(close->second, PUSH_REFUSED_TEXT);
    } else {
      sendFrame(d.fd, WsOpcode::Binary, 3840);
      std::vector<uint8_t> got;
      int frames = 0;
      // The relay hands on the frames as they came (the outbox flushes on the next offer).
      while (frames < 2 && client.read(got) == platform::net::WsClient::Message::Binary) {
        EXPECT_EQ(got.size(), 3840u);
        ++frames;
      }
      EXPECT_EQ(frames, 2);
      sendFrame(d.fd, WsOpcode::Close, 0);
    }
    for (int i = 0; i < 100 && relay.ended == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay.ended, 1);
    close(d.fd);
  }
}

TEST(PushReceiver, SecondSenderIsTurnedAway) {
  ASSERT_TRUE(test::privateNetwork());
  std::atomic<bool> serving{false};
  PushEvents events;
  events.started = [&serving](const std::string&) { serving = true; };
  PushReceiver push(0, events);
  const host::TvDial first = host::dialTv("127.0.0.1", push.port());
  ASSERT_GE(first.fd, 0) << first.error;
  // The second sender comes once the first push is being served.
  for (int i = 0; i < 300 && !serving; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(serving);
  // A second sender is told why it is turned away: the refusal follows the handshake's answer
  // at once, often in the same read, and the dial hands those bytes on.
  const host::TvDial second = host::dialTv("127.0.0.1", push.port());
  ASSERT_GE(second.fd, 0) << second.error;
  const auto refusal = readClose(second.fd, second.early);
  close(second.fd);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->first, 1013);
  EXPECT_EQ(refusal->second, PUSH_BUSY_TEXT);

  // The player's push to this busy TV reports the TV's reason, not a bare disconnection.
  host::TvCast sender;
  sender.connect("Busy TV", "127.0.0.1", push.port());
  host::TvCastStatus s = sender.status();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!s.error && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    s = sender.status();
  }
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error.value_or(""), host::tvDisconnectedText(PUSH_BUSY_TEXT));
  EXPECT_EQ(s.error.value_or(""), std::string("TV disconnected: ") + PUSH_BUSY_TEXT);
  close(first.fd);
}

TEST(PushReceiver, HostNames) {
  EXPECT_EQ(tvHostName("192.168.1.7"), "velqa-tv-192-168-1-7.local.");
}

}  // namespace
}  // namespace velqa::tv

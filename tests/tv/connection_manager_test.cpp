// The TV's connection manager on the test's clock: back-off of failed pulls, a push that
// preempts a pull and hands back to it 2 s after it ends, repeated injects, and callbacks of
// replaced attempts.
#include "tv/connection_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace velqa::tv {
namespace {

struct Harness {
  std::vector<DialRequest> dials;
  std::vector<std::string> logs;
  ConnectionManager cm{[this](const DialRequest& r) { dials.push_back(r); },
                       [this](const std::string& l) { logs.push_back(l); }};
};

TEST(ConnectionManager, RetryDelays) {
  const struct {
    int failures;
    double ms;
  } cases[] = {{1, 2000},  {2, 4000},  {3, 8000},  {4, 16000},
               {5, 32000}, {6, 60000}, {7, 60000}, {40, 60000}};
  for (const auto& c : cases) EXPECT_EQ(pullRetryDelayMs(c.failures), c.ms) << c.failures;
}

TEST(ConnectionManager, UrlsAndHosts) {
  EXPECT_EQ(withToken("ws://tv:7780", "12 34"), "ws://tv:7780?token=12%2034");
  EXPECT_EQ(withToken("ws://tv:7780/?a=1", "123456"), "ws://tv:7780/?a=1&token=123456");
  EXPECT_EQ(withToken("ws://tv:7780", ""), "ws://tv:7780");
  EXPECT_EQ(urlHost("ws://192.168.1.5:7780/x"), "192.168.1.5");
  EXPECT_EQ(urlHost("ws://[fe80::1]:7780"), "fe80::1");
  EXPECT_EQ(urlHost("ws://den.local"), "den.local");
}

TEST(ConnectionManager, FailedPullsBackOff) {
  Harness h;
  double now = 0;
  ASSERT_TRUE(h.cm.connect("ws://host:7780", true, "", false, now));
  const double expectedGaps[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (const double gap : expectedGaps) {
    const DialRequest r = h.dials.back();
    h.cm.onResult(r.generation, false, now);
    ASSERT_TRUE(h.cm.retryAt());
    EXPECT_EQ(*h.cm.retryAt() - now, gap);
    EXPECT_NE(h.cm.status().find("retrying in " + std::to_string(int(gap / 1000)) + "s"),
              std::string::npos);
    h.cm.tick(now + gap - 1);
    EXPECT_EQ(h.dials.back().generation, r.generation);  // not yet
    now += gap;
    h.cm.tick(now);
    EXPECT_EQ(h.dials.back().generation, r.generation + 1);
  }
  // Audio resets the back-off: the next close re-dials after 2 s.
  const DialRequest r = h.dials.back();
  h.cm.onResult(r.generation, true, now);
  h.cm.onAudio(r.generation);
  EXPECT_TRUE(h.cm.audioLive());
  EXPECT_EQ(h.cm.sourceHost(), "host");
  h.cm.onClose(r.generation, now);
  EXPECT_FALSE(h.cm.connected());
  EXPECT_EQ(*h.cm.retryAt() - now, 2000);
}

TEST(ConnectionManager, DialRequestShape) {
  const struct {
    const char* name;
    bool audible, push;
    const char* token;
    double targetMs;
    bool buffered;
    const char* url;
  } cases[] = {
      {"audible pull", true, false, "", 180, true, "ws://h:1"},
      {"silent pull with token", false, false, "123456", 180, false, "ws://h:1?token=123456"},
      {"push", true, true, "", 300, true, "ws://h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.cm.connect("ws://h:1", c.audible, c.token, c.push, 0));
    const DialRequest& r = h.dials.back();
    EXPECT_EQ(r.targetMs, c.targetMs);
    EXPECT_EQ(r.outputBufferSec.has_value(), c.buffered);
    EXPECT_EQ(r.url, c.url);
    // The status never shows the token.
    EXPECT_EQ(h.cm.status().find("123456"), std::string::npos);
    EXPECT_EQ(h.cm.status(), "connecting to ws://h:1\u2026 (try 1)");
  }
}

TEST(ConnectionManager, PushPreemptsPullAndHandsBack) {
  Harness h;
  ASSERT_TRUE(h.cm.connect("ws://cast:7780", true, "", false, 0));
  const uint64_t pull = h.dials.back().generation;
  h.cm.onResult(pull, true, 10);
  h.cm.onAudio(pull);
  // Repeated pull injects while active are ignored.
  EXPECT_FALSE(h.cm.connect("ws://cast:7780", true, "", false, 20));
  EXPECT_FALSE(h.cm.connect("ws://other:7780", true, "", false, 20));
  EXPECT_EQ(h.dials.size(), 1u);
  // A push replaces it at once; a second push is ignored.
  ASSERT_TRUE(h.cm.connect("ws://127.0.0.1:9000", true, "", true, 100));
  const uint64_t push = h.dials.back().generation;
  EXPECT_TRUE(h.dials.back().push);
  EXPECT_FALSE(h.cm.connect("ws://127.0.0.1:9001", true, "", true, 110));
  // The old pull's callbacks change nothing now.
  h.cm.onClose(pull, 120);
  EXPECT_TRUE(h.cm.active());
  EXPECT_FALSE(h.cm.retryAt());
  h.cm.onResult(push, true, 130);
  EXPECT_EQ(h.cm.sourceHost(), "a phone");
  // The push ends: the pull is re-dialled 2 s later.
  h.cm.onClose(push, 5000);
  ASSERT_TRUE(h.cm.retryAt());
  EXPECT_EQ(*h.cm.retryAt(), 7000);
  h.cm.tick(6999);
  EXPECT_EQ(h.dials.size(), 2u);
  h.cm.tick(7000);
  ASSERT_EQ(h.dials.size(), 3u);
  EXPECT_FALSE(h.dials.back().push);
  EXPECT_EQ(h.dials.back().url, "ws://cast:7780");
}

TEST(ConnectionManager, PushWithoutPullAndUnmount) {
  Harness h;
  ASSERT_TRUE(h.cm.connect("ws://127.0.0.1:9000", true, "", true, 0));
  h.cm.onResult(h.dials.back().generation, false, 10);
  EXPECT_FALSE(h.cm.retryAt());  // no pull to go back to
  EXPECT_FALSE(h.cm.active());
  h.cm.unmount();
  EXPECT_FALSE(h.cm.connect("ws://cast:7780", true, "", false, 20));
  EXPECT_EQ(h.dials.size(), 1u);
}

}  // namespace
}  // namespace velqa::tv

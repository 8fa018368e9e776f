/*
 * Drives AudioSession from outside: WebSocket servers on loopback, WAV files, real input devices
 * and a host that answers from a table. PcmServer and FloodServer each run on a thread of their
 * own and share only atomics with the test while it runs. The test's thread plays the main loop:
 * it calls pump() so that connects finish and messages are handed on, and renderQuanta() to move
 * the manually clocked audio graph. A future from a capture call therefore usually has to be
 * awaited through waitFor(), which pumps, since a plain get() could block for good.
 */
#include "runtime/audio/audio_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/audio/capture.h"
#include "platform/net/socket.h"
#include "platform/net/websocket.h"
#include "platform/net/ws_outbox.h"
#include "tests/support/corpus.h"
#include "tests/support/stderr_capture.h"

namespace velqa::runtime {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Frames per second of the streams made here. Sizes such as 480 frames for 10 ms follow from it.
constexpr int RATE = 48000;

// Interleaved stereo: a 10 ms decaying 1 kHz burst on every beat of 120 BPM, silence between.
// A few non-finite samples sit in the silence: they must never reach the analyser.
std::vector<float> clickTrack(double seconds) {
  const int frames = static_cast<int>(seconds * RATE);
  std::vector<float> pcm(static_cast<size_t>(frames) * 2, 0.0f);
  for (int i = 0; i < frames; ++i) {
    // 120 BPM is two beats a second, so a beat lasts 24000 frames and this is the position within
    // it.
    const int inBeat = i % (RATE / 2);
    if (inBeat < 480) {
      // The level falls to 1/e every 120 frames. At frame 480 it is 0.8 * exp(-4), about 0.015, so
      // the cut to silence makes hardly any click of its own.
      const float v = 0.8f * std::exp(-inBeat / 120.0f) *
                      static_cast<float>(std::sin(2 * M_PI * 1000.0 * inBeat / RATE));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    } else if (inBeat == 6000) {
      // 6000 frames are 125 ms into each beat, far from the burst: NaN goes on the left channel
      // and infinity on the right.
      pcm[2 * i] = std::numeric_limits<float>::quiet_NaN();
      pcm[2 * i + 1] = std::numeric_limits<float>::infinity();
    }
  }
  return pcm;
}

// One WebSocket peer on loopback that sends a PCM track in real time (10 ms per message,
// every message split in two at an odd byte so frames straddle messages), then closes.
class PcmServer {
 public:
  // The socket listens before the thread starts and before the constructor returns, so a client
  // may connect as soon as it has url(). Port 0 lets the kernel pick a free port, which
  // getsockname() then reads back.
  explicit PcmServer(std::vector<float> pcm, std::vector<std::string> texts = {})
      : pcm_(std::move(pcm)), texts_(std::move(texts)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The flag ends the sending loop within one 10 ms step. If no client ever came, join() waits
  // until the 5 s poll in run() is over.
  ~PcmServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/?token=s3cret"; }
  uint16_t port() const { return port_; }

 private:
  // send() may take only a part, so the loop goes on from where it stopped, for at most 1000
  // calls. An error ends it silently.
  void sendFrame(int fd, net::WsOpcode op, const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    net::appendWsFrame(out, op, data, size);
    size_t at = 0;
    for (int guard = 0; at < out.size() && guard < 1000; ++guard) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test program.
      const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void run() {
    pollfd p{listenFd_, POLLIN, 0};
    // Without a client within 5 s the thread ends, so the destructor's join() cannot hang here.
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    if (net::acceptWebSocket(fd, 2000ms, 2000ms).ok) {
      // The texts go out ahead of the first PCM message, in their given order.
      for (const auto& t : texts_)
        sendFrame(fd, net::WsOpcode::Text, reinterpret_cast<const uint8_t*>(t.data()), t.size());
      const auto* bytes = reinterpret_cast<const uint8_t*>(pcm_.data());
      const size_t total = pcm_.size() * sizeof(float);
      // 10 ms of sound: 480 frames of two 4-byte samples are 3840 bytes.
      const size_t step = 480 * 2 * sizeof(float);
      auto due = std::chrono::steady_clock::now();
      for (size_t at = 0; at < total && !stop_; at += step) {
        const size_t n = std::min(step, total - at);
        // A frame is 8 bytes and 1001 is 125 * 8 + 1, so the first message ends one byte into a
        // frame. If fewer bytes than that are left, the first message takes them all and the
        // second is empty.
        const size_t cut = std::min<size_t>(1001, n);
        sendFrame(fd, net::WsOpcode::Binary, bytes + at, cut);
        sendFrame(fd, net::WsOpcode::Binary, bytes + at + cut, n - cut);
        // The deadline moves by a fixed step from the start time, so time spent sending does not
        // add up to a slower stream.
        due += 10ms;
        std::this_thread::sleep_until(due);
      }
      // Sent after an early stop as well, so the client sees a proper end in both cases.
      sendFrame(fd, net::WsOpcode::Close, nullptr, 0);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  std::vector<float> pcm_;
  std::vector<std::string> texts_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  // Set by the destructor and read by the sending thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A hostile WebSocket peer: once a client is in, it sends `texts` text messages of
// `textBytes` each as fast as the client takes them, or one binary message that says it is
// `binaryBytes` long (and as much of it as the client takes), then closes.
class FloodServer {
 public:
  // `held`: the flood waits after the handshake until release() (or 5 s), so that it reaches a
  // client whose connect is finished and whose main thread no longer comes round.
  FloodServer(int texts, size_t textBytes, size_t binaryBytes, bool held = false)
      : texts_(texts), textBytes_(textBytes), binaryBytes_(binaryBytes), released_(!held) {
    std::string error;
    // Port 0 asks for a free port. Listening starts before the thread does, so url() works once
    // the constructor is done.
    listenFd_ = net::listenTcp("127.0.0.1", 0, &error);
    port_ = net::localPort(listenFd_);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodServer() { finish(); }
  // May be called more than once: the tests call it to wait for the flood's end, and the
  // destructor calls it again. The joinable() check and the -1 make the second call do nothing.
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Counts messages handed to the kernel in full. Some of them may still be in socket buffers,
  // unread by the client.
  int sent() const { return sent_.load(); }
  void release() { released_.store(true); }

 private:
  // False when the peer is gone or the 5 s send limit has passed. Part of the frame may be out by
  // then, so the callers must not start another one on this connection.
  bool sendAll(int fd, const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
      const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void run() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    // Every send gives up after 5 s, so the server ends by itself whatever the client does.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (net::acceptWebSocket(fd, 2000ms, 2000ms).ok) {
      // 1000 waits of 5 ms make the 5 s limit. Without `held` the flag is already true and the
      // loop does not run.
      for (int i = 0; i < 1000 && !released_.load(); ++i) std::this_thread::sleep_for(5ms);
      std::vector<uint8_t> frame;
      // The JSON around the padding takes 10 bytes, so the message is exactly textBytes_ long: 200
      // gives 190 times 'x'. The max() stops the unsigned subtraction from wrapping for sizes
      // under 10.
      const std::string text =
          "{\"pad\":\"" + std::string(std::max<size_t>(textBytes_, 10) - 10, 'x') + "\"}";
      for (int i = 0; i < texts_; ++i) {
        frame.clear();
        net::appendWsFrame(frame, net::WsOpcode::Text,
                           reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (!sendAll(fd, frame.data(), frame.size())) break;
        // Raised only after a complete send, so the message cut off by a failure is not counted.
        sent_.fetch_add(1);
      }
      if (binaryBytes_ > 0) {
        // The header of one huge binary message, then its payload in 1 MiB pieces.
        std::vector<uint8_t> head = {0x82, 127};
        // The length follows as eight bytes, highest first, as WebSocket wants it: 60 MiB is
        // 0x03C00000 and goes out as 00 00 00 00 03 C0 00 00.
        for (int shift = 56; shift >= 0; shift -= 8)
          head.push_back(static_cast<uint8_t>(uint64_t{binaryBytes_} >> shift));
        const std::vector<uint8_t> piece(1024 * 1024, 0);
        if (sendAll(fd, head.data(), head.size())) {
          for (size_t at = 0; at < binaryBytes_; at += piece.size()) {
            // A client that closes on reading the header makes a send fail, and the rest is not
            // sent.
            if (!sendAll(fd, piece.data(), std::min(piece.size(), binaryBytes_ - at))) break;
          }
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  int texts_;
  size_t textBytes_, binaryBytes_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> sent_{0};
  std::atomic<bool> released_;
  std::thread thread_;
};

// Pumps until the future is ready, for about 5 s at most. The result says only that it is ready;
// whether the capture worked is in the future's own value, which stays unread.
bool waitFor(AudioSession& s, std::future<bool>& f) {
  for (int i = 0; i < 1000 && f.wait_for(0ms) != std::future_status::ready; ++i) {
    s.pump();
    std::this_thread::sleep_for(5ms);
  }
  return f.wait_for(0ms) == std::future_status::ready;
}

TEST(AudioSession, TokensAreRedactedFromLoggedUrls) {
  // The rows fix what counts as a token key: any letter case, percent-encoded letters and
  // surrounding plus signs, after any of ? & ; or #. The key keeps its spelling and only the value
  // is replaced, even an empty one. Keys that merely contain the word, such as "xtoken", stay
  // whole, and a login before the @ is hidden too.
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"ws://10.0.0.2:8080", "ws://10.0.0.2:8080"},
      {"ws://h:1/?token=abc", "ws://h:1/?token=<redacted>"},
      {"ws://h:1/?a=1&token=abc&b=2", "ws://h:1/?a=1&token=<redacted>&b=2"},
      {"ws://h:1/?token=a&token=b", "ws://h:1/?token=<redacted>&token=<redacted>"},
      {"ws://h:1/?notoken=abc", "ws://h:1/?notoken=abc"},
      {"ws://h:1/?token=", "ws://h:1/?token=<redacted>"},
      // Every spelling a server may read as the token.
      {"ws://h:1/?TOKEN=abc", "ws://h:1/?TOKEN=<redacted>"},
      {"ws://h:1/?a=1;Token=abc;b=2", "ws://h:1/?a=1;Token=<redacted>;b=2"},
      {"ws://h:1/?%74oken=abc&%54OKEN=d", "ws://h:1/?%74oken=<redacted>&%54OKEN=<redacted>"},
      {"ws://h:1/?+token+=abc", "ws://h:1/?+token+=<redacted>"},
      {"ws://h:1/path;token=abc?x=1", "ws://h:1/path;token=<redacted>?x=1"},
      {"ws://h:1/?a=1#token=abc", "ws://h:1/?a=1#token=<redacted>"},
      {"ws://h:1/?a=1?token=abc", "ws://h:1/?a=1?token=<redacted>"},
      {"ws://me:abc@h:1/?x=1", "ws://<redacted>@h:1/?x=1"},
      {"ws://h:1/?tokens=abc&xtoken=d", "ws://h:1/?tokens=abc&xtoken=d"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.logged) << c.url;
}

TEST(AudioSession, PartialFramesWaitForTheirRest) {
  // A frame is 4 bytes per channel. In the row {2, {3, 5, 16}} a frame takes 8: after 3 bytes
  // there is none, the next 5 complete one, and 16 more hold two.
  const struct {
    int channels;
    std::vector<size_t> pieces;  // bytes per message
    std::vector<size_t> frames;  // whole frames after each message
  } cases[] = {
      {2, {8, 8}, {1, 1}}, {2, {3, 5, 16}, {0, 1, 2}},  {2, {7, 1}, {0, 1}},
      {1, {6, 2}, {1, 1}}, {3, {12, 11, 1}, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    PcmAssembler a(c.channels);
    std::vector<float> values(64);
    // A rising count, so a byte that is lost, doubled or out of place shows as a wrong value.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    size_t at = 0, sample = 0;
    std::vector<float> out;
    for (size_t k = 0; k < c.pieces.size(); ++k) {
      a.push(bytes + at, c.pieces[k], out);
      at += c.pieces[k];
      // `out` holds the frames of this message only: push() replaces what the last call left. The
      // row {8, 8} expects one frame each time, not one and then two.
      ASSERT_EQ(out.size(), c.frames[k] * static_cast<size_t>(c.channels))
          << c.channels << " " << k;
      // `sample` runs on across messages, so the pieces together must give the whole sequence
      // without a gap.
      for (float v : out) ASSERT_EQ(v, static_cast<float>(sample++));
    }
  }
}

TEST(AudioSession, UnsupportedChannelCountsAreRefused) {
  // Zero, a negative count and one past the largest allowed: the values just outside the range,
  // and one further below it.
  for (int channels : {0, -1, MAX_STREAM_CHANNELS + 1}) {
    AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
    RemoteOptions o;
    o.channels = channels;
    auto f = s.captureRemote("ws://127.0.0.1:9/", o);
    // Ready without a single pump(): the refusal comes from the call itself, before any connect is
    // waited for.
    ASSERT_EQ(f.wait_for(0ms), std::future_status::ready) << channels;
    EXPECT_FALSE(f.get()) << channels;
    EXPECT_FALSE(s.connected());
  }
}

TEST(AudioSession, NativeCaptureNeedsTheHost) {
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  auto f = s.captureNative();
  // With no host command function there is nobody to ask, so the answer is there at once and is
  // false.
  ASSERT_EQ(f.wait_for(0ms), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST(AudioSession, AStaleConnectIsDiscarded) {
  PcmServer first(clickTrack(0.5)), second(clickTrack(0.5));
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  std::vector<std::string> labels;
  auto unsubscribe = s.onSource([&](const std::string& l) { labels.push_back(l); });
  RemoteOptions a;
  a.name = "first";
  RemoteOptions b;
  b.name = "second";
  // Both connects start before the first pump(), so the second replaces the first while that one
  // is still open.
  auto fa = s.captureRemote(first.url(), a);
  auto fb = s.captureRemote(second.url(), b);
  // Each capture call raises the session number, and a connect that belongs to an older number has
  // lost.
  EXPECT_EQ(s.session(), 2);
  ASSERT_TRUE(waitFor(s, fa));
  ASSERT_TRUE(waitFor(s, fb));
  // The replaced connect still resolves its future, with false, so a caller waiting on it is not
  // left hanging.
  EXPECT_FALSE(fa.get());
  EXPECT_TRUE(fb.get());
  EXPECT_EQ(s.sourceLabel(), "second");
  // A remote stream has a label but no source id.
  EXPECT_EQ(s.currentSourceId(), "");
  ASSERT_FALSE(labels.empty());
  // Starting a capture clears the label first, so listeners hear the empty one before the new
  // name.
  EXPECT_EQ(labels.front(), "");
  EXPECT_EQ(labels.back(), "second");
  for (const auto& l : labels) EXPECT_NE(l, "first");
  // The listener goes before the teardown, so stopNative() no longer calls it.
  unsubscribe();
  s.stopNative();
  EXPECT_FALSE(s.connected());
}

TEST(AudioSession, AStreamReachesTheAnalyserAndItsEndLeavesTheSessionRunning) {
  PcmServer server(clickTrack(2.5));
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  bool closed = false, audio = false;
  RemoteOptions o;
  o.audible = false;
  o.targetMs = 60;
  // The callbacks write plain variables, which the loop below reads between its pumps.
  o.onClose = [&] { closed = true; };
  o.onAudio = [&] { audio = true; };
  auto f = s.captureRemote(server.url(), o);
  ASSERT_TRUE(waitFor(s, f));
  ASSERT_TRUE(f.get());
  EXPECT_TRUE(s.stereo().attached());

  // Render only what has arrived, keeping the cushion, as the output device would.
  const int64_t cushion = RATE * 60 / 1000;
  std::vector<double> levels;
  bool finite = true;
  int64_t rendered = 0;
  // At least 4 s in all for a stream of 2.5 s, ending early once the close is reported.
  for (int i = 0; i < 2000 && !closed; ++i) {
    std::this_thread::sleep_for(2ms);
    if (auto* ctx = s.context()) {
      // Read before rendering and kept outside the loop, because the context may be gone once the
      // stream has closed.
      rendered = ctx->currentFrame();
      // The 60 ms cushion is 2880 frames: with 10000 frames received, rendering stops at 7040,
      // which is 55 quanta of 128. At most 64 quanta are done per round, so pump() still gets its
      // turn.
      for (int q = 0; q < 64 && ctx->currentFrame() + 128 <= s.receivedFrames() - cushion; ++q)
        ctx->renderQuanta(1);
    }
    if (!s.pump()) continue;
    const auto spectra = s.stereo().readChannels();
    if (!spectra) continue;
    double sum = 0;
    for (float v : spectra->l) {
      // One non-finite value anywhere turns this false for good. The NaN samples of clickTrack()
      // are on the left channel, the one read here.
      finite = finite && std::isfinite(v);
      sum += v;
    }
    // The mean over all bins gives one level per reading, enough to tell a click from silence.
    levels.push_back(sum / static_cast<double>(spectra->l.size()));
  }
  EXPECT_TRUE(audio);
  EXPECT_TRUE(closed);
  // More than 2 s of the 2.5 s must have been rendered. The rest allows for the cushion and the
  // last round.
  EXPECT_GT(rendered, 2 * RATE);
  EXPECT_TRUE(finite);
  EXPECT_FALSE(s.connected());
  EXPECT_FALSE(s.stereo().attached());
  EXPECT_EQ(s.sourceLabel(), "");

  // The clicks show as separate rises of the spectrum's level.
  ASSERT_GT(levels.size(), 20u);
  const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
  ASSERT_GT(*hi, 0.05);
  // Halfway between the quietest and the loudest reading, so the test depends on no absolute
  // level.
  const double mid = (*lo + *hi) / 2;
  int rises = 0;
  // Counts the steps from below the middle to above it. The track holds five bursts, at 0, 0.5, 1,
  // 1.5 and 2 s, but one already sounding in the first reading makes no rise, hence the range of 3
  // to 5.
  for (size_t i = 1; i < levels.size(); ++i) rises += levels[i - 1] < mid && levels[i] >= mid;
  EXPECT_GE(rises, 3);
  EXPECT_LE(rises, 5);
}

TEST(AudioSession, AFilePlaysThroughTheGraphUntilItEnds) {
  const struct {
    const char* name;
    int channels;
    int rate;
  } cases[] = {{"stereo 48 kHz", 2, 48000}, {"mono 44.1 kHz", 1, 44100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        ::testing::TempDir() + "/velqa_session_" + std::to_string(c.channels) + ".wav";
    SF_INFO info{};
    info.samplerate = c.rate;
    info.channels = c.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const int frames = c.rate / 2;  // half a second of a 1 kHz tone
    std::vector<float> pcm(static_cast<size_t>(frames * c.channels));
    for (int i = 0; i < frames; ++i)
      for (int ch = 0; ch < c.channels; ++ch)
        pcm[static_cast<size_t>(i * c.channels + ch)] =
            0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / c.rate));
    // Takes a count of frames, not samples, so the mono and the stereo file are both half a second
    // long.
    sf_writef_float(f, pcm.data(), frames);
    sf_close(f);

    AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
    ASSERT_TRUE(s.loadFile(path));
    EXPECT_EQ(s.sourceLabel(), "velqa_session_" + std::to_string(c.channels) + ".wav");
    ASSERT_NE(s.context(), nullptr);
    // The graph runs at the file's own rate; a 44.1 kHz file is not brought to 48 kHz.
    EXPECT_EQ(s.context()->sampleRate(), c.rate);
    // 40 quanta are 5120 frames, enough to fill the 2048 samples of one analysis with the tone.
    s.context()->renderQuanta(40);
    ASSERT_TRUE(s.pump());
    const auto spectra = s.stereo().readChannels();
    ASSERT_TRUE(spectra.has_value());
    // The tone's bin stands out on both channels (a mono file plays on both).
    const size_t bin = static_cast<size_t>(std::lround(1000.0 * 2048 / c.rate));
    EXPECT_GT(spectra->l[bin], 0.5f);
    EXPECT_GT(spectra->r[bin], 0.5f);
    // A bin well above the tone, 136 for bin 43, so a spectrum that is loud everywhere would fail.
    EXPECT_LT(spectra->l[bin * 3 + 7], spectra->l[bin]);
    // Past its end the file's source goes, and the analyser with it.
    s.context()->renderQuanta(frames / 128 + 2);
    EXPECT_FALSE(s.pump());
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.stereo().attached());
    EXPECT_FALSE(s.loadFile(path + ".missing"));
  }
}

TEST(AudioSession, APlayingFileKeepsPlayingWhenAnotherSourceIsChosen) {
  const std::string path = ::testing::TempDir() + "/velqa_session_keeps_playing.wav";
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const auto pcm = clickTrack(2.0);
  sf_writef_float(f, pcm.data(), static_cast<sf_count_t>(pcm.size() / 2));
  sf_close(f);

  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  ASSERT_TRUE(s.loadFile(path));
  // Borrowed from the session, which owns the player. The same pointer is used until the end of
  // the test, across the change of source.
  platform::audio::FilePlayer* player = s.filePlayer();
  ASSERT_NE(player, nullptr);
  player->context()->renderQuanta(20);
  EXPECT_TRUE(s.pump());
  EXPECT_TRUE(s.stereo().attached());

  // Another source: the file's analysis goes, the file does not.
  auto remote = s.captureRemote("ws://127.0.0.1:1/");
  // The analyser is detached in the captureRemote() call itself; nothing has been pumped since.
  EXPECT_FALSE(s.stereo().attached());
  EXPECT_EQ(s.sourceLabel(), "");
  EXPECT_TRUE(player->playing());
  const double before = player->currentTime();
  player->context()->renderQuanta(20);
  // The position follows the rendered frames: 20 quanta of 128 at 48 kHz move it by about 0.0533
  // s.
  EXPECT_DOUBLE_EQ(player->currentTime(), before + 20.0 * 128 / RATE);
  ASSERT_TRUE(waitFor(s, remote));
  // The connect fails, and that failure must neither stop the file nor attach its analysis again.
  EXPECT_FALSE(remote.get());
  EXPECT_FALSE(s.stereo().attached());
  EXPECT_TRUE(player->playing());

  // Pause and seek act on the same player; a later file reuses it.
  player->pause();
  const double paused = player->currentTime();
  player->context()->renderQuanta(5);
  // Rendering goes on while paused, but the position must not move.
  EXPECT_DOUBLE_EQ(player->currentTime(), paused);
  player->seek(1.5);
  EXPECT_DOUBLE_EQ(player->currentTime(), 1.5);
  ASSERT_TRUE(s.loadFile(path));
  EXPECT_EQ(s.filePlayer(), player);
  EXPECT_TRUE(player->playing());
  // The new file starts at its beginning: neither the 1.5 s from the seek nor the pause carries
  // over.
  EXPECT_DOUBLE_EQ(player->currentTime(), 0.0);
  EXPECT_TRUE(s.stereo().attached());
}

TEST(AudioSession, AnInputDeviceIsCapturedAndNeverPlayed) {
  // Skipped, not failed, on machines without sound, since the test needs real hardware or a server
  // that offers an input.
  if (!platform::audio::soundServerAvailable()) GTEST_SKIP() << "no sound server reachable";
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  const auto inputs = s.listInputs();
  if (inputs.empty()) GTEST_SKIP() << "the sound server has no input device";
  // rfind() with position 0 looks only at the start, so this asks for the prefix "cap:".
  for (const auto& in : inputs) EXPECT_EQ(in.id.rfind("cap:", 0), 0u) << in.id;

  const struct {
    const char* name;
    // The second row cuts off the four characters of "cap:" and passes the bare device name, which
    // must work as well. Without a label the session falls back to "input device".
    std::string id;
    std::string label;
    bool ok;
    std::string wantLabel;
  } Data[] = {
      {"by its id, named", inputs.front().id, "Line in", true, "Line in"},
      {"by its bare name, unnamed", inputs.front().id.substr(4), "", true, "input device"},
      {"a device that does not exist", "cap:velqa_no_such_device", "x", false, ""},
  };
  for (const auto& c : Data) {
    SCOPED_TRACE(c.name);
    auto f = s.captureInput(c.id, c.label);
    ASSERT_TRUE(waitFor(s, f));
    ASSERT_EQ(f.get(), c.ok);
    EXPECT_EQ(s.sourceLabel(), c.wantLabel);
    if (!c.ok) {
      EXPECT_FALSE(s.connected());
      continue;
    }
    // The id is kept as the caller wrote it, with or without the prefix.
    EXPECT_EQ(s.currentSourceId(), c.id);
    EXPECT_TRUE(s.stereo().attached());
    // An input records all the time, even silence; what it records is never played.
    for (int i = 0; i < 200 && s.receivedFrames() < 4800; ++i) {
      s.pump();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(s.receivedFrames(), 4800);
    ASSERT_NE(s.context(), nullptr);
    // With a gain of 0 the input runs through the graph for analysis and stays unheard.
    EXPECT_EQ(s.context()->gain(), 0.0f);
  }
  s.stopNative();
  EXPECT_FALSE(s.connected());
}

TEST(AudioSession, CastTextSizeIsMeasuredInCodeUnitsAndBytes) {
  std::string euro;  // U+20AC: one UTF-16 unit, three UTF-8 bytes
  for (int i = 0; i < 30000; ++i) euro += "\xE2\x82\xAC";
  std::string clef;  // U+1D11E: two UTF-16 units, four UTF-8 bytes
  for (int i = 0; i < 16384; ++i) clef += "\xF0\x9D\x84\x9E";
  // The bytes decide in these rows: 30000 euro signs are few units but 90000 bytes, while 16384
  // clefs are exactly 65536 bytes and one more makes 65540. UTF-8 never takes fewer bytes than
  // UTF-16 takes units, so a text within 65536 bytes is within as many units.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } Data[] = {
      {"short", "{\"k\":\"meta\"}", true},
      {"exactly the limit", std::string(65536, 'a'), true},
      {"one byte over", std::string(65537, 'a'), false},
      {"30000 characters in 90000 bytes", euro, false},
      {"16384 characters in 32768 units and 65536 bytes", clef, true},
      {"one more of those", clef + "\xF0\x9D\x84\x9E", false},
  };
  for (const auto& c : Data) EXPECT_EQ(castTextAccepted(c.text), c.accepted) << c.name;
}

TEST(AudioSession, TheOwnCastUrlCarriesTheTokenOnlyWhenThereIsOne) {
  // The last row shows why the token is encoded: a raw & or = would split the query, so "a b&c=d"
  // becomes "a%20b%26c%3Dd".
  const struct {
    int port;
    const char* token;
    const char* url;
  } Data[] = {
      {7780, "", "ws://127.0.0.1:7780"},
      {7780, "123456", "ws://127.0.0.1:7780?token=123456"},
      {9, "a b&c=d", "ws://127.0.0.1:9?token=a%20b%26c%3Dd"},
  };
  for (const auto& c : Data) EXPECT_EQ(ownCastUrl(c.port, c.token), c.url);
}

// A host whose commands answer from a table, on the caller's thread; unknown ones fail.
HostCommandFn tableHost(std::map<std::string, host::CommandResult> answers,
                        std::vector<std::pair<std::string, std::string>>* calls = nullptr) {
  // Shared, so copies of the returned function use one table instead of each copying it.
  auto shared = std::make_shared<std::map<std::string, host::CommandResult>>(std::move(answers));
  return [shared, calls](const std::string& name, const std::string& args) {
    // Recorded on the calling thread without a lock. The list must outlive the session that holds
    // this function.
    if (calls) calls->emplace_back(name, args);
    std::promise<host::CommandResult> p;
    const auto it = shared->find(name);
    // The value is set before the future is handed out, so a get() on it never waits.
    p.set_value(it != shared->end() ? it->second : host::CommandResult{false, "no such command"});
    return p.get_future();
  };
}

TEST(AudioSession, HostWrappersMapAnswersAndFallBackToNeutralValues) {
  // Off the host: neutral at once.
  {
    AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
    EXPECT_FALSE(s.isNativeAudio());
    EXPECT_TRUE(s.listNativeSources().get().empty());
    EXPECT_EQ(s.audioPermission().get(), AudioPermission::NotApplicable);
    // Off the host there is no permission to ask for, so asking counts as granted.
    EXPECT_TRUE(s.requestAudioPermission().get());
    EXPECT_FALSE(s.startCast().get().has_value());
    EXPECT_TRUE(s.tvcastDevices().get().empty());
    EXPECT_EQ(s.tvcastStatus().get().state, "idle");
  }
  // A host that answers.
  std::vector<std::pair<std::string, std::string>> calls;
  AudioSession s(
      tableHost({{"audio_list_sources",
                  {true, R"([{"id":"system","name":"System Audio","is_default":true},
                                        {"id":"cap:mic","name":"Mic","is_default":false},
                                        {"id":"pid:42","name":"Player","is_default":false}])"}},
                 {"audio_permission", {true, R"("granted")"}},
                 {"audio_request_permission", {true, "false"}},
                 {"tvcast_devices", {true, R"([{"name":"Den","host":"10.0.0.5","port":8009}])"}},
                 {"tvcast_status", {true, R"({"state":"connected","name":"Den","error":null})"}},
                 {"tvcast_connect", {true, "null"}}},
                &calls),
      {platform::audio::ClockKind::Manual, false});
  EXPECT_TRUE(s.isNativeAudio());
  const auto sources = s.listNativeSources().get();
  // The host's answers carry no kind. The rows expect it to follow from the form of the id:
  // "system", "cap:" or "pid:".
  const struct {
    const char* id;
    bool isDefault;
    NativeSource::Kind kind;
  } Data[] = {{"system", true, NativeSource::Kind::System},
              {"cap:mic", false, NativeSource::Kind::Device},
              {"pid:42", false, NativeSource::Kind::App}};
  ASSERT_EQ(sources.size(), std::size(Data));
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].id, Data[i].id);
    EXPECT_EQ(sources[i].isDefault, Data[i].isDefault);
    EXPECT_EQ(sources[i].kind, Data[i].kind);
  }
  EXPECT_EQ(s.audioPermission().get(), AudioPermission::Granted);
  // An answered "false" is a refusal by the user's side of the host, and is passed on as it
  // stands.
  EXPECT_FALSE(s.requestAudioPermission().get());
  const auto devices = s.tvcastDevices().get();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].host, "10.0.0.5");
  EXPECT_EQ(devices[0].port, 8009);
  const auto status = s.tvcastStatus().get();
  EXPECT_EQ(status.state, "connected");
  EXPECT_EQ(status.name, "Den");
  // A JSON null for the error becomes an empty optional, not an empty text.
  EXPECT_FALSE(status.error.has_value());
  s.tvcastConnect(devices[0]).get();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, "tvcast_connect");
  // Compared as text, so the order of the keys matters too: host, name, port.
  EXPECT_EQ(calls.back().second, R"({"host":"10.0.0.5","name":"Den","port":8009})");

  // Failing TV-push commands: a warning that names each, and neutral values.
  velqa::test::StderrCapture err;
  // The table has no such command, so the host answers with a failure. get() must still return
  // normally, with only the warning to show for it.
  s.tvcastBrowseStart().get();
  s.tvcastDisconnect().get();
  EXPECT_EQ(err.count("[velqa] tvcast_browse_start failed"), 1u);
  EXPECT_EQ(err.count("[velqa] tvcast_disconnect failed"), 1u);
  // Stems are not available yet: false, and nothing is torn down.
  const int64_t session = s.session();
  EXPECT_FALSE(s.loadStems({"a.wav", "b.wav"}));
  EXPECT_EQ(s.session(), session);
  EXPECT_EQ(err.count(STEM_LOAD_FAILED), 1u);
}

TEST(AudioSession, StartCastVisualisesTheOwnCastAndKeepsItsClock) {
  const struct {
    const char* name;
    const char* token;
    const char* query;
  } Data[] = {{"open cast", "", ""}, {"secure cast", "004217", "?token=<redacted>"}};
  for (const auto& c : Data) {
    SCOPED_TRACE(c.name);
    PcmServer server(clickTrack(2.0));
    // The host's answer names the port of PcmServer, so the session's own client connects to that
    // server as if it were the cast.
    const std::string answer = R"({"port":)" + std::to_string(server.port()) +
                               R"(,"sampleRate":48000,"channels":2,"ip":"127.0.0.1","token":")" +
                               c.token + R"(","url":"ws://127.0.0.1:)" +
                               std::to_string(server.port()) + R"("})";
    std::vector<std::pair<std::string, std::string>> calls;
    velqa::test::StderrCapture err;
    AudioSession s(tableHost({{"audio_cast_start", {true, answer}}}, &calls),
                   {platform::audio::ClockKind::Manual, false});
    auto info = s.startCast("system", c.token[0] != 0);
    // Needs no pump(): the cast's details are ready as soon as the host has answered, while the
    // local client's connect still has to be pumped below.
    const auto got = info.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->port, server.port());
    EXPECT_EQ(got->token, c.token);
    ASSERT_FALSE(calls.empty());
    // The first recorded call is the start command; the secure flag must match whether this row
    // has a token.
    EXPECT_EQ(calls.front().second, std::string(R"({"secure":)") + (c.token[0] ? "true" : "false") +
                                        R"(,"sourceId":"system"})");
    for (int i = 0; i < 1000 && !s.connected(); ++i) {
      s.pump();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(s.connected());
    EXPECT_EQ(s.sourceLabel(), OWN_CAST_NAME);
    EXPECT_EQ(s.context()->gain(), 0.0f);  // a silent local client
    // The newline ends the match right after the query, so in the open row a URL with anything
    // behind the port would not count.
    EXPECT_EQ(err.count(std::string(CAST_WS_OPEN) +
                        " ws://127.0.0.1:" + std::to_string(server.port()) + c.query + "\n"),
              1u);
    // The cast clock starts with the first position report and moves with the read head.
    EXPECT_FALSE(s.castPlayoutSample().has_value());
    std::optional<double> first, last;
    for (int i = 0; i < 1500 && s.connected(); ++i) {
      std::this_thread::sleep_for(2ms);
      if (auto* ctx = s.context())
        for (int q = 0; q < 64 && ctx->currentFrame() + 128 <= s.receivedFrames() - 8640; ++q)
          ctx->renderQuanta(1);
      s.pump();
      if (const auto at = s.castPlayoutSample()) {
        // Only the first report sets `first`; `last` follows each one, so the two span the whole
        // playback.
        if (!first) first = at;
        last = at;
      }
    }
    ASSERT_TRUE(first.has_value());
    // The clock must have moved by more than 4800 samples, 100 ms at 48 kHz.
    EXPECT_GT(*last, *first + 4800);
  }
}

TEST(AudioSession, CastTextMessagesAreMeasuredThenParsed) {
  std::string euro;
  for (int i = 0; i < 30000; ++i) euro += "\xE2\x82\xAC";
  // Two messages are good. Between them come two that are over the size limit, though the euro
  // text is valid JSON, and a short one that is not JSON.
  const std::vector<std::string> texts = {
      R"({"k":"meta","v":1})",  "{\"pad\":\"" + std::string(65537, 'x') + "\"}",
      "\"" + euro + "\"",       "not json",
      R"({"k":"hints","v":1})",
  };
  PcmServer server(clickTrack(0.5), texts);
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  std::vector<std::string> got;
  s.onCastMessage([&](const std::string& json) { got.push_back(json); });
  RemoteOptions o;
  o.audible = false;
  auto f = s.captureRemote(server.url(), o);
  ASSERT_TRUE(waitFor(s, f));
  ASSERT_TRUE(f.get());
  // Ends at two messages, at the end of the stream or after 500 rounds, whichever comes first.
  for (int i = 0; i < 500 && got.size() < 2 && s.connected(); ++i) {
    s.pump();
    std::this_thread::sleep_for(2ms);
  }
  // The second good message is sent last, so its arrival shows that the three refused ones did not
  // end the connection.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"k":"meta","v":1})");
  EXPECT_EQ(got[1], R"({"k":"hints","v":1})");
}

// A text flood while the main thread does not come round: the queue stays within its bounds,
// the surplus is dropped and counted, and the drops are logged as one counted line.
TEST(AudioSession, ATextFloodIsBoundedInCountAndBytes) {
  // The large texts stay under the 65536 bytes allowed for one message, so it is the queue that
  // limits them. In all they are 400 * 60000, or 24 million bytes; the small ones are only 600000
  // but many more in number.
  const struct {
    const char* name;
    int texts;
    size_t bytes;
  } cases[] = {
      {"many small", 3000, 200},    // the count bound
      {"fewer large", 400, 60000},  // the byte bound
  };
  for (const auto& c : cases) {
    FloodServer server(c.texts, c.bytes, 0, true);
    AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
    test::StderrCapture log;
    uint64_t handedOn = 0;  // while the connect was being finished
    // Counted, because messages handed on during waitFor() never show up in the queue that is read
    // later.
    s.onCastMessage([&](const std::string&) { ++handedOn; });
    RemoteOptions o;
    o.audible = false;
    auto f = s.captureRemote(server.url(), o);
    ASSERT_TRUE(waitFor(s, f)) << c.name;
    ASSERT_TRUE(f.get()) << c.name;
    // The flood starts once the connect is finished: on a loaded machine a slow connect would
    // otherwise hand most of it on while it was being pumped, and nothing would be dropped.
    server.release();
    server.finish();  // every message is sent, or the client stopped taking them
    AudioSession::CastTextQueue q;
    for (int i = 0; i < 2000; ++i) {  // up to 10 s for the last ones in the socket's buffers
      q = s.castTextQueue();
      // A sent message ends up handed on, queued or dropped. Once the three add up to sent(), none
      // is still under way and the figures are final.
      if (handedOn + q.texts + q.dropped >= static_cast<uint64_t>(server.sent())) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(q.texts, MAX_QUEUED_CAST_TEXTS) << c.name;
    EXPECT_LE(q.bytes, MAX_QUEUED_CAST_TEXT_BYTES) << c.name;
    EXPECT_GT(q.dropped, 0u) << c.name;
    // The first pump() since the flood; the one log line must be there after it, however many
    // texts were dropped.
    s.pump();
    EXPECT_EQ(log.count(std::string(CAST_TEXTS_DROPPED)), 1u) << c.name << log.text();
  }
}

// A message larger than a stream may send ends the connection before it is read.
TEST(AudioSession, AHugeBinaryMessageEndsTheStream) {
  // No texts, only one binary message announced as 60 MiB.
  FloodServer server(0, 0, 60u * 1024 * 1024);
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  bool closed = false;
  RemoteOptions o;
  o.audible = false;
  o.onClose = [&] { closed = true; };
  auto f = s.captureRemote(server.url(), o);
  ASSERT_TRUE(waitFor(s, f));
  ASSERT_TRUE(f.get());
  // Waits about 5 s at most for the close to be reported through pump().
  for (int i = 0; i < 1000 && !closed; ++i) {
    s.pump();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(s.connected());
  server.finish();
}

// Each file of the cast text fuzz target's corpus is one message; "valid-" ones are handed
// on, the others are refused (too long, too deep, not JSON).
TEST(AudioSession, TheCastTextFuzzCorpusIsParsedOrRefusedAsNamed) {
  const auto corpus = test::readCorpus(VELQA_FUZZ_CORPUS "/cast_text");
  for (const auto& [name, bytes] : corpus) {
    const std::string text(bytes.begin(), bytes.end());
    // The file's name holds the expected result, so a new corpus file needs no change here, only
    // the right prefix.
    EXPECT_EQ(parseCastText(text).has_value(), name.rfind("valid-", 0) == 0) << name;
  }
  // An empty or wrongly placed corpus would pass the loop without a single check.
  EXPECT_GE(corpus.size(), 10u);
}

TEST(AudioSession, BackgroundingSuspendsTheStreamGraphAndKeepsTheSocket) {
  PcmServer server(clickTrack(1.0));
  AudioSession s(nullptr, {platform::audio::ClockKind::Manual, false});
  auto f = s.captureRemote(server.url());
  ASSERT_TRUE(waitFor(s, f));
  ASSERT_TRUE(f.get());
  auto* ctx = s.context();
  ASSERT_NE(ctx, nullptr);
  s.setBackgrounded(true);
  EXPECT_EQ(ctx->state(), platform::audio::ContextState::Suspended);
  // Taken after suspending, as the point from which neither the pause nor the resume may lose or
  // add frames.
  const int64_t frame = ctx->currentFrame();
  ctx->renderQuanta(4);  // a suspended graph renders nothing
  EXPECT_EQ(ctx->currentFrame(), frame);
  // Only the graph stops; the connection stays up, so no new connect is needed on return.
  EXPECT_TRUE(s.connected());
  s.setBackgrounded(false);
  EXPECT_EQ(ctx->state(), platform::audio::ContextState::Running);
  ctx->renderQuanta(4);
  // Rendering goes on exactly where it stopped: 4 quanta are 512 frames, and the 4 asked for while
  // suspended are not made up.
  EXPECT_EQ(ctx->currentFrame(), frame + 4 * 128);
}

}  // namespace
}  // namespace velqa::runtime

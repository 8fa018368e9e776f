// The TV push's delay on loopback, against a sound server with two null outputs: a click is
// played into the default output every second; the desktop's host captures it (a LAN cast of
// the system mix) and pushes it with tvcast_connect to a TV receiver in this process (the push
// listener and its loopback relay), whose audio session plays it into a second output (TV_SINK)
// and analyses it as velqa-tv does (push cushion 300 ms, output buffer 0.25 s). Figures:
//   click sounding -> the TV's analyser level rise;
//   click sounding -> the click heard on the TV's output (its monitor, minus the recording
//   stream's latency).
// Prints the median and p99 of each.
//
//   TV_SINK=velqa_tv_bench tv_latency_bench [CLICKS]
//
// bench/run_tv_latency.sh makes the second output, runs this and removes it.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/click_player.h"
#include "host/commands.h"
#include "runtime/audio/audio_session.h"
#include "tv/connection_manager.h"
#include "tv/push_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velqa::bench::percentile;

// Records the TV's output monitor and notes when each click sounded there.
class OutputListener {
 public:
  explicit OutputListener(const std::string& monitor) : monitor_(monitor) {}
  bool open() {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 480 * 8;  // 10 ms
    int err = 0;
    s_ = pa_simple_new(nullptr, "VELQA bench", PA_STREAM_RECORD, monitor_.c_str(), "tv output", &ss,
                       nullptr, &attr, &err);
    if (!s_) std::fprintf(stderr, "record %s: %s\n", monitor_.c_str(), pa_strerror(err));
    return s_ != nullptr;
  }
  ~OutputListener() {
    if (s_) pa_simple_free(s_);
  }
  void run(std::atomic<bool>& stop) {
    std::vector<float> buf(960);
    bool quiet = true;
    while (!stop.load()) {
      int err = 0;
      if (pa_simple_read(s_, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
      const auto now = Clock::now();
      const pa_usec_t latency = pa_simple_get_latency(s_, &err);
      for (size_t i = 0; i < 480; ++i) {
        const float v = std::fabs(buf[2 * i]);
        if (quiet && v > 0.3f) {
          // The chunk ends `latency` before now; sample i sits (480 - i) samples before its end.
          const auto at = now - std::chrono::microseconds(latency) -
                          std::chrono::microseconds((480 - i) * 1000000 / 48000);
          std::lock_guard<std::mutex> lock(mu_);
          heard_.push_back(at);
          quiet = false;
        }
      }
      float peak = 0;
      for (size_t i = 0; i < 480; ++i) peak = std::max(peak, std::fabs(buf[2 * i]));
      if (peak < 0.05f) quiet = true;
    }
  }
  std::vector<Clock::time_point> heard() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }

 private:
  std::string monitor_;
  pa_simple* s_ = nullptr;
  std::mutex mu_;
  std::vector<Clock::time_point> heard_;
};

// The first time in `events` within [due - 50 ms, due + 1000 ms): clicks are a second apart.
std::vector<double> delays(const std::vector<Clock::time_point>& due,
                           const std::vector<Clock::time_point>& events) {
  std::vector<double> out;
  for (const auto& d : due) {
    for (const auto& e : events) {
      const double ms = std::chrono::duration<double, std::milli>(e - d).count();
      if (ms >= -50 && ms < 1000) {
        out.push_back(ms);
        break;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velqa;
  const int clicks = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  const char* sinkEnv = std::getenv("TV_SINK");
  const std::string tvSink = sinkEnv ? sinkEnv : "velqa_tv_bench";

  // The clicks go to the default output, which the host captures as the system mix.
  velqa::bench::ClickPlayer clicker(100, velqa::bench::ClickShape::Alternating);
  if (!clicker.open()) return 1;
  OutputListener listener(tvSink + ".monitor");
  if (!listener.open()) return 1;

  host::HostCommands host;
  const auto cast =
      host.submit("audio_cast_start", R"({"sourceId":"system","secure":false})").get();
  if (!cast.ok) {
    std::printf("tv latency: the cast did not start: %s\n", cast.value.c_str());
    return 1;
  }
  std::mutex relayMu;
  std::string relayUrl;
  tv::PushEvents events;
  events.started = [&](const std::string& url) {
    std::lock_guard<std::mutex> lock(relayMu);
    relayUrl = url;
  };
  tv::PushReceiver push(0, events);
  host.submit("tvcast_connect", R"({"name":"bench TV","host":"127.0.0.1","port":)" +
                                    std::to_string(push.port()) + "}")
      .get();

  // The TV's audio session plays into the second output: the stream it opens takes its
  // device from PULSE_SINK, set only now so the clicks and the capture keep the default.
  setenv("PULSE_SINK", tvSink.c_str(), 1);
  runtime::AudioSession tvSession(runtime::HostCommandFn{});
  std::optional<std::future<bool>> connected;
  for (int i = 0; i < 1000 && !connected; ++i) {
    {
      std::lock_guard<std::mutex> lock(relayMu);
      if (!relayUrl.empty()) {
        runtime::RemoteOptions ro;
        ro.audible = true;
        ro.targetMs = tv::PUSH_TARGET_MS;
        ro.outputBufferSec = tv::AUDIBLE_OUTPUT_BUFFER_SEC;
        connected = tvSession.captureRemote(relayUrl, ro);
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!connected) {
    std::printf("tv latency: the push never reached the TV\n");
    return 1;
  }
  for (int i = 0; i < 1000 && connected->wait_for(0ms) != std::future_status::ready; ++i) {
    tvSession.pump();
    std::this_thread::sleep_for(10ms);
  }
  if (connected->wait_for(0ms) != std::future_status::ready || !connected->get()) {
    std::printf("tv latency: the TV's session did not connect to the relay\n");
    return 1;
  }
  // Let the cushion fill before the first click.
  for (int i = 0; i < 100; ++i) {
    tvSession.pump();
    std::this_thread::sleep_for(10ms);
  }

  std::atomic<bool> stop{false};
  std::thread player([&] { clicker.run(clicks, stop); });
  std::thread recorder([&] { listener.run(stop); });
  velqa::bench::LevelRises rises;
  const auto end = Clock::now() + std::chrono::seconds(clicks + 3);
  while (Clock::now() < end) {
    tvSession.pump();
    if (const auto spectra = tvSession.stereo().readChannels()) rises.feed(spectra->l);
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  player.join();
  recorder.join();

  const auto due = clicker.due();
  const auto onset = delays(due, rises.rises());
  const auto audible = delays(due, listener.heard());
  std::printf(
      "tv push latency on loopback (cushion %.0f ms, output buffer %.2f s), %zu clicks:\n"
      "  click -> TV analyser onset: %zu seen, median %.1f ms, p99 %.1f ms\n"
      "  click -> TV audible output: %zu heard, median %.1f ms, p99 %.1f ms\n"
      "  TV concealed %lld ms; sender frames dropped are logged above if any\n",
      tv::PUSH_TARGET_MS, tv::AUDIBLE_OUTPUT_BUFFER_SEC, due.size(), onset.size(),
      percentile(onset, 0.5), percentile(onset, 0.99), audible.size(), percentile(audible, 0.5),
      percentile(audible, 0.99), static_cast<long long>(tvSession.concealedMs()));
  host.submit("tvcast_disconnect", "").get();
  host.submit("audio_stop", "").get();
  return 0;
}

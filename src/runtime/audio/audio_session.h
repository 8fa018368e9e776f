// The audio session: the one owner of audio input in a program. It owns the application-wide
// stereo analyser and connects exactly one source to it at a time — native capture through
// the host (a loopback PCM stream), a LAN PCM stream, or a local file on the hidden file
// player (which keeps playing, untapped, when another source is chosen).
//
// Connects are asynchronous: each takes the session counter when it starts, and a connect
// whose counter is no longer current when it opens is discarded. The owner (the main thread)
// calls pump() once per display frame: it finishes pending connects, moves the rendered audio
// into the analyser, and logs the jitter buffer's reports.
//
// Threads: the main thread owns everything here; each stream has one socket thread that
// posts PCM straight to the render thread's feed port; each source has its audio context's
// render thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/separation.h"
#include "engine/analysis/spectrum.h"
#include "host/commands.h"
#include "platform/audio/file_player.h"
#include "platform/audio/graph.h"
#include "runtime/audio/cast_text.h"
#include "runtime/audio/pcm_assembler.h"
#include "runtime/audio/stem_session.h"
#include "runtime/track_map_file.h"

namespace velqa::runtime {

inline constexpr const char* NATIVE_CAPTURE_FAILED = "[velqa] native capture failed";
inline constexpr const char* REMOTE_CAPTURE_FAILED = "[velqa] remote capture failed";
inline constexpr const char* FILE_LOAD_FAILED = "[velqa] file playback failed";
inline constexpr const char* INPUT_CAPTURE_FAILED = "[velqa] input capture failed";
inline constexpr const char* DEFAULT_INPUT_NAME = "input device";
inline constexpr const char* CAST_CONNECTING = "[velqa·cast] connecting";
inline constexpr const char* CAST_WS_OPEN = "[velqa·cast] ws OPEN";
inline constexpr const char* CAST_FIRST_FRAME = "[velqa·cast] first PCM frame";
inline constexpr const char* CAST_TAG = "[velqa·cast]";
inline constexpr const char* DEFAULT_REMOTE_NAME = "LAN audio";
inline constexpr int CONNECT_TIMEOUT_MS = 8000;
inline constexpr int MAX_STREAM_CHANNELS = 8;
// The jitter cushion of native capture. Same machine, no network: the cushion only smooths
// the capture's 10 ms packets and the scheduling of three threads. The rest of the path to
// the analyser (capture packets, the render quantum, the analyser's window) costs about
// 22 ms on top of it; the latency benchmark takes another cushion as an argument to weigh
// the trade between delay and robustness. 40 ms put the picture about 60 ms behind the
// sound, which viewers notice; 20 ms keeps it near 35 ms. This is the floor: a dry spell
// grows the cushion (up to 60 ms) and a stable stretch shrinks it back (native_cushion.h).
// A busy machine may want a higher floor: the window takes it as an option.
inline constexpr double NATIVE_CUSHION_MS = 20;

inline constexpr const char* CAST_START_FAILED = "[velqa] cast start failed";
inline constexpr const char* STEM_LOAD_FAILED = "[velqa] stem load failed";
inline constexpr const char* OWN_CAST_NAME = "casting to TV";
// Text messages of a stream waiting for the main thread: beyond either bound the newest is
// dropped, and the drops are logged as one counted line per interval.
inline constexpr size_t MAX_QUEUED_CAST_TEXTS = 64;
inline constexpr size_t MAX_QUEUED_CAST_TEXT_BYTES = 1024 * 1024;
inline constexpr std::chrono::seconds CAST_TEXT_DROP_LOG_INTERVAL{10};
inline constexpr const char* CAST_TEXTS_DROPPED =
    "[velqa·cast] text messages dropped (the queue was full): ";

// A URL as it may be logged: the value of every "token=" query part is replaced.
std::string redactUrl(const std::string& url);

// The local client URL of the desktop's own cast: "?token=" and the URL-encoded token are
// added when the token is not empty.
std::string ownCastUrl(int port, const std::string& token);

// `text` percent-encoded for a URL's query (unreserved characters stay as they are).
std::string urlEncode(const std::string& text);

struct NativeSource {
  enum class Kind { System, Device, App };
  std::string id, name;
  bool isDefault = false;
  Kind kind = Kind::System;
};

enum class AudioPermission { Granted, Needed, NotApplicable };

// The result of the host command audio_cast_start.
struct CastInfo {
  int port = 0;
  double sampleRate = 48000;
  int channels = 2;
  std::string ip, token, url;
};

struct TvDevice {
  std::string name, host;
  int port = 0;
};

struct TvCastStatus {
  std::string state = "idle";  // "idle", "connecting" or "connected"
  std::optional<std::string> name, error;
};

struct RemoteOptions {
  double sampleRate = 48000;
  int channels = 2;
  bool audible = true;  // this device is the speaker
  double targetMs = 180;
  std::optional<double> outputBufferSec;
  std::string name = DEFAULT_REMOTE_NAME;
  std::function<void()> onClose;  // the socket closed after a successful connect
  std::function<void()> onAudio;  // the first PCM frame arrived
};

// An audio input device (not a monitor): its id ("cap:" + the server's name) and name.
struct InputDevice {
  std::string id;
  std::string name;
};

struct SessionOptions {
  // Manual: the contexts render only when the caller drives them (tests).
  platform::audio::ClockKind clock = platform::audio::ClockKind::Device;
  // The jitter buffer of a stream adapts its cushion (a LAN stream); native capture never does.
  bool adaptive = true;
  // The cushion of native capture, the floor of its policy (the benchmark compares others).
  double nativeCushionMs = NATIVE_CUSHION_MS;
  // Background separation of every file played (the setting "velqa.sep.auto" is "1"), its
  // cache folder (empty: none) and the processors it may count on (0: the machine's).
  bool separate = false;
  std::string stemCacheDir;
  unsigned separationProcessors = 0;
};

// Runs one host command (name, JSON arguments) on the host's command thread.
using HostCommandFn = std::function<std::future<host::CommandResult>(const std::string& name,
                                                                     const std::string& argsJson)>;

class AudioSession {
 public:
  // `host` may be empty (outside the host): then native capture is not available.
  explicit AudioSession(HostCommandFn host, SessionOptions options = {});
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  analysis::StereoAnalyser& stereo() { return stereo_; }
  int64_t session() const { return session_; }
  const std::string& sourceLabel() const { return label_; }
  const std::string& currentSourceId() const { return currentSrcId_; }
  // Subscribes to label changes; `fn` is called at once with the current label. The result
  // unsubscribes.
  std::function<void()> onSource(std::function<void(const std::string&)> fn);

  // Each resolves once pump() has seen the outcome.
  std::future<bool> captureNative(const std::string& sourceId = "system",
                                  const std::string& name = "System Audio");
  std::future<bool> captureRemote(const std::string& wsUrl, RemoteOptions options = {});
  // Decodes a whole file and plays it on the file player (audible), tapped for analysis.
  // False at once on failure, with the reason in `error`; the current source then keeps
  // playing. When another source is chosen later, the file plays on and only
  // its analysis tap goes; when it ends, the analyser is let go (the groove takes over).
  bool loadFile(const std::string& path, std::string* error = nullptr);
  // The hidden file player (play, pause, seek, ended); null before the first file.
  platform::audio::FilePlayer* filePlayer() { return filePlayer_.get(); }
  // The loaded file's track map (FILE.map.json beside it, when valid) and its playback
  // position while the file feeds the analyser; for FrameLoop::setMapFeed.
  MapFeed mapFeed() const;
  // True inside the native host (the host command bridge is present).
  bool isNativeAudio() const { return static_cast<bool>(host_); }
  // Host wrappers. Each resolves on a short-lived thread of its own, never on the caller's;
  // off-host or on any failure they resolve to a neutral value.
  std::future<std::vector<NativeSource>> listNativeSources();
  std::future<AudioPermission> audioPermission();
  std::future<bool> requestAudioPermission();
  // Starts the host's LAN cast and visualises it as a silent local client (label "casting to
  // TV"); the outcome of that connection does not change the result. None off-host or when
  // the cast does not start.
  std::future<std::optional<CastInfo>> startCast(const std::string& sourceId = "system",
                                                 bool secure = false);
  // TV push: thin wrappers of the host's tvcast_* commands. A failing command logs a warning
  // naming it; off-host they do nothing.
  std::future<void> tvcastBrowseStart();
  std::future<void> tvcastBrowseStop();
  std::future<std::vector<TvDevice>> tvcastDevices();
  std::future<TvCastStatus> tvcastStatus();
  std::future<void> tvcastDisconnect();
  std::future<void> tvcastConnect(const TvDevice& device);
  // A set of stem files of one song: their mix plays on the file player (looping), and the
  // muted stem session follows it with one analyser per stem. The file names decide the stem
  // kinds. False with the reason in `error` when a file cannot be read or the lengths or
  // rates differ; the current source then keeps playing.
  bool loadStems(const std::vector<std::string>& paths, std::string* error = nullptr);
  // The fused stems of this refresh, or none: no stem session, no spectra yet, or paused.
  std::optional<analysis::StemVoicesFrame> readStems(double timeSec);
  // The muted stem session while one runs (after loadStems or a completed separation).
  StemSession* stemSession() { return stemSession_.get(); }
  // Subscribes to separation status changes; `fn` is called at once with the current status.
  // The result unsubscribes.
  std::function<void()> onSeparation(std::function<void(const analysis::SeparationStatus&)> fn);
  const analysis::SeparationStatus& separationStatus() const { return sepStatus_; }
  // Turns background separation of files played from now on on or off.
  void setSeparation(bool on) { options_.separate = on; }
  // Suspends (hidden) or resumes the native/LAN audio graph; the socket stays open.
  void setBackgrounded(bool hidden);

  // The cast clock: the stream sample at the LAN stream's read head now, from its last
  // position report and the wall time since; none before the first report.
  std::optional<double> castPlayoutSample() const;
  // Valid-size, parsed cast text messages (as JSON text) go to `fn`.
  void onCastMessage(std::function<void(const std::string& json)> fn) {
    castMessage_ = std::move(fn);
  }

  // The audio input devices; empty without a sound server.
  std::vector<InputDevice> listInputs();
  // Captures exactly that device (2 channels, no voice processing) for analysis, never played
  // back. Resolves true once it records.
  std::future<bool> captureInput(const std::string& deviceId, const std::string& name = "");
  // Closes the native or LAN path (and tells the host to stop capture).
  void stopNative();

  // Main thread, once per display frame. Returns whether a source feeds the analyser. The
  // rendered audio goes straight into the analyser, or, once pendingAudio() was asked for,
  // waits there for its consumer (the frame loop), which writes it and clears it.
  bool pump();
  std::vector<float>* pendingAudio() {
    pendingConsumer_ = true;
    return &drain_;
  }
  static constexpr size_t MAX_PENDING_FRAMES = 48000 * 4;
  bool connected() const;
  // How long a sample of the connected native or LAN source took from sounding to reaching
  // the analyser: one capture fragment plus the jitter buffer's depth (its measured mean once
  // it reports, its target before). A LAN stream this device plays is heard after it is
  // analysed: minus the playback stream's delay. 0 for a file or no source.
  double inputLatencySec() const;

  // The context of the connected source (tests drive a manual clock through it).
  platform::audio::AudioContext* context();
  // Every context made by a connect, pending or connected (tests render all of them).
  std::vector<platform::audio::AudioContext*> contexts();
  // Samples fed to the connected stream's jitter buffer so far.
  int64_t fedFrames() const;
  // Frames the connected stream has delivered so far (before the render thread takes them).
  int64_t receivedFrames() const;
  // Milliseconds of audio the jitter buffers had to conceal (underruns) since the session
  // began, as far as pump() has collected their reports.
  int64_t concealedMs() const { return concealedMs_; }
  // The text messages of the connected stream that wait for pump(), and those dropped so far.
  struct CastTextQueue {
    size_t texts = 0, bytes = 0;
    uint64_t dropped = 0;
  };
  CastTextQueue castTextQueue() const;

  struct Link;
  struct SeparationJob;

 private:
  void prelude();
  void stopStems();
  void setSeparationStatus(analysis::SeparationStatus status);
  void startSeparation(const std::string& path);
  void pollSeparation();
  void tapFile(const std::string& label);
  void untapFile();
  bool feedAnalyser(platform::audio::SampleRing& tap);
  void setLabel(const std::string& label);
  std::future<bool> startLink(std::shared_ptr<Link> link);
  void finishLink(const std::shared_ptr<Link>& link, bool ok, const std::string& error);

  HostCommandFn host_;
  SessionOptions options_;
  analysis::StereoAnalyser stereo_;
  int64_t session_ = 0;
  std::string label_, currentSrcId_;
  std::vector<std::pair<int, std::function<void(const std::string&)>>> listeners_;
  int nextListener_ = 0;
  std::vector<std::shared_ptr<Link>> pending_;
  std::shared_ptr<Link> active_;
  std::unique_ptr<platform::audio::FilePlayer> filePlayer_;
  // The cast receive state: the wire rate and the last position report (sample, wall time).
  double wireRate_ = 48000;
  int64_t concealedMs_ = 0;
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> lastPos_;
  std::function<void(const std::string&)> castMessage_;
  void castText(const std::string& text);
  std::future<host::CommandResult> hostCommand(const std::string& name, const std::string& args);
  bool fileTapped_ = false;  // the file player feeds the analyser
  std::optional<analysis::TrackMap> fileMap_;
  std::uint64_t fileMapGeneration_ = 0;
  std::vector<float> drain_;
  bool pendingConsumer_ = false;
  std::unique_ptr<StemSession> stemSession_;
  std::shared_ptr<SeparationJob> sepJob_;
  analysis::SeparationStatus sepStatus_;
  std::vector<std::pair<int, std::function<void(const analysis::SeparationStatus&)>>> sepListeners_;
};

}  // namespace velqa::runtime

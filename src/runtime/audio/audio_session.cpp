// The audio session (see audio_session.h).
//
// Sections: helpers, sources on the render thread, links (one connect each), the session.
#include "runtime/audio/audio_session.h"

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>

#include "engine/analysis/stems.h"
#include "platform/audio/capture.h"
#include "platform/net/websocket.h"
#include "runtime/audio/jitter_buffer.h"
#include "runtime/audio/native_cushion.h"
#include "runtime/audio/stem_separation.h"

namespace velqa::runtime {

namespace pa = platform::audio;
namespace net = platform::net;

// ---- helpers ----

namespace {

// A query parameter's name as a server may read it: percent-decoded, '+' as a space, lower
// case, without surrounding blanks.
std::string parameterName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      c = static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string redactUrl(const std::string& url) {
  constexpr const char* REDACTED = "<redacted>";
  std::string out;
  // Credentials before the host ("ws://user:secret@host") are dropped whole.
  size_t at = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string::npos) {
    const size_t authority = scheme + 3;
    const size_t authorityEnd = url.find_first_of("/?#", authority);
    const size_t userEnd =
        url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    out = url.substr(0, authority);
    if (userEnd != std::string::npos && userEnd >= authority) {
      out += REDACTED;
      out += '@';
      at = userEnd + 1;
    } else {
      at = authority;
    }
  }
  // Every parameter after the host, in the path (";name=value"), the query or the fragment,
  // whatever separates them ('&' or ';'), whose name reads "token" in any spelling has its
  // value replaced.
  const size_t params = url.find_first_of("?#;", at);
  if (params == std::string::npos) return out + url.substr(at);
  out += url.substr(at, params - at);
  size_t i = params;
  while (i < url.size()) {
    out += url[i];  // the separator
    const size_t partEnd = std::min(url.find_first_of("&;#?", i + 1), url.size());
    const std::string_view part(url.data() + i + 1, partEnd - i - 1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && parameterName(part.substr(0, eq)) == "token") {
      out.append(part.substr(0, eq + 1));
      out += REDACTED;
    } else {
      out.append(part);
    }
    i = partEnd;
  }
  return out;
}

std::string ownCastUrl(int port, const std::string& token) {
  std::string url = "ws://127.0.0.1:" + std::to_string(port);
  if (token.empty()) return url;
  return url + "?token=" + urlEncode(token);
}

std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

void logLine(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Runs `fn` on a short-lived thread of its own and hands its result over as a future. The
// thread owns everything it uses, so the caller may drop the future.
template <typename T, typename Fn>
std::future<T> onThread(Fn fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<T>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  }).detach();
  return future;
}

template <typename T>
std::future<T> ready(T value) {
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

std::future<void> readyVoid() {
  std::promise<void> p;
  p.set_value();
  return p.get_future();
}

// The jitter buffer in the graph's processor slot, fed through its port. A local capture's
// cushion follows its policy after each quantum.
class JitterSource final : public pa::RenderSource {
 public:
  JitterSource(double sampleRate, double targetMs, bool adaptive)
      : processor(sampleRate, targetMs, adaptive) {}
  // Native or input capture: the configured cushion is the floor of the policy's.
  static std::shared_ptr<JitterSource> local(double sampleRate, double cushionMs) {
    auto s = std::make_shared<JitterSource>(sampleRate, cushionMs, false);
    s->cushion.emplace(sampleRate, cushionMs);
    return s;
  }
  void render(float* left, float* right, int n, int64_t frame) override {
    while (const pa::PcmFeedPort::Chunk* c = port.next()) {
      processor.feed(c->data.data(), c->length, c->channels);
      fed.fetch_add(c->length / static_cast<uint32_t>(c->channels), std::memory_order_relaxed);
    }
    processor.process(left, right, n, frame);
    if (!cushion) return;
    const NativeCushion::Decision d =
        cushion->step({n, processor.concealedRun(), processor.primed(), processor.lastOccupancy(),
                       processor.setpoint() - processor.chunk() / 2});
    processor.setTarget(d.target);
    if (d.shed > 0) processor.shed(d.shed);
  }
  NativePcmProcessor processor;
  std::optional<NativeCushion> cushion;
  pa::PcmFeedPort port;
  std::atomic<int64_t> fed{0};       // frames the render thread gave the jitter buffer
  std::atomic<int64_t> received{0};  // whole frames the socket thread took off the stream
};

}  // namespace

// ---- links ----

// One connect: its context, its source and (for streams) its socket thread. The socket
// thread posts events for the main thread, which acts on them in pump().
struct AudioSession::Link {
  enum class Kind { Native, Remote, Input } kind = Kind::Remote;
  enum class Event { Open, Fail, FirstFrame, Close, Text };
  struct Posted {
    Event event;
    std::string text;
    size_t length = 0;
  };

  int64_t session = 0;
  std::string url, sourceId, deviceId, name;
  // startCast: the host's answer resolves this as soon as it comes, before the local connect.
  std::shared_ptr<std::promise<std::optional<CastInfo>>> castInfo;
  bool castSecure = false;
  RemoteOptions options;
  std::unique_ptr<pa::AudioContext> context;
  std::shared_ptr<JitterSource> jitter;
  net::WsClient client;
  std::promise<bool> promise;
  bool resolved = false, opened = false;
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards `posted` (socket thread → main thread; never the render thread)
  std::vector<Posted> posted;
  int64_t lastStatFrame = -1;
  std::chrono::steady_clock::time_point lastStatWall;
  double bufferSec = -1;  // the jitter buffer's last reported mean depth; -1 before a report

  // Text messages waiting for the main thread, bounded in count and bytes: beyond either
  // bound the newest is dropped and counted, so a flood cannot grow the queue.
  size_t queuedTexts = 0, queuedTextBytes = 0;
  uint64_t droppedTexts = 0;   // guarded by `mutex`
  uint64_t reportedDrops = 0;  // main thread: drops already logged
  std::chrono::steady_clock::time_point lastDropLog{};

  void post(Event e, std::string text = {}, size_t length = 0) {
    std::lock_guard lock(mutex);
    posted.push_back({e, std::move(text), length});
  }
  void postText(std::string text) {
    std::lock_guard lock(mutex);
    if (queuedTexts >= MAX_QUEUED_CAST_TEXTS ||
        queuedTextBytes + text.size() > MAX_QUEUED_CAST_TEXT_BYTES) {
      ++droppedTexts;
      return;
    }
    ++queuedTexts;
    queuedTextBytes += text.size();
    posted.push_back({Event::Text, std::move(text), 0});
  }
  std::vector<Posted> take() {
    std::lock_guard lock(mutex);
    queuedTexts = queuedTextBytes = 0;
    return std::exchange(posted, {});
  }
  // Puts events taken too early back in front of what came since.
  void putBack(std::vector<Posted>::const_iterator from, std::vector<Posted>::const_iterator to) {
    std::lock_guard lock(mutex);
    for (auto it = from; it != to; ++it) {
      if (it->event != Event::Text) continue;
      ++queuedTexts;
      queuedTextBytes += it->text.size();
    }
    posted.insert(posted.begin(), from, to);
  }
  uint64_t textsDropped() {
    std::lock_guard lock(mutex);
    return droppedTexts;
  }
  void resolve(bool ok) {
    if (resolved) return;
    resolved = true;
    promise.set_value(ok);
  }
  // Closing is idempotent: a second teardown of the same link does nothing.
  void teardown() {
    stop.store(true);
    client.interrupt();
    if (context) context->close();
  }
};

namespace {

// The socket thread of one stream: connect, then feed every binary message to the port.
void runSocket(std::shared_ptr<AudioSession::Link> link,
               std::shared_ptr<std::future<host::CommandResult>> hostReply) {
  using Link = AudioSession::Link;
  if (hostReply && link->castInfo) {
    const host::CommandResult r = hostReply->get();
    const auto j = r.ok ? nlohmann::json::parse(r.value, nullptr, false) : nlohmann::json();
    CastInfo info;
    const bool ok = j.is_object() && j.contains("port") && j["port"].is_number_integer();
    if (ok) {
      info.port = j["port"].get<int>();
      info.sampleRate = j.value("sampleRate", 48000.0);
      info.channels = j.value("channels", 2);
      info.ip = j.value("ip", std::string());
      info.token = j.value("token", std::string());
      info.url = j.value("url", std::string());
    }
    if (!ok) {
      logLine(std::string(CAST_START_FAILED) + ": " +
              (r.ok ? "the host answered no cast port" : r.value));
      link->castInfo->set_value(std::nullopt);
      link->post(Link::Event::Fail, "the cast did not start");
      return;
    }
    link->castInfo->set_value(info);
    if (info.channels < 1 || info.channels > MAX_STREAM_CHANNELS ||
        info.sampleRate != link->context->sampleRate()) {
      link->post(Link::Event::Fail, "unsupported stream format");
      return;
    }
    link->options.channels = info.channels;
    link->url = ownCastUrl(info.port, info.token);
  } else if (hostReply) {
    const host::CommandResult r = hostReply->get();
    if (!r.ok) {
      link->post(Link::Event::Fail, r.value);
      return;
    }
    const auto j = nlohmann::json::parse(r.value, nullptr, false);
    if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer()) {
      link->post(Link::Event::Fail, "the host answered no stream port");
      return;
    }
    const int channels = j.value("channels", 2);
    const double rate = j.value("sampleRate", 48000.0);
    if (channels < 1 || channels > MAX_STREAM_CHANNELS || rate != link->context->sampleRate()) {
      link->post(Link::Event::Fail, "unsupported stream format");
      return;
    }
    link->options.channels = channels;
    link->url = "ws://127.0.0.1:" + std::to_string(j["port"].get<int>());
  }
  if (link->stop.load()) return;
  // Native capture comes from this program's own host over loopback, a wire frame every
  // 10 ms, and a late turn of this thread (an ordinary one on a loaded machine waits 20 to
  // 80 ms) drains the small native cushion: it reads at real-time priority where the system
  // allows, like the host's capture thread. A LAN stream's reader keeps the ordinary
  // priority: its peer is not trusted, and its deep cushion rides out late turns.
  if (link->kind == Link::Kind::Native) pa::AudioContext::raisePriority();
  const auto parsed = net::parseWsUrl(link->url);
  std::string error;
  if (!parsed) {
    link->post(Link::Event::Fail, "not a ws:// URL");
    return;
  }
  if (!link->client.connect(*parsed, std::chrono::milliseconds(CONNECT_TIMEOUT_MS), &error)) {
    link->post(Link::Event::Fail, error);
    return;
  }
  link->post(Link::Event::Open);
  PcmAssembler assembler(link->options.channels);
  std::vector<uint8_t> message;
  std::vector<float> pcm;
  bool first = true;
  // Each read ends with a message, the peer's close, or interrupt() from teardown.
  while (!link->stop.load()) {
    const auto kind = link->client.read(message);
    if (kind == net::WsClient::Message::Closed) break;
    // Text messages carry the cast control channel; the main thread parses them. One too
    // long to be parsed is dropped here, unqueued.
    if (kind == net::WsClient::Message::Text) {
      std::string text(message.begin(), message.end());
      if (castTextAccepted(text)) link->postText(std::move(text));
      continue;
    }
    assembler.push(message.data(), message.size(), pcm);
    if (pcm.empty()) continue;
    link->jitter->port.post(pcm.data(), pcm.size(), link->options.channels);
    link->jitter->received.fetch_add(static_cast<int64_t>(pcm.size()) / link->options.channels);
    if (first) {
      first = false;
      link->post(Link::Event::FirstFrame, {}, message.size());
    }
  }
  link->post(Link::Event::Close);
}

// The capture thread of an input device: open it, then feed what it records to the port.
// The capture belongs to this thread; teardown's stop flag ends it within one wait.
void runInput(std::shared_ptr<AudioSession::Link> link) {
  using Link = AudioSession::Link;
  std::string error;
  auto capture = pa::Capture::open(link->sourceId, &error);
  if (capture && !capture->start(&error)) capture.reset();
  if (!capture) {
    link->post(Link::Event::Fail, error);
    return;
  }
  // The same work and the same small cushion as native capture's reader (see runSocket).
  pa::AudioContext::raisePriority();
  link->post(Link::Event::Open);
  std::vector<uint8_t> fifo;
  std::vector<float> pcm;
  bool first = true;
  while (!link->stop.load()) {
    capture->wait(std::chrono::milliseconds(100), -1);
    if (!capture->readAvailable(fifo, &error)) break;
    if (fifo.empty()) continue;
    pcm.resize(fifo.size() / sizeof(float));
    std::memcpy(pcm.data(), fifo.data(), pcm.size() * sizeof(float));
    fifo.clear();
    link->jitter->port.post(pcm.data(), pcm.size(), pa::CAPTURE_CHANNELS);
    link->jitter->received.fetch_add(static_cast<int64_t>(pcm.size()) / pa::CAPTURE_CHANNELS);
    if (first) {
      first = false;
      link->post(Link::Event::FirstFrame, {}, pcm.size() * sizeof(float));
    }
  }
  capture->stop();
  link->post(Link::Event::Close);
}

const char* stateName(pa::ContextState s) {
  switch (s) {
    case pa::ContextState::Suspended:
      return "suspended";
    case pa::ContextState::Running:
      return "running";
    case pa::ContextState::Closed:
      return "closed";
  }
  return "?";
}

}  // namespace

// ---- the session ----

AudioSession::AudioSession(HostCommandFn host, SessionOptions options)
    : host_(std::move(host)), options_(options) {}

// A background separation: the worker thread and the main thread share this, and nothing
// else. The worker ends by itself; a raised stop ends it early.
struct AudioSession::SeparationJob {
  int64_t session = 0;
  std::string path;
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards what follows
  std::optional<std::pair<double, std::string>> progress;
  bool done = false;
  std::optional<analysis::SeparatedStems> result;
  std::string error;
  bool cached = false;
};

AudioSession::~AudioSession() {
  for (auto& l : pending_) l->teardown();
  if (active_) active_->teardown();
  if (sepJob_) sepJob_->stop.store(true);
  stemSession_.reset();
}

std::function<void()> AudioSession::onSource(std::function<void(const std::string&)> fn) {
  const int id = nextListener_++;
  fn(label_);
  listeners_.emplace_back(id, std::move(fn));
  return [this, id] { std::erase_if(listeners_, [id](const auto& p) { return p.first == id; }); };
}

void AudioSession::setLabel(const std::string& label) {
  label_ = label;
  for (auto& [id, fn] : listeners_) fn(label_);
}

void AudioSession::prelude() {
  ++session_;
  stopStems();
  untapFile();
  stopNative();
}

void AudioSession::stopStems() {
  stemSession_.reset();
  if (sepJob_) sepJob_->stop.store(true);
  sepJob_.reset();
  if (sepStatus_.state != "idle") setSeparationStatus({});
}

std::function<void()> AudioSession::onSeparation(
    std::function<void(const analysis::SeparationStatus&)> fn) {
  const int id = nextListener_++;
  fn(sepStatus_);
  sepListeners_.emplace_back(id, std::move(fn));
  return
      [this, id] { std::erase_if(sepListeners_, [id](const auto& p) { return p.first == id; }); };
}

void AudioSession::setSeparationStatus(analysis::SeparationStatus status) {
  sepStatus_ = std::move(status);
  for (auto& [id, fn] : std::vector(sepListeners_)) fn(sepStatus_);
}

void AudioSession::startSeparation(const std::string& path) {
  auto job = std::make_shared<SeparationJob>();
  job->session = session_;
  job->path = path;
  sepJob_ = job;
  logLine(std::string(SEP_STARTING) + " " + path.substr(path.find_last_of('/') + 1));
  setSeparationStatus({"working", 0.0, std::string("starting")});
  SeparateFileOptions o;
  o.cacheDir = options_.stemCacheDir;
  // One processor stays with the frame loop, so the picture keeps its pace meanwhile.
  o.processors = options_.separationProcessors
                     ? options_.separationProcessors
                     : std::max(1u, std::thread::hardware_concurrency() - 1);
  // The worker owns what it uses; its result waits in the job for pump().
  std::thread([job, o]() mutable {
    // Below the frame loop and the audio: the workers it starts inherit this.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    o.stop = &job->stop;
    std::string error;
    bool cached = false;
    auto stems = separateFile(
        job->path,
        [&](double pct, const std::string& phase) {
          if (phase == "cached") cached = true;
          std::lock_guard lock(job->mutex);
          job->progress = std::make_pair(pct, phase);
        },
        o, &error);
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->result = std::move(stems);
    job->error = error;
    job->cached = cached;
  }).detach();
}

void AudioSession::pollSeparation() {
  if (!sepJob_) return;
  auto job = sepJob_;
  std::unique_lock lock(job->mutex);
  auto progress = std::exchange(job->progress, std::nullopt);
  const bool done = job->done;
  lock.unlock();
  // Progress counts only while the session has not moved on (prelude drops the job then).
  if (progress && !done) {
    setSeparationStatus({"working", progress->first, progress->second});
  }
  if (!done) return;
  sepJob_.reset();
  if (job->session != session_) return;  // a late result for a source the user has left
  if (!job->result) {
    logLine(std::string(SEP_FAILED) + " " + job->error);
    setSeparationStatus({"failed", std::nullopt, job->error});
    return;
  }
  analysis::SeparatedStems& stems = *job->result;
  std::string ids;
  for (const auto& id : stems.ids) ids += (ids.empty() ? "" : "/") + id;
  logLine(std::string(SEP_COMPLETE) + " " + ids + " " + std::to_string(stems.frames()) +
          " samples");
  if (!filePlayer_ || !fileTapped_) return;
  std::vector<StemTrack> tracks;
  for (size_t s = 0; s < stems.ids.size(); ++s) {
    tracks.push_back(
        {stems.ids[s], std::move(stems.channels[s][0]), std::move(stems.channels[s][1])});
  }
  stemSession_ = std::make_unique<StemSession>(std::move(tracks), stems.sampleRate, *filePlayer_,
                                               options_.clock, false);
  setSeparationStatus({"live", 100.0,
                       job->cached
                           ? std::string("cached")
                           : std::string("done · ") + analysis::SpectralSeparator().name()});
}

std::optional<analysis::StemVoicesFrame> AudioSession::readStems(double timeSec) {
  if (!stemSession_) return std::nullopt;
  return stemSession_->read(timeSec);
}

void AudioSession::stopNative() {
  if (!active_) return;
  const bool native = active_->kind == Link::Kind::Native;
  active_->teardown();
  active_->resolve(false);
  active_.reset();
  stereo_.detach();
  drain_.clear();
  currentSrcId_.clear();
  setLabel("");
  if (native && host_) host_("audio_stop", "");
}

std::future<bool> AudioSession::startLink(std::shared_ptr<Link> link) {
  auto future = link->promise.get_future();
  link->session = session_;
  // A graph nobody hears runs on the timer: it keeps time through stalls (see graph.h).
  const bool silent = link->kind != Link::Kind::Remote || !link->options.audible;
  const pa::ClockKind clock =
      options_.clock == pa::ClockKind::Device && silent ? pa::ClockKind::Timer : options_.clock;
  link->context = std::make_unique<pa::AudioContext>(link->options.sampleRate, clock);
  link->context->setSource(link->jitter);
  link->context->setGain(link->kind == Link::Kind::Remote && link->options.audible ? 1.0f : 0.0f);
  std::string error;
  if (!link->context->resume(&error)) {
    finishLink(link, false, error);
    return future;
  }
  if (link->kind == Link::Kind::Remote) {
    logLine(std::string(CAST_CONNECTING) + " " + redactUrl(link->url) +
            " state=" + stateName(link->context->state()) + " outputBuffer=" +
            (link->options.outputBufferSec
                 ? std::to_string(static_cast<int>(*link->options.outputBufferSec * 1000)) + "ms"
                 : std::string("default")));
  }
  std::shared_ptr<std::future<host::CommandResult>> reply;
  if (link->kind == Link::Kind::Native) {
    reply = std::make_shared<std::future<host::CommandResult>>(
        host_("audio_start", nlohmann::json{{"sourceId", link->sourceId}}.dump()));
  } else if (link->castInfo) {
    reply = std::make_shared<std::future<host::CommandResult>>(
        host_("audio_cast_start",
              nlohmann::json{{"sourceId", link->sourceId}, {"secure", link->castSecure}}.dump()));
  }
  pending_.push_back(link);
  // The thread owns a reference to its link; a stale link is torn down, and its thread ends
  // at its next read (or when its connect gives up) without waiting on the main thread.
  if (link->kind == Link::Kind::Input) {
    std::thread(runInput, link).detach();
  } else {
    std::thread(runSocket, link, reply).detach();
  }
  return future;
}

std::future<bool> AudioSession::captureNative(const std::string& sourceId,
                                              const std::string& name) {
  prelude();
  auto link = std::make_shared<Link>();
  link->kind = Link::Kind::Native;
  link->sourceId = sourceId;
  link->name = name;
  link->options.sampleRate = pa::CAPTURE_RATE;
  link->options.audible = false;
  if (!host_) {
    link->session = session_;
    auto f = link->promise.get_future();
    link->resolve(false);
    return f;
  }
  // Same machine, no network jitter: a small cushion only smooths the bursts, and grows only
  // when the machine shows it must (native_cushion.h).
  link->jitter = JitterSource::local(link->options.sampleRate, options_.nativeCushionMs);
  return startLink(link);
}

std::future<bool> AudioSession::captureRemote(const std::string& wsUrl, RemoteOptions options) {
  prelude();
  auto link = std::make_shared<Link>();
  link->kind = Link::Kind::Remote;
  link->url = wsUrl;
  link->name = options.name.empty() ? DEFAULT_REMOTE_NAME : options.name;
  link->options = std::move(options);
  if (link->options.channels < 1 || link->options.channels > MAX_STREAM_CHANNELS ||
      !(link->options.sampleRate >= 8000 && link->options.sampleRate <= 192000)) {
    link->session = session_;
    auto f = link->promise.get_future();
    logLine(std::string(REMOTE_CAPTURE_FAILED) + ": unsupported stream format");
    link->resolve(false);
    return f;
  }
  link->jitter = std::make_shared<JitterSource>(link->options.sampleRate, link->options.targetMs,
                                                options_.adaptive);
  return startLink(link);
}

std::vector<InputDevice> AudioSession::listInputs() {
  std::vector<InputDevice> out;
  for (const auto& e : pa::listSources()) {
    if (e.id.rfind("cap:", 0) == 0) out.push_back({e.id, e.name});
  }
  return out;
}

std::future<bool> AudioSession::captureInput(const std::string& deviceId, const std::string& name) {
  prelude();
  auto link = std::make_shared<Link>();
  link->kind = Link::Kind::Input;
  link->deviceId = deviceId;
  // The capture layer names devices "cap:" + the server's name; a bare name means the same.
  link->sourceId = deviceId.rfind("cap:", 0) == 0 ? deviceId : "cap:" + deviceId;
  link->name = name.empty() ? DEFAULT_INPUT_NAME : name;
  link->options.sampleRate = pa::CAPTURE_RATE;
  link->options.channels = pa::CAPTURE_CHANNELS;
  link->options.audible = false;  // a live input is never played back: it would echo
  link->jitter = JitterSource::local(link->options.sampleRate, options_.nativeCushionMs);
  return startLink(link);
}

void AudioSession::finishLink(const std::shared_ptr<Link>& link, bool ok,
                              const std::string& error) {
  std::erase(pending_, link);
  if (!ok) {
    link->teardown();
    const char* text = link->kind == Link::Kind::Native  ? NATIVE_CAPTURE_FAILED
                       : link->kind == Link::Kind::Input ? INPUT_CAPTURE_FAILED
                                                         : REMOTE_CAPTURE_FAILED;
    logLine(std::string(text) + ": " + error);
    link->resolve(false);
    return;
  }
  link->opened = true;
  active_ = link;
  stereo_.attachSamples(link->context->sampleRate());
  link->context->tap().clear();
  drain_.clear();
  if (link->kind == Link::Kind::Native) {
    currentSrcId_ = link->sourceId;
  } else if (link->kind == Link::Kind::Input) {
    currentSrcId_ = link->deviceId;
  } else {
    currentSrcId_.clear();
    // A new stream clock: no position yet, the default wire rate.
    lastPos_.reset();
    wireRate_ = 48000;
    logLine(std::string(CAST_WS_OPEN) + " " + redactUrl(link->url));
  }
  setLabel(link->name);
  link->resolve(true);
}

bool AudioSession::loadFile(const std::string& path, std::string* error) {
  if (!filePlayer_) {
    // The one hidden player, made on first use and kept for later files.
    filePlayer_ = std::make_unique<pa::FilePlayer>(
        options_.clock == pa::ClockKind::Manual ? pa::ClockKind::Manual : pa::ClockKind::Device);
  }
  // The file is decoded before anything is stopped: a file that cannot be read leaves the
  // current source playing.
  std::string reason;
  if (!filePlayer_->load(path, &reason)) {
    logLine(std::string(FILE_LOAD_FAILED) + ": " + reason);
    if (error) *error = reason;
    return false;
  }
  prelude();
  fileMap_ = loadTrackMapBeside(path, filePlayer_->duration(), logLine);
  tapFile(path.substr(path.find_last_of('/') + 1));
  if (options_.separate) startSeparation(path);
  return true;
}

void AudioSession::tapFile(const std::string& label) {
  ++fileMapGeneration_;
  filePlayer_->play();
  fileTapped_ = true;
  stereo_.attachSamples(filePlayer_->context()->sampleRate());
  filePlayer_->context()->tap().clear();
  drain_.clear();
  currentSrcId_.clear();
  setLabel(label);
}

MapFeed AudioSession::mapFeed() const {
  MapFeed feed;
  feed.generation = fileMapGeneration_;
  if (!fileTapped_ || !filePlayer_) return feed;
  feed.map = fileMap_ ? &*fileMap_ : nullptr;
  feed.durationSec = filePlayer_->duration();
  feed.positionSec = filePlayer_->currentTime();
  feed.playing = filePlayer_->playing() && !filePlayer_->ended();
  return feed;
}

void AudioSession::untapFile() {
  if (!fileTapped_) return;
  // The file plays on; only its analysis goes.
  fileTapped_ = false;
  fileMap_.reset();
  ++fileMapGeneration_;
  stereo_.detach();
  drain_.clear();
  currentSrcId_.clear();
  setLabel("");
}

bool AudioSession::pump() {
  pollSeparation();
  if (stemSession_) {
    stemSession_->pump(
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  // Pending connects: a connect that opens under a newer session is discarded.
  for (auto link : std::vector(pending_)) {
    auto events = link->take();
    for (size_t i = 0; i < events.size() && !link->resolved; ++i) {
      const auto& p = events[i];
      if (p.event == Link::Event::Open) {
        if (link->session != session_) {
          finishLink(link, false, "a newer source replaced this one");
        } else {
          finishLink(link, true, {});
          // What came after the open is the connected source's business below.
          link->putBack(events.begin() + static_cast<std::ptrdiff_t>(i) + 1, events.end());
        }
      } else if (p.event == Link::Event::Fail || p.event == Link::Event::Close) {
        finishLink(link, false, p.text.empty() ? "the connection closed" : p.text);
      }
    }
  }
  if (filePlayer_ && filePlayer_->context()) {
    auto& tap = filePlayer_->context()->tap();
    if (!fileTapped_) {
      tap.clear();  // an untapped file plays on; nobody reads what it rendered
    } else if (filePlayer_->ended()) {
      untapFile();
      return false;
    } else {
      return feedAnalyser(tap);
    }
  }
  if (!active_) return false;
  Link& a = *active_;
  if (const uint64_t dropped = a.textsDropped(); dropped > a.reportedDrops) {
    const auto now = std::chrono::steady_clock::now();
    if (a.reportedDrops == 0 || now - a.lastDropLog >= CAST_TEXT_DROP_LOG_INTERVAL) {
      logLine(std::string(CAST_TEXTS_DROPPED) + std::to_string(dropped - a.reportedDrops));
      a.reportedDrops = dropped;
      a.lastDropLog = now;
    }
  }
  for (auto& p : a.take()) {
    if (p.event == Link::Event::Text) {
      if (a.kind == Link::Kind::Remote) castText(p.text);
    } else if (p.event == Link::Event::FirstFrame) {
      if (a.kind == Link::Kind::Remote)
        logLine(std::string(CAST_FIRST_FRAME) + " " + std::to_string(p.length) +
                " bytes state=" + stateName(a.context->state()));
      if (a.options.onAudio) a.options.onAudio();
    } else if (p.event == Link::Event::Close) {
      auto onClose = a.options.onClose;
      stopNative();
      if (onClose) onClose();
      return false;
    }
  }
  if (a.jitter) {
    JitterReport r;
    while (a.jitter->processor.popReport(&r)) {
      if (r.kind == JitterReport::Kind::Stat) concealedMs_ += r.underMs;
      if (r.kind == JitterReport::Kind::Stat && r.primed) a.bufferSec = r.latencyMs / 1000.0;
      if (a.kind != Link::Kind::Remote) continue;
      if (r.kind == JitterReport::Kind::Pos) {
        lastPos_ = std::make_pair(r.at, std::chrono::steady_clock::now());
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      double speed = 0;
      if (a.lastStatFrame >= 0) {
        const double wall = std::chrono::duration<double>(now - a.lastStatWall).count();
        if (wall > 0) speed = (r.audioFrame - a.lastStatFrame) / a.context->sampleRate() / wall;
      }
      a.lastStatFrame = r.audioFrame;
      a.lastStatWall = now;
      char line[320];
      std::snprintf(line, sizeof line,
                    "%s buffer %d ms target %d ms %sratio %+lld ppm arrival %+lld ppm resyncs %lld "
                    "grows %lld underrun %d ms fed %lld samples %lld msgs clock %.4f",
                    CAST_TAG, r.latencyMs, r.targetMs, r.primed ? "" : "(priming) ",
                    static_cast<long long>(r.ratioPpm), static_cast<long long>(r.arrivalPpm),
                    static_cast<long long>(r.resyncs), static_cast<long long>(r.grows), r.underMs,
                    static_cast<long long>(r.fedFrames), static_cast<long long>(r.feedMsgs), speed);
      logLine(line);
    }
  }
  return feedAnalyser(a.context->tap());
}

double AudioSession::inputLatencySec() const {
  if (!active_ || !active_->jitter) return 0;
  if (active_->kind == Link::Kind::Remote && active_->options.audible) {
    // Played here: the jitter buffer holds back the sound and the analysis alike, and the
    // analysed audio is heard only once the playback stream has played it.
    return active_->context ? -active_->context->playbackDelaySec() : 0;
  }
  const double target = active_->kind == Link::Kind::Remote ? active_->options.targetMs / 1000
                                                            : options_.nativeCushionMs / 1000;
  const double buffer = active_->bufferSec >= 0 ? active_->bufferSec : target;
  return buffer + static_cast<double>(pa::CAPTURE_FRAGMENT_FRAMES) / pa::CAPTURE_RATE;
}

bool AudioSession::feedAnalyser(pa::SampleRing& tap) {
  // At most a few seconds wait here; a consumer that never comes must not grow it forever.
  if (drain_.size() > MAX_PENDING_FRAMES * 2) drain_.clear();
  tap.read(drain_);
  if (!pendingConsumer_ && !drain_.empty()) {
    stereo_.writeInterleaved(drain_);
    drain_.clear();
  }
  return true;
}

void AudioSession::castText(const std::string& text) {
  const auto json = parseCastText(text);
  if (json && castMessage_) castMessage_(*json);
}

AudioSession::CastTextQueue AudioSession::castTextQueue() const {
  if (!active_) return {};
  std::lock_guard lock(active_->mutex);
  return {active_->queuedTexts, active_->queuedTextBytes, active_->droppedTexts};
}

std::optional<double> AudioSession::castPlayoutSample() const {
  if (!lastPos_) return std::nullopt;
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - lastPos_->second).count();
  return lastPos_->first + since * wireRate_;
}

std::future<std::optional<CastInfo>> AudioSession::startCast(const std::string& sourceId,
                                                             bool secure) {
  prelude();
  if (!host_) return ready<std::optional<CastInfo>>(std::nullopt);
  auto link = std::make_shared<Link>();
  link->kind = Link::Kind::Remote;
  link->sourceId = sourceId;
  link->castSecure = secure;
  link->castInfo = std::make_shared<std::promise<std::optional<CastInfo>>>();
  auto result = link->castInfo->get_future();
  link->name = OWN_CAST_NAME;
  link->options.name = OWN_CAST_NAME;
  link->options.audible = false;
  link->url = "ws://127.0.0.1";  // the port comes with the host's answer
  link->jitter = std::make_shared<JitterSource>(link->options.sampleRate, link->options.targetMs,
                                                options_.adaptive);
  startLink(link);  // its own outcome does not change the result
  return result;
}

std::future<std::vector<NativeSource>> AudioSession::listNativeSources() {
  if (!host_) return ready(std::vector<NativeSource>{});
  return onThread<std::vector<NativeSource>>([f = host_("audio_list_sources", "")]() mutable {
    std::vector<NativeSource> out;
    const host::CommandResult r = f.get();
    const auto j = r.ok ? nlohmann::json::parse(r.value, nullptr, false) : nlohmann::json();
    if (!j.is_array()) return out;
    for (const auto& e : j) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
      NativeSource n;
      n.id = e["id"].get<std::string>();
      n.name = e.value("name", n.id);
      n.isDefault = e.value("is_default", false);
      n.kind = n.id.rfind("cap:", 0) == 0   ? NativeSource::Kind::Device
               : n.id.rfind("pid:", 0) == 0 ? NativeSource::Kind::App
                                            : NativeSource::Kind::System;
      out.push_back(std::move(n));
    }
    return out;
  });
}

std::future<AudioPermission> AudioSession::audioPermission() {
  if (!host_) return ready(AudioPermission::NotApplicable);
  return onThread<AudioPermission>([f = host_("audio_permission", "")]() mutable {
    const host::CommandResult r = f.get();
    const auto j = r.ok ? nlohmann::json::parse(r.value, nullptr, false) : nlohmann::json();
    if (j == "granted") return AudioPermission::Granted;
    if (j == "needed") return AudioPermission::Needed;
    return AudioPermission::NotApplicable;
  });
}

std::future<bool> AudioSession::requestAudioPermission() {
  if (!host_) return ready(true);
  return onThread<bool>([f = host_("audio_request_permission", "")]() mutable {
    const host::CommandResult r = f.get();
    const auto j = r.ok ? nlohmann::json::parse(r.value, nullptr, false) : nlohmann::json();
    return j.is_boolean() && j.get<bool>();
  });
}

namespace {

// One TV-push command on its own thread: its JSON answer, or none with a warning naming it.
std::future<std::optional<std::string>> tvcastCommand(const HostCommandFn& host,
                                                      const std::string& name,
                                                      const std::string& args) {
  if (!host) return ready<std::optional<std::string>>(std::nullopt);
  return onThread<std::optional<std::string>>(
      [f = host(name, args), name]() mutable -> std::optional<std::string> {
        const host::CommandResult r = f.get();
        if (r.ok) return r.value;
        logLine("[velqa] " + name + " failed: " + r.value);
        return std::nullopt;
      });
}

std::future<void> tvcastVoid(const HostCommandFn& host, const std::string& name,
                             const std::string& args = "") {
  if (!host) return readyVoid();
  auto f = tvcastCommand(host, name, args);
  return onThread<void>([f = std::move(f)]() mutable { f.get(); });
}

}  // namespace

std::future<void> AudioSession::tvcastBrowseStart() {
  return tvcastVoid(host_, "tvcast_browse_start");
}
std::future<void> AudioSession::tvcastBrowseStop() {
  return tvcastVoid(host_, "tvcast_browse_stop");
}
std::future<void> AudioSession::tvcastDisconnect() {
  return tvcastVoid(host_, "tvcast_disconnect");
}

std::future<void> AudioSession::tvcastConnect(const TvDevice& device) {
  return tvcastVoid(
      host_, "tvcast_connect",
      nlohmann::json{{"name", device.name}, {"host", device.host}, {"port", device.port}}.dump());
}

std::future<std::vector<TvDevice>> AudioSession::tvcastDevices() {
  if (!host_) return ready(std::vector<TvDevice>{});
  return onThread<std::vector<TvDevice>>(
      [f = tvcastCommand(host_, "tvcast_devices", "")]() mutable {
        std::vector<TvDevice> out;
        const auto text = f.get();
        const auto j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
        if (!j.is_array()) return out;
        for (const auto& e : j) {
          if (!e.is_object()) continue;
          TvDevice d;
          d.name = e.value("name", std::string());
          d.host = e.value("host", std::string());
          d.port = e.value("port", 0);
          out.push_back(std::move(d));
        }
        return out;
      });
}

std::future<TvCastStatus> AudioSession::tvcastStatus() {
  if (!host_) return ready(TvCastStatus{});
  return onThread<TvCastStatus>([f = tvcastCommand(host_, "tvcast_status", "")]() mutable {
    TvCastStatus st;
    const auto text = f.get();
    const auto j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!j.is_object()) return st;
    st.state = j.value("state", std::string("idle"));
    if (j.contains("name") && j["name"].is_string()) st.name = j["name"].get<std::string>();
    if (j.contains("error") && j["error"].is_string()) st.error = j["error"].get<std::string>();
    return st;
  });
}

bool AudioSession::loadStems(const std::vector<std::string>& paths, std::string* error) {
  const auto refuse = [&](const std::string& why) {
    logLine(std::string(STEM_LOAD_FAILED) + ": " + why);
    if (error) *error = why;
    return false;
  };
  // Everything is decoded and checked before anything is stopped: a set that cannot be
  // played leaves the current source playing.
  std::string why;
  std::optional<StemSet> set = decodeStemSet(paths, &why);
  if (!set) return refuse(why);
  // The mix the user hears: the stems' sum, sample-locked to them.
  pa::DecodedAudio mix;
  mix.channels = 2;
  mix.sampleRate = static_cast<int>(set->sampleRate);
  mix.frames = static_cast<int64_t>(set->mixL.size());
  mix.interleaved.resize(set->mixL.size() * 2);
  for (size_t i = 0; i < set->mixL.size(); ++i) {
    mix.interleaved[2 * i] = set->mixL[i];
    mix.interleaved[2 * i + 1] = set->mixR[i];
  }
  if (!filePlayer_) {
    filePlayer_ = std::make_unique<pa::FilePlayer>(
        options_.clock == pa::ClockKind::Manual ? pa::ClockKind::Manual : pa::ClockKind::Device);
  }
  const std::string label = "stems ×" + std::to_string(paths.size());
  if (!filePlayer_->load(std::move(mix), label, true, &why)) return refuse(why);
  prelude();
  fileMap_.reset();
  tapFile(label);
  stemSession_ = std::make_unique<StemSession>(std::move(set->tracks), set->sampleRate,
                                               *filePlayer_, options_.clock, true);
  return true;
}

void AudioSession::setBackgrounded(bool hidden) {
  if (!active_ || !active_->context) return;
  if (hidden) {
    active_->context->suspend();
  } else {
    active_->context->resume();
  }
}

bool AudioSession::connected() const {
  return active_ != nullptr || fileTapped_;
}

pa::AudioContext* AudioSession::context() {
  if (fileTapped_) return filePlayer_->context();
  return active_ ? active_->context.get() : nullptr;
}

std::vector<pa::AudioContext*> AudioSession::contexts() {
  std::vector<pa::AudioContext*> out;
  for (auto& l : pending_)
    if (l->context) out.push_back(l->context.get());
  if (active_ && active_->context) out.push_back(active_->context.get());
  if (filePlayer_ && filePlayer_->context()) out.push_back(filePlayer_->context());
  return out;
}

int64_t AudioSession::fedFrames() const {
  return active_ && active_->jitter ? active_->jitter->fed.load() : 0;
}

int64_t AudioSession::receivedFrames() const {
  return active_ && active_->jitter ? active_->jitter->received.load() : 0;
}

}  // namespace velqa::runtime

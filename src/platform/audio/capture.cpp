// Capture through the sound server's client API (a PulseAudio server, or PipeWire's
// replacement for it).
//
// Sections: names and ids; process tree; the main-loop helper; listing; the capture (streams,
// mixing of per-application streams, waiting).
#include "platform/audio/capture.h"

#include <dirent.h>
#include <locale.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace velqa::platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Passed as `fragsize` in addStream(); the server's buffer attributes count bytes, not frames.
constexpr uint32_t FRAGMENT_BYTES = CAPTURE_FRAGMENT_FRAMES * CAPTURE_FRAME_BYTES;
// How far the streams of one application may drift apart before the late ones are taken as
// silent: 40 ms.
constexpr size_t MIX_LAG_FRAMES = 1920;
// Applies once to connecting the context and again, separately, to waiting until the streams are
// ready.
constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);
// Turned into a deadline that several queries may share: the calls then have 5 s together, not 5 s
// each.
constexpr auto LIST_LIMIT = std::chrono::seconds(5);

// ---- names and ids ---------------------------------------------------------------------

bool parsePid(const std::string& digits, uint32_t* out) {
  std::string s = digits;
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  // Ten digits cannot overflow the 64-bit sum, so the range is checked once at the end: 4294967295
  // passes, 4294967296 does not. On failure `*out` is left untouched.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Decodes one UTF-8 code point; returns its length in bytes (0 when malformed).
size_t decodeUtf8(const std::string& s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  // The top bits of the first byte give the length. For C3 A9, 0xC3 >> 5 is 6, so two bytes: the
  // lead gives 3, and (3 << 6) | 0x29 is 0xE9.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || s.size() < len) return 0;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  *cp = v;
  return len;
}

// The reverse of decodeUtf8(): 0xC9 is below 0x800, so it becomes 0xC0 | 3 and 0x80 | 9, the bytes
// C3 89.
std::string encodeUtf8(char32_t v) {
  std::string out;
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
  return out;
}

// The upper case of one character; some have several characters as their upper case.
std::string upperCase(char32_t cp) {
  if (cp < 0x80) return std::string(1, static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
  // towupper maps one character to one character, so the sharp s, whose upper case is two letters,
  // needs its own case.
  if (cp == 0xDF) return "SS";
  // A locale of its own keeps the result independent of the one the process runs in. It is created
  // once and kept; if it cannot be had, characters beyond ASCII stay as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const char32_t up = utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)) : cp;
  return encodeUtf8(up);
}

std::string pidName(uint32_t pid) {
  return "PID " + std::to_string(pid);
}

std::string readExecutable(uint32_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not terminate the text, so the length comes from its result. A process that has
  // gone or may not be inspected gives "", and appNameFromPath() then falls back to the PID name.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable reads as "/path (deleted)"; the name is still the program's.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

bool processExists(uint32_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// ---- the main-loop helper ----------------------------------------------------------------

// A private main loop with a connected context, run only when its owner asks.
struct Loop {
  // Created in the constructor; connect() reports an error when that failed. The context uses this
  // loop's API, so it has to be released before the loop is freed.
  pa_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  // An extra descriptor polled together with the server's own; Capture::wait() sets it for the
  // length of one call, and -1 means none.
  int watchFd = -1;
  bool watchReady = false;
  // A member so that its memory is reused from one poll to the next.
  std::vector<pollfd> pollBuf;

  Loop() {
    ml = pa_mainloop_new();
    if (ml) pa_mainloop_set_poll_func(ml, &Loop::pollFunc, this);
  }
  ~Loop() {
    // The callbacks are removed before disconnecting, because the disconnect itself changes the
    // context's state and would call into an owner that is being destroyed.
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (ml) pa_mainloop_free(ml);
  }
  // The poll function was registered with this object's address, so a Loop has to stay where it
  // was built.
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  static int pollFunc(pollfd* fds, unsigned long nfds, int timeoutMs, void* self) {
    auto* loop = static_cast<Loop*>(self);
    if (loop->watchFd < 0) return poll(fds, nfds, timeoutMs);
    // The library's descriptors are copied so that the watched one can be added behind them, at
    // index `nfds`. The results are copied back and the watched one is taken off the count: with
    // two server descriptors and the watched one ready, poll returns 3 and the library is told 2.
    loop->pollBuf.assign(fds, fds + nfds);
    loop->pollBuf.push_back(pollfd{loop->watchFd, POLLIN, 0});
    int r = poll(loop->pollBuf.data(), nfds + 1, timeoutMs);
    for (unsigned long i = 0; i < nfds; ++i) fds[i].revents = loop->pollBuf[i].revents;
    if (r > 0 && loop->pollBuf[nfds].revents != 0) {
      loop->watchReady = true;
      --r;
    }
    return r;
  }

  // One pass of the loop, waiting at most `timeout` for something to happen.
  void iterate(std::chrono::microseconds timeout) {
    // A negative time-out would mean waiting without limit, hence the floor of 0. Errors just end
    // the pass; the callers test their own condition and deadline again.
    if (pa_mainloop_prepare(ml, static_cast<int>(std::max<int64_t>(0, timeout.count()))) < 0)
      return;
    if (pa_mainloop_poll(ml) < 0) return;
    pa_mainloop_dispatch(ml);
  }

  template <class Pred>
  bool runUntil(Pred done, Clock::time_point deadline) {
    // The condition is tested before the clock, so something already true succeeds even when the
    // deadline has passed.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      iterate(std::min<std::chrono::microseconds>(left, std::chrono::milliseconds(100)));
    }
    return true;
  }

  bool contextFailed() const {
    const pa_context_state_t s = pa_context_get_state(ctx);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }

  std::string errorText() const { return pa_strerror(pa_context_errno(ctx)); }

  // Connects to the server (never starts one). False with an error text on failure.
  bool connect(const char* clientName, std::string* error) {
    if (!ml) {
      *error = "cannot create the sound server main loop";
      return false;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "VELQA Art");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "art.velqa.desktop");
    ctx = pa_context_new_with_proplist(pa_mainloop_get_api(ml), clientName, props);
    pa_proplist_free(props);
    if (!ctx) {
      *error = "cannot create a sound server context";
      return false;
    }
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      *error = "cannot connect to the sound server: " + errorText();
      return false;
    }
    // pa_context_connect() only begins the connection; its progress arrives while the loop runs.
    // `settled` tells a refusal, which has an error text, from a time-out, which has none.
    const bool settled =
        runUntil([&] { return pa_context_get_state(ctx) == PA_CONTEXT_READY || contextFailed(); },
                 Clock::now() + CONNECT_LIMIT);
    if (!settled || pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      *error = "cannot connect to the sound server: " +
               (settled ? errorText() : std::string("timed out"));
      return false;
    }
    return true;
  }

  // Runs an operation to its end (or the deadline). False when it could not finish.
  bool finish(pa_operation* op, Clock::time_point deadline) {
    // A null operation means the request could not even be sent.
    if (!op) return false;
    const bool done = runUntil(
        [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || contextFailed(); },
        deadline);
    const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // An operation that outlasts its deadline is cancelled, because its callback writes through a
    // pointer to the caller's local variable and must not run after the caller has returned.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }
};

uint32_t propPid(pa_proplist* props) {
  const char* v = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  uint32_t pid = 0;
  // 0 stands for an unknown process; listSources() and attachProcessStreams() skip such streams.
  return v && parsePid(v, &pid) ? pid : 0;
}

struct ServerDefaults {
  std::string defaultSink;
  std::string monitorSource;
};

// The monitor source of the default output; empty when there is none.
std::string defaultMonitor(Loop& loop, Clock::time_point deadline) {
  ServerDefaults d;
  // Two queries are needed: the server info names the default output, and that output's own info
  // names its monitor source. Neither result is checked, as a failed query leaves its text empty.
  loop.finish(pa_context_get_server_info(
                  loop.ctx,
                  [](pa_context*, const pa_server_info* i, void* u) {
                    if (i && i->default_sink_name)
                      static_cast<ServerDefaults*>(u)->defaultSink = i->default_sink_name;
                  },
                  &d),
              deadline);
  if (d.defaultSink.empty()) return "";
  loop.finish(pa_context_get_sink_info_by_name(
                  loop.ctx, d.defaultSink.c_str(),
                  [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                    // The callback runs once for the entry with `eol` 0 and again with a nonzero
                    // `eol` and no entry, which marks the end or an error.
                    if (eol == 0 && i && i->monitor_source_name)
                      static_cast<ServerDefaults*>(u)->monitorSource = i->monitor_source_name;
                  },
                  &d),
              deadline);
  return d.monitorSource;
}

struct DeviceInfo {
  std::string name;
  std::string description;
};

std::vector<DeviceInfo> inputDevices(Loop& loop, Clock::time_point deadline) {
  std::vector<DeviceInfo> out;
  loop.finish(pa_context_get_source_info_list(
                  loop.ctx,
                  [](pa_context*, const pa_source_info* i, int eol, void* u) {
                    if (eol != 0 || !i || !i->name) return;
                    if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a monitor, not an input
                    const std::string desc = i->description ? i->description : "";
                    static_cast<std::vector<DeviceInfo>*>(u)->push_back(
                        {i->name, desc.empty() ? i->name : desc});
                  },
                  &out),
              deadline);
  return out;
}

struct PlaybackStream {
  uint32_t index = 0;
  uint32_t sink = 0;
  uint32_t pid = 0;
};

std::vector<PlaybackStream> playbackStreams(Loop& loop, Clock::time_point deadline) {
  std::vector<PlaybackStream> out;
  loop.finish(pa_context_get_sink_input_info_list(
                  loop.ctx,
                  [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                    if (eol != 0 || !i) return;
                    static_cast<std::vector<PlaybackStream>*>(u)->push_back(
                        {i->index, i->sink, propPid(i->proplist)});
                  },
                  &out),
              deadline);
  // Ordering by index makes the order of applications in listSources() independent of the order in
  // which the server replies.
  std::sort(out.begin(), out.end(),
            [](const PlaybackStream& a, const PlaybackStream& b) { return a.index < b.index; });
  return out;
}

pa_sample_spec captureSpec() {
  pa_sample_spec wanted;
  // appendCaptureBlock() copies these bytes straight into floats, so another format here would
  // need a conversion there.
  wanted.format = PA_SAMPLE_FLOAT32LE;
  wanted.rate = CAPTURE_RATE;
  wanted.channels = CAPTURE_CHANNELS;
  return wanted;
}

}  // namespace

// ---- names and ids (public) ----------------------------------------------------------------

SourceSpec parseSourceId(const std::string& id) {
  // An id of neither form, or one such as "pid:12x" whose number does not parse, returns the spec
  // with its default values.
  SourceSpec wanted;
  if (id.rfind("cap:", 0) == 0) {
    wanted.kind = SourceKind::Device;
    wanted.device = id.substr(4);
  } else if (id.rfind("pid:", 0) == 0 && parsePid(id.substr(4), &wanted.pid)) {
    wanted.kind = SourceKind::Process;
  }
  return wanted;
}

std::string appNameFromPath(const std::string& path, uint32_t pid) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/opt/player" becomes "Player" and "C:\x\tool.exe" becomes "Tool". If nothing is left, the PID
  // name is used; a name that starts with malformed UTF-8 keeps its first character as it is.
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.resize(name.size() - 4);
  if (name.empty()) return pidName(pid);
  char32_t cp = 0;
  const size_t len = decodeUtf8(name, &cp);
  if (len > 0) name = upperCase(cp) + name.substr(len);
  return name;
}

std::vector<uint32_t> processTree(uint32_t root) {
  std::multimap<uint32_t, uint32_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      uint32_t pid = 0;
      // parsePid() accepts a leading "+", which a process folder never has, so it is excluded
      // here.
      if (!parsePid(e->d_name, &pid) || e->d_name[0] == '+') continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // The command name may hold spaces and parentheses: the fields resume after the last ')'.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      unsigned long ppid = 0;
      // In "12 (a) b) S 7" the text after the last ")" is " S 7", which gives state S and parent
      // 7.
      if (std::sscanf(line.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) continue;
      children.emplace(static_cast<uint32_t>(ppid), pid);
    }
    closedir(dir);
  }
  std::vector<uint32_t> tree = {root};
  // Walks the tree breadth first while the list grows, so the children of children are visited
  // too. An index is used because push_back may move the elements. The limit ends the walk if the
  // snapshot, read while processes come and go, happens to contain a cycle.
  for (size_t i = 0; i < tree.size() && tree.size() < 100000; ++i) {
    const auto range = children.equal_range(tree[i]);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second != tree[i]) tree.push_back(it->second);
    }
  }
  return tree;
}

void appendCaptureBlock(std::vector<float>& samples, const void* data, size_t bytes) {
  const size_t count = bytes / sizeof(float);
  if (count == 0) return;  // (an empty vector's data() may be null: no copy to or from it)
  const size_t at = samples.size();
  // A null pointer with a length is a gap in the recording. It is filled with zeros, so later
  // audio keeps its place in time.
  if (data) {
    samples.resize(at + count);
    std::memcpy(samples.data() + at, data, count * sizeof(float));
  } else {
    samples.resize(at + count, 0.0f);
  }
}

// ---- listing ---------------------------------------------------------------------------------

bool soundServerAvailable() {
  // Makes a real connection, closed again when `loop` goes out of scope, so the call can take up
  // to CONNECT_LIMIT.
  Loop loop;
  std::string error;
  return loop.connect("VELQA probe", &error);
}

std::vector<SourceEntry> listSources() {
  // The system entry is there even when no server can be reached.
  std::vector<SourceEntry> out = {{SYSTEM_SOURCE_ID, SYSTEM_SOURCE_NAME, true}};
  Loop loop;
  std::string error;
  if (!loop.connect("VELQA source listing", &error)) return out;
  const auto deadline = Clock::now() + LIST_LIMIT;
  for (const auto& d : inputDevices(loop, deadline))
    out.push_back({"cap:" + d.name, d.description, false});
  std::set<uint32_t> seen;
  const auto self = static_cast<uint32_t>(getpid());
  for (const auto& s : playbackStreams(loop, deadline)) {
    // Leaves out streams with no known owner, this program's own, and further streams of a process
    // already listed: an application playing three streams gets one entry.
    if (s.pid == 0 || s.pid == self || !seen.insert(s.pid).second) continue;
    out.push_back(
        {"pid:" + std::to_string(s.pid), appNameFromPath(readExecutable(s.pid), s.pid), false});
  }
  return out;
}

// ---- the capture -----------------------------------------------------------------------------

struct Capture::Impl {
  struct Stream {
    Impl* owner = nullptr;
    pa_stream* s = nullptr;
    uint32_t sinkInput = PA_INVALID_INDEX;  // the monitored playback stream (Process only)
    std::vector<float> pending;             // interleaved stereo samples not yet handed out
  };

  Loop loop;
  SourceSpec wanted;
  // Held by pointer because the callbacks keep the address of a Stream, which must not change when
  // the vector grows.
  std::vector<std::unique_ptr<Stream>> streams;
  std::set<uint32_t> monitored;  // playback streams that have a monitor stream
  // Makes addStream() let new streams run at once instead of creating them paused.
  bool started = false;
  // Set before the streams are disconnected on purpose, so the state callbacks do not report that
  // as a failure.
  bool stopping = false;
  bool arrived = false;  // audio came in since the last readAvailable()
  std::string error;     // first failure seen; ends the capture

  ~Impl() {
    stopping = true;
    // This body runs before the members are destroyed, so the streams are released while the
    // context in `loop` still exists. The callbacks go first, since disconnecting would trigger
    // them.
    for (auto& st : streams) {
      pa_stream_set_state_callback(st->s, nullptr, nullptr);
      pa_stream_set_read_callback(st->s, nullptr, nullptr);
      pa_stream_disconnect(st->s);
      pa_stream_unref(st->s);
    }
  }

  void fail(const std::string& text) {
    // Later failures often follow from the first one, so the first text is kept. It is not cleared
    // again, and readAvailable() returns it from then on.
    if (error.empty()) error = text;
  }

  std::string processLabel() const { return "process " + std::to_string(wanted.pid); }

  static void onRead(pa_stream* s, size_t, void* u) {
    auto* st = static_cast<Stream*>(u);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) {
        st->owner->fail("capture read failed: " +
                        std::string(pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
        return;
      }
      // A length of 0 means the buffer is empty and there is nothing to drop. A gap has a length
      // but no data, and has to be dropped like any other fragment.
      if (n == 0) break;
      appendCaptureBlock(st->pending, data, n);
      st->owner->arrived = true;
      pa_stream_drop(s);
    }
  }

  static void onStreamState(pa_stream* s, void* u) {
    auto* st = static_cast<Stream*>(u);
    Impl* self = st->owner;
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (self->stopping || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
    if (st->sinkInput != PA_INVALID_INDEX) {
      self->fail("the captured stream of " + self->processLabel() + " ended");
    } else {
      self->fail("the capture stream ended: " +
                 std::string(pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
    }
  }

  static void onContextState(pa_context* c, void* u) {
    auto* self = static_cast<Impl*>(u);
    const pa_context_state_t s = pa_context_get_state(c);
    if (!self->stopping && (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED)) {
      self->fail("lost the sound server: " + std::string(pa_strerror(pa_context_errno(c))));
    }
  }

  // Creates and connects one record stream; `monitorOf` is a playback stream to monitor, or
  // PA_INVALID_INDEX.
  bool addStream(const std::string& device, uint32_t monitorOf, std::string* err) {
    const pa_sample_spec ss = captureSpec();
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    // Capture for analysis: no voice processing. A "phone" role or a filter request would
    // make the server route the stream through echo cancellation, noise suppression and gain
    // control, which wreck a music mix; the production role and the suppression say so.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, CAPTURE_MEDIA_ROLE);
    pa_proplist_sets(props, PA_PROP_FILTER_SUPPRESS, CAPTURE_SUPPRESSED_FILTER);
    pa_stream* s = pa_stream_new_with_proplist(loop.ctx, "VELQA capture", &ss, &map, props);
    pa_proplist_free(props);
    if (!s) {
      *err = "cannot create a capture stream: " + loop.errorText();
      return false;
    }
    auto st = std::make_unique<Stream>();
    st->owner = this;
    st->s = s;
    st->sinkInput = monitorOf;
    // The playback stream to monitor has to be chosen before the record stream is connected. On
    // failure the stream is released by hand, because it is not yet in `streams`, where ~Impl()
    // would find it.
    if (monitorOf != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s, monitorOf) < 0) {
      *err = "cannot monitor the playback stream: " + loop.errorText();
      pa_stream_unref(s);
      return false;
    }
    pa_stream_set_read_callback(s, &Impl::onRead, st.get());
    pa_stream_set_state_callback(s, &Impl::onStreamState, st.get());
    pa_buffer_attr attr;
    // Room for 8 s at the server: the session thread may be held up by one client's
    // admission for up to 5 s, and the audio meanwhile must wait, not be lost.
    attr.maxlength = 8 * 48000 * CAPTURE_FRAME_BYTES;
    attr.fragsize = FRAGMENT_BYTES;
    // These three concern playback; the value -1 leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // ADJUST_LATENCY lets the server fit its latency to `fragsize`, and DONT_MOVE ties the stream
    // to its source. Before start() streams are created corked, so no audio piles up; those added
    // later run at once, as start() will not come round again to uncork them.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (started ? 0 : PA_STREAM_START_CORKED));
    // A system capture may be moved to another source by the server, for instance when the output
    // changes.
    if (monitorOf == PA_INVALID_INDEX && wanted.kind == SourceKind::System) {
      flags = static_cast<pa_stream_flags_t>(flags & ~PA_STREAM_DONT_MOVE);
    }
    // Handed over before connecting, so a failure below needs no release here: ~Impl() does it.
    // The callbacks' pointer stays good, since moving the unique_ptr does not move the Stream.
    streams.push_back(std::move(st));
    if (pa_stream_connect_record(s, device.c_str(), &attr, flags) < 0) {
      *err = "cannot connect the capture stream: " + loop.errorText();
      return false;
    }
    if (monitorOf != PA_INVALID_INDEX) monitored.insert(monitorOf);
    return true;
  }

  bool waitStreamsReady(std::string* err) {
    const bool settled = loop.runUntil(
        [&] {
          // A failure ends the wait as well, and the checks below sort out which it was, starting
          // with the recorded error because it names the cause. With no streams at all, as for a
          // process that plays nothing yet, the wait succeeds at once.
          if (loop.contextFailed() || !error.empty()) return true;
          for (auto& st : streams) {
            if (pa_stream_get_state(st->s) != PA_STREAM_READY) return false;
          }
          return true;
        },
        Clock::now() + CONNECT_LIMIT);
    if (!error.empty()) {
      *err = error;
      return false;
    }
    if (!settled) {
      *err = "the capture stream did not become ready";
      return false;
    }
    if (loop.contextFailed()) {
      *err = "lost the sound server: " + loop.errorText();
      return false;
    }
    return true;
  }

  // The monitor source of the output a playback stream plays on.
  std::string monitorOfSink(uint32_t sink, Clock::time_point deadline) {
    std::string name;
    loop.finish(pa_context_get_sink_info_by_index(
                    loop.ctx, sink,
                    [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                      if (eol == 0 && i && i->monitor_source_name)
                        *static_cast<std::string*>(u) = i->monitor_source_name;
                    },
                    &name),
                deadline);
    return name;
  }

  // Adds monitor streams for the playback streams of the process tree that have none yet.
  bool attachProcessStreams(std::string* err) {
    const auto deadline = Clock::now() + LIST_LIMIT;
    const auto all = playbackStreams(loop, deadline);
    std::vector<uint32_t> tree;
    for (const auto& s : all) {
      if (s.pid == 0 || monitored.count(s.index)) continue;
      // Reading the process table is put off until a stream without a monitor turns up, and is
      // done afresh on each call, so children started in the meantime are found. The tree holds at
      // least its root, so an empty one means it has not been read yet.
      if (tree.empty()) tree = processTree(wanted.pid);
      if (std::find(tree.begin(), tree.end(), s.pid) == tree.end()) continue;
      const std::string monitor = monitorOfSink(s.sink, deadline);
      if (monitor.empty()) continue;  // the stream went away meanwhile
      if (!addStream(monitor, s.index, err)) return false;
    }
    return true;
  }

  static void onSubscribe(pa_context*, pa_subscription_event_type_t type, uint32_t idx, void* u) {
    auto* self = static_cast<Impl*>(u);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_NEW) {
      // Only a flag is set here: attaching needs queries that run the main loop, which must not be
      // done from inside one of its callbacks. readAvailable() does that work.
      self->newPlayback = true;
    }
  }
  bool newPlayback = false;

  // Moves what the streams hold into `fifo`: one stream as it is, several mixed by sum.
  void drainInto(std::vector<uint8_t>& fifo) {
    if (streams.empty()) return;
    size_t n = 0;
    if (streams.size() == 1) {
      // `pending` counts single samples; two of them make one stereo frame.
      n = streams[0]->pending.size() / 2;
    } else {
      size_t lo = SIZE_MAX, hi = 0;
      for (auto& st : streams) {
        lo = std::min(lo, st->pending.size() / 2);
        hi = std::max(hi, st->pending.size() / 2);
      }
      // Normally as much is mixed as the shortest stream holds, but the longest may not run ahead
      // by more than the limit. With 5000 and 1000 frames, n is max(1000, 3080) = 3080 and the
      // late stream is silent for 2080 of them; with 3000 and 2500 it is 2500.
      n = std::max(lo, hi > MIX_LAG_FRAMES ? hi - MIX_LAG_FRAMES : 0);
    }
    if (n == 0) return;
    std::vector<float> mix(n * 2, 0.0f);
    for (auto& st : streams) {
      // Clearing the lowest bit takes whole frames only; a single left-over sample waits for its
      // partner, or left and right would change places.
      const size_t take = std::min(n * 2, st->pending.size() & ~size_t{1});
      for (size_t i = 0; i < take; ++i) mix[i] += st->pending[i];
      st->pending.erase(st->pending.begin(), st->pending.begin() + static_cast<ptrdiff_t>(take));
    }
    // `fifo` holds bytes and may still contain earlier audio, so the mix is appended behind it.
    const size_t at = fifo.size();
    fifo.resize(at + mix.size() * sizeof(float));
    std::memcpy(fifo.data() + at, mix.data(), mix.size() * sizeof(float));
  }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Capture::~Capture() = default;

std::unique_ptr<Capture> Capture::open(const std::string& sourceId, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->wanted = parseSourceId(sourceId);
  Loop& loop = impl->loop;
  // Checked first, since a process without playback streams is no error further down: a wrong id
  // would open a capture that stays silent.
  if (impl->wanted.kind == SourceKind::Process && !processExists(impl->wanted.pid)) {
    *error = "no such process: " + std::to_string(impl->wanted.pid);
    return nullptr;
  }
  if (!loop.connect("VELQA capture", error)) return nullptr;
  // Set once connect() is done, which watches the state itself. The address stays valid, because
  // the Impl object does not move when the Capture takes it over.
  pa_context_set_state_callback(loop.ctx, &Impl::onContextState, impl.get());
  const auto deadline = Clock::now() + LIST_LIMIT;
  switch (impl->wanted.kind) {
    case SourceKind::System: {
      const std::string monitor = defaultMonitor(loop, deadline);
      if (monitor.empty()) {
        *error = "the sound server has no default output to capture";
        return nullptr;
      }
      if (!impl->addStream(monitor, PA_INVALID_INDEX, error)) return nullptr;
      break;
    }
    case SourceKind::Device: {
      bool found = false;
      for (const auto& d : inputDevices(loop, deadline))
        found = found || d.name == impl->wanted.device;
      if (!found) {
        *error = DEVICE_NOT_FOUND_PREFIX + impl->wanted.device;
        return nullptr;
      }
      if (!impl->addStream(impl->wanted.device, PA_INVALID_INDEX, error)) return nullptr;
      break;
    }
    case SourceKind::Process: {
      // Streams the application opens later are picked up as they appear.
      pa_context_set_subscribe_callback(loop.ctx, &Impl::onSubscribe, impl.get());
      // Subscribing comes before the first listing, so a stream that opens between the two is not
      // missed. One seen by both is not attached twice, as `monitored` filters it out.
      if (!loop.finish(
              pa_context_subscribe(loop.ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr),
              deadline)) {
        *error = "cannot follow the playback streams: " + loop.errorText();
        return nullptr;
      }
      if (!impl->attachProcessStreams(error)) return nullptr;
      break;
    }
  }
  // On failure `impl` goes out of scope, and its destructor takes down the streams and the
  // connection.
  if (!impl->waitStreamsReady(error)) return nullptr;
  return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

bool Capture::start(std::string* error) {
  Impl& m = *impl_;
  for (auto& st : m.streams) {
    // Uncorks the streams one after the other, with a fresh limit for each, so the call can take
    // longer than LIST_LIMIT when there are several.
    if (!m.loop.finish(pa_stream_cork(st->s, 0, nullptr, nullptr), Clock::now() + LIST_LIMIT)) {
      *error = "cannot start the capture stream: " + m.loop.errorText();
      return false;
    }
  }
  m.started = true;
  return true;
}

bool Capture::readAvailable(std::vector<uint8_t>& fifo, std::string* error) {
  Impl& m = *impl_;
  if (m.newPlayback && m.error.empty()) {
    // Cleared before attaching, so a stream that appears during the listing raises it again and is
    // handled on the next call.
    m.newPlayback = false;
    std::string err;
    // New streams are not waited for. Until one delivers, it counts as empty in drainInto(), which
    // then holds back up to MIX_LAG_FRAMES of the others.
    if (!m.attachProcessStreams(&err)) m.fail(err);
  }
  if (!m.error.empty()) {
    *error = m.error;
    return false;
  }
  m.drainInto(fifo);
  // Audio that drainInto() held back does not count as new; the next fragment to arrive wakes
  // wait() again.
  m.arrived = false;
  return true;
}

Capture::Wake Capture::wait(std::chrono::milliseconds timeout, int watchFd) {
  Impl& m = *impl_;
  const auto deadline = Clock::now() + timeout;
  m.loop.watchFd = watchFd;
  m.loop.watchReady = false;
  Wake wake = Wake::Timeout;
  for (;;) {
    // A failure or a new playback stream is also reported as Packet, because the caller's next
    // readAvailable() is what returns the error or attaches the stream. This is tested before the
    // descriptor, so audio wins when both are ready.
    if (m.arrived || !m.error.empty() || m.newPlayback) {
      wake = Wake::Packet;
      break;
    }
    if (m.loop.watchReady) {
      wake = Wake::Fd;
      break;
    }
    const auto now = Clock::now();
    // With a time-out of 0 the loop does not run at all: just what was already noted is reported.
    if (now >= deadline) break;
    // A pass can end early for events that do not matter here, so the loop goes round again with
    // the time that is left.
    m.loop.iterate(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
  }
  // Taken out again, since a descriptor that stays readable would otherwise cut short each poll
  // made by later queries.
  m.loop.watchFd = -1;
  return wake;
}

void Capture::stop() {
  Impl& m = *impl_;
  m.stopping = true;
  // The stream objects and their undelivered audio remain until ~Impl() releases them.
  for (auto& st : m.streams) pa_stream_disconnect(st->s);
}

}  // namespace velqa::platform::audio

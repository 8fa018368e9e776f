// Sections: the two process-wide states; browsing; dialling; the push loop; the commands.
#include "host/tvcast.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net/mdns.h"
#include "platform/net/socket.h"
#include "platform/net/websocket.h"
#include "platform/net/ws_frames.h"

namespace velqa::host {

namespace {

using Clock = std::chrono::steady_clock;
using platform::net::WsOpcode;
using std::chrono::milliseconds;

constexpr size_t WIRE_FRAME = 3840;
// What the push reads from the TV in one turn at most; the TV has nothing to say but pongs.
constexpr size_t READ_PER_TURN = 16 * 1024;
// Given to the frame reader as its limit; once the reader reports a failure, readIncoming treats
// the connection as closed.
constexpr size_t LARGEST_INCOMING = 64 * 1024;

// The newline is joined on first so that each line leaves in a single fwrite; lines logged by
// different threads then do not run into each other.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- the two process-wide states -----------------------------------------------------------

struct BrowseState {
  std::mutex mu;
  // Non-null only while a browse runs; devices() and the event handler use it as the running flag.
  std::unique_ptr<platform::net::MdnsResponder> responder;
  uint64_t generation = 0;  // advanced by every start, so a late event of an old browse is dropped
  std::map<std::string, TvDevice> devices;  // by full service name
};

// Shared by the callers of the commands, the connect-and-push threads and the capture thread. All
// fields but the two atomics are read and written under `mu`.
struct PushState {
  std::mutex mu;
  std::condition_variable cv;
  // connect() sets "connecting"; connectThread turns that into "connected", or into "idle" with an
  // error; disconnect() and tvDisconnected() go back to "idle".
  std::string state = "idle";
  std::optional<std::string> name, error;
  uint64_t session = 0;
  bool active = false;
  std::deque<std::vector<uint8_t>> queue;
  // Session number of the push that is connected, 0 for none. While a new connect dials, the
  // number of the push before it may still stand here; `active` is false then, so tvcastFeed
  // queues nothing.
  std::atomic<uint64_t> pushActive{0};
  std::atomic<uint64_t> framesDropped{0};
};

// Never destroyed: detached threads may still look at them while the process exits.
BrowseState& browseState() {
  static BrowseState* s = new BrowseState;
  return *s;
}
PushState& pushState() {
  static PushState* s = new PushState;
  return *s;
}

// The instance name of a full service name.
std::string instanceOf(const std::string& fullName) {
  // "Living Room._yvk-tv._tcp.local." gives "Living Room". A name without this ending, or with
  // nothing before it, comes back whole.
  const std::string suffix = std::string(".") + TV_SERVICE_TYPE;
  if (fullName.size() > suffix.size() &&
      fullName.compare(fullName.size() - suffix.size(), suffix.size(), suffix) == 0)
    return fullName.substr(0, fullName.size() - suffix.size());
  return fullName;
}

// ---- dialling ------------------------------------------------------------------------------

milliseconds leftOf(Clock::time_point deadline) {
  // Not below zero, and cut to whole milliseconds: with 0.9 ms left the answer is 0, which dialTv
  // takes as time used up.
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// One TCP connect of at most `limit`; the connected (blocking) socket or -1 with the error.
int connectOne(const sockaddr* sa, socklen_t len, milliseconds limit, std::string* error) {
  // Non-blocking from the start, so connect() returns at once with EINPROGRESS and the poll below
  // sets the limit. A blocking connect would wait as long as the kernel likes.
  const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = platform::net::systemError(errno);
    return -1;
  }
  if (connect(fd, sa, len) < 0 && errno != EINPROGRESS) {
    *error = platform::net::systemError(errno);
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  const int r = poll(&p, 1, static_cast<int>(limit.count()));
  // A positive poll result only says that the attempt is over; SO_ERROR says how, 0 for connected
  // or, say, ECONNREFUSED. A poll result of 0 means the time ran out, for which there is no errno,
  // so ETIMEDOUT is filled in.
  int err = 0;
  socklen_t errLen = sizeof err;
  if (r == 0) {
    err = ETIMEDOUT;
  } else if (r < 0) {
    err = errno;
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) {
    err = errno;
  }
  if (err != 0) {
    *error = platform::net::systemError(err);
    close(fd);
    return -1;
  }
  // Back to blocking, because dialTv bounds the handshake with socket timeouts. connectThread
  // makes the socket non-blocking again for the push.
  platform::net::setNonBlocking(fd, false);
  return fd;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses to try, IPv4 first; empty with the failure text when there are none.
std::vector<Endpoint> resolve(const std::string& host, uint16_t port, std::string* error) {
  std::vector<Endpoint> out;
  const size_t pct = host.find('%');
  // Only a host with both a colon and a percent sign counts as an IPv6 literal with a zone:
  // "fe80::1%eth0" splits into "fe80::1" and "eth0", and in "fe80::1%3" the 3 is itself the scope
  // id. Everything else goes to getaddrinfo.
  if (host.find(':') != std::string::npos && pct != std::string::npos) {
    const std::string addr = host.substr(0, pct);
    const std::string zone = host.substr(pct + 1);
    uint32_t scope = 0;
    if (!zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos &&
        zone.size() <= 10) {
      scope = static_cast<uint32_t>(std::stoull(zone));
    } else {
      // IF_NAMESIZE includes the terminating zero, so a usable name has to be shorter than it.
      if (zone.empty() || zone.size() >= IF_NAMESIZE || zone.find('/') != std::string::npos ||
          zone.find_first_of(" \t\r\n") != std::string::npos) {
        *error = "bad interface name in " + host;
        return out;
      }
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) {
        *error = "unknown network interface '" + zone + "'";
        return out;
      }
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr) != 1) {
      *error = host + ": " + gai_strerror(EAI_NONAME);
      return out;
    }
    Endpoint e;
    std::memcpy(&e.addr, &sa, sizeof sa);
    e.len = sizeof sa;
    out.push_back(e);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once per type and the dial
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *error = host + ": " + gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
    e.len = static_cast<socklen_t>(a->ai_addrlen);
    out.push_back(e);
  }
  freeaddrinfo(res);
  // Stable, so the resolver's order of preference survives within each family: v6a, v4a, v6b, v4b
  // becomes v4a, v4b, v6a, v6b.
  std::stable_partition(out.begin(), out.end(),
                        [](const Endpoint& e) { return e.addr.ss_family == AF_INET; });
  if (out.empty()) *error = host + ": no addresses";
  return out;
}

// The address part of the URL (and of the Host header).
std::string authority(const std::string& host, uint16_t port) {
  std::string h = host;
  // Brackets keep the colons of an IPv6 literal apart from the port: "fe80::1%eth0" with port 7000
  // gives "[fe80::1%25eth0]:7000". Names and IPv4 addresses pass unchanged.
  if (h.find(':') != std::string::npos) {
    std::string escaped;
    for (const char c : h) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    h = "[" + escaped + "]";
  }
  return h + ":" + std::to_string(port);
}

// Takes the push lock itself, so it must not be called with that lock held; connectThread compares
// the numbers directly once it has the lock.
bool sessionIs(uint64_t session) {
  std::lock_guard<std::mutex> lock(pushState().mu);
  return pushState().session == session;
}

// ---- browsing for one name (the connect thread's fresh look-up) ----------------------------

struct Found {
  std::string host;
  uint16_t port = 0;
};

// Browses for at most 2.5 s for a service of this instance name. A service that still has the
// address the user picked is taken at once; otherwise the first one seen (the TV moved).
std::optional<Found> lookUp(const std::string& name, const std::string& pickedHost,
                            uint64_t session) {
  std::string error;
  auto responder = platform::net::MdnsResponder::create(&error);
  if (!responder) return std::nullopt;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Found> first;
    bool picked = false;
  };
  // The callback holds its own reference, so the state stays valid for as long as the responder
  // keeps the callback.
  auto shared = std::make_shared<Shared>();
  const bool ok = responder->browse(
      TV_SERVICE_TYPE,
      [shared, name, pickedHost](const platform::net::MdnsBrowseEvent& e) {
        if (e.kind != platform::net::MdnsBrowseEvent::Kind::Resolved) return;
        if (e.instance != name || e.addresses.empty()) return;
        std::lock_guard<std::mutex> lock(shared->mu);
        if (std::find(e.addresses.begin(), e.addresses.end(), pickedHost) != e.addresses.end()) {
          shared->first = Found{pickedHost, e.port};
          shared->picked = true;
        } else if (!shared->first) {
          shared->first = Found{e.addresses.front(), e.port};
        }
        shared->cv.notify_all();
      },
      &error);
  std::optional<Found> result;
  if (ok) {
    const auto deadline = Clock::now() + TV_LOOKUP_LIMIT;
    std::unique_lock<std::mutex> lock(shared->mu);
    // Only a match with the picked address ends the wait early; with another address in `first`
    // the loop goes on to the limit in case the picked one still answers. The 250 ms slices are
    // needed because a newer connect or a disconnect does not signal this condition variable.
    while (!shared->picked && Clock::now() < deadline && sessionIs(session)) {
      shared->cv.wait_for(lock, std::min(milliseconds(250), leftOf(deadline)));
    }
    result = shared->first;
    // Released before the responder is stopped, since its thread may be in the callback waiting
    // for this lock.
    lock.unlock();
    responder->stopBrowse(TV_SERVICE_TYPE);
  }
  responder->shutdown();
  return result;
}

// ---- the push loop -------------------------------------------------------------------------

enum class Send { Ok, Failed };

// Writes all of `bytes` to the non-blocking socket, sleeping 1 ms whenever it would block,
// within the send deadline.
Send writeAll(int fd, const std::vector<uint8_t>& bytes, std::string* error) {
  // One deadline for the whole buffer: partial progress does not restart it, and it is checked
  // only when the socket would block.
  const auto started = Clock::now();
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE sent
    // otherwise would by default end the process.
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      *error = TV_SEND_RESET_TEXT;
      return Send::Failed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = platform::net::systemError(errno);
      return Send::Failed;
    }
    if (Clock::now() - started > TV_SEND_DEADLINE) {
      *error = TV_SEND_DEADLINE_TEXT;
      return Send::Failed;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return Send::Ok;
}

// A single non-blocking try whose result is ignored, so ending a session does not wait for a TV
// that has stopped reading. The descriptor is gone afterwards.
void sendCloseAndClose(int fd) {
  std::vector<uint8_t> frame;
  platform::net::appendClientWsFrame(frame, WsOpcode::Close, nullptr, 0);
  (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

// What the TV's side of the connection looks like after a read.
struct Incoming {
  bool open = true;
  std::string reason;  // the TV's close reason, when it closed with one
};

// Reads what the TV sent without blocking: at most eight messages, pings answered. Not open
// when the TV closed, the stream ended or failed.
Incoming readIncoming(int fd, platform::net::WsFrameReader& reader) {
  uint8_t buf[4096];
  size_t total = 0;
  bool ended = false;
  // Bounds one turn, so that a TV that keeps sending cannot hold up the audio; what is not read
  // stays in the socket for the next turn.
  while (total < READ_PER_TURN) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      reader.feed(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or a failure; what was read before it (a close frame) still counts.
    ended = true;
    break;
  }
  Incoming out;
  // Messages beyond the eighth stay in the reader until the next turn.
  for (int i = 0; i < TV_INCOMING_PER_TURN; ++i) {
    auto m = reader.next();
    if (!m) break;
    if (m->op == WsOpcode::Close) {
      out.open = false;
      // A close payload starts with a two-byte status code and the text follows: 03 E8 and then
      // "busy" gives "busy". Two bytes or fewer leave the reason empty.
      if (m->payload.size() > 2) out.reason.assign(m->payload.begin() + 2, m->payload.end());
      return out;
    }
    // The WebSocket protocol wants the ping's own payload back in the pong. It goes through
    // writeAll, so a TV that does not read it within the send deadline counts as closed.
    if (m->op == WsOpcode::Ping) {
      std::vector<uint8_t> pong;
      platform::net::appendClientWsFrame(pong, WsOpcode::Pong, m->payload.data(),
                                         m->payload.size());
      std::string ignored;
      if (writeAll(fd, pong, &ignored) != Send::Ok) {
        out.open = false;
        return out;
      }
    }
  }
  out.open = !ended && !reader.failed();
  return out;
}

// The state is reset only if this session is still the current one; otherwise the fields belong to
// a later connect or disconnect. The socket is closed either way, because the push thread owns it.
void tvDisconnected(int fd, uint64_t session, const std::string& reason) {
  PushState& s = pushState();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.session == session) {
      s.pushActive.store(0);
      s.active = false;
      s.queue.clear();
      s.state = "idle";
      s.name.reset();
      s.error = tvDisconnectedText(reason);
    }
  }
  close(fd);
}

// Owns `fd` and closes it on each way out. A turn takes at most one frame under the lock, then
// reads from and writes to the TV without it, so tvcastFeed does not wait for the network.
void pushLoop(int fd, uint64_t session, const std::vector<uint8_t>& early) {
  PushState& s = pushState();
  platform::net::WsFrameReader reader(LARGEST_INCOMING);
  // These bytes were already taken off the socket during the handshake. They must enter the reader
  // before anything from recv, or the frame boundaries would be lost.
  reader.feed(early.data(), early.size());
  std::vector<uint8_t> wire;
  for (;;) {
    std::vector<uint8_t> frame;
    bool haveFrame = false;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      // No predicate is needed: a wake-up for whatever reason just starts a turn, and the session
      // and the queue are looked at again below. The time limit is what gets the TV read while no
      // audio comes.
      if (s.session == session && s.queue.empty()) s.cv.wait_for(lock, TV_PUSH_WAIT);
      if (s.session != session) {
        lock.unlock();
        sendCloseAndClose(fd);
        return;
      }
      if (!s.queue.empty()) {
        frame = std::move(s.queue.front());
        s.queue.pop_front();
        haveFrame = true;
      }
    }
    // Looks again without the lock: a disconnect since the block above has set this to 0, and the
    // frame already taken is then not sent.
    if (s.pushActive.load() != session) {
      sendCloseAndClose(fd);
      return;
    }
    // The TV is read on every turn, also while no audio comes: a TV that turns the push away
    // at once is noticed without waiting for the first frame.
    const Incoming in = readIncoming(fd, reader);
    if (!in.open) {
      logLine(TV_PEER_CLOSED_LOG);
      tvDisconnected(fd, session, in.reason);
      return;
    }
    if (!haveFrame) continue;
    wire.clear();
    platform::net::appendClientWsFrame(wire, WsOpcode::Binary, frame.data(), frame.size());
    std::string error;
    if (writeAll(fd, wire, &error) != Send::Ok) {
      logLine("[tvcast] push ended: " + error);
      tvDisconnected(fd, session, "");
      return;
    }
  }
}

// The arguments are copies because the thread is detached and outlives the call that started it.
// When the look-up finds nothing, the address the user picked is dialled as it is.
void connectThread(std::string name, std::string host, uint16_t port, uint64_t session) {
  if (const auto found = lookUp(name, host, session)) {
    host = found->host;
    port = found->port;
  }
  // A superseded connect need not dial at all.
  if (!sessionIs(session)) return;
  const TvDial dial = dialTv(host, port);
  PushState& s = pushState();
  // Held from the session check until the new state is complete, so no connect or disconnect can
  // come in between and be overwritten.
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.session != session) {
    lock.unlock();
    if (dial.fd >= 0) close(dial.fd);
    return;
  }
  if (dial.fd < 0) {
    s.pushActive.store(0);
    s.active = false;
    s.state = "idle";
    s.name.reset();
    s.error = "couldn't reach " + name + ": " + dial.error;
    return;
  }
  platform::net::setNoDelay(dial.fd);
  // dialTv left timeouts cut to the rest of its budget; they are set to zero here, and the push
  // relies on non-blocking calls and its own send deadline.
  platform::net::setTimeouts(dial.fd, milliseconds(0), milliseconds(0));
  platform::net::setNonBlocking(dial.fd, true);
  s.active = true;
  s.state = "connected";
  s.name = name;
  s.error.reset();
  // Has to be set before pushLoop starts, which ends as soon as this differs from its session. The
  // lock must be released too, since pushLoop takes it.
  s.pushActive.store(session);
  lock.unlock();
  pushLoop(dial.fd, session, dial.early);
}

}  // namespace

// ---- dialling (public for tests) -----------------------------------------------------------

std::string tvDisconnectedText(const std::string& reason) {
  std::string clean;
  for (const char c : reason)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  return clean.empty() ? std::string(TV_DISCONNECTED_TEXT)
                       : std::string(TV_DISCONNECTED_TEXT) + ": " + clean;
}

std::string tvPushUrl(const std::string& host, uint16_t port) {
  return "ws://" + authority(host, port) + "/";
}

TvDial dialTv(const std::string& host, uint16_t port, milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  TvDial out;
  std::string error;
  const auto endpoints = resolve(host, port, &error);
  if (endpoints.empty()) {
    out.error = error;
    return out;
  }
  std::string lastError;
  int fd = -1;
  for (const Endpoint& e : endpoints) {
    // Each attempt gets the smaller of its own limit and what is left. With 3500 ms and addresses
    // that do not answer, the first two take 1500 ms each, the third gets 500 ms and a fourth is
    // not tried.
    const milliseconds left = leftOf(deadline);
    if (left <= milliseconds(0)) break;
    fd = connectOne(reinterpret_cast<const sockaddr*>(&e.addr), e.len,
                    std::min(left, TV_CONNECT_ATTEMPT_LIMIT), &lastError);
    if (fd >= 0) break;
  }
  if (fd < 0) {
    // lastError is empty when the budget was used up before the first attempt.
    out.error = lastError.empty() ? "no address" : lastError;
    return out;
  }
  platform::net::setNoDelay(fd);
  const milliseconds left = leftOf(deadline);
  if (left <= milliseconds(0)) {
    close(fd);
    out.error = "timed out before the handshake";
    return out;
  }
  // The handshake gets only the rest of the budget: of 3500 ms, a connect that took 1200 ms leaves
  // 2300 ms.
  platform::net::setTimeouts(fd, left, left);
  const std::string hs =
      platform::net::clientHandshakeWebSocket(fd, authority(host, port), "/", left, out.early);
  if (!hs.empty()) {
    close(fd);
    out.error = "ws handshake: " + hs;
    return out;
  }
  out.fd = fd;
  return out;
}

// ---- feeding -------------------------------------------------------------------------------

void tvcastFeed(const uint8_t* frame, size_t size) {
  PushState& s = pushState();
  // Relaxed order is enough for this quick look, because `active` is checked again under the lock
  // before anything is queued.
  if (s.pushActive.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.active) return;
  // Dropping the oldest frames bounds the delay: 32 frames of 10 ms are at most 320 ms of waiting
  // audio.
  while (s.queue.size() >= TV_PUSH_QUEUE_FRAMES) {
    s.queue.pop_front();
    const uint64_t total = s.framesDropped.fetch_add(1) + 1;
    // Logs the first drop and then the 100th, 200th and so on, counted over the whole process, to
    // keep a slow TV from flooding the log.
    if (total == 1 || total % 100 == 0) {
      logLine("[tvcast] sender behind \u2014 " + std::to_string(total) +
              ": wire frames dropped so far (each a 10 ms hole on the TV)");
    }
  }
  s.queue.emplace_back(frame, frame + size);
  s.cv.notify_all();
}

uint64_t tvcastFramesDropped() {
  return pushState().framesDropped.load();
}

// ---- the commands --------------------------------------------------------------------------

void TvCast::browseStart() {
  BrowseState& b = browseState();
  std::lock_guard<std::mutex> lock(b.mu);
  if (b.responder) return;
  std::string error;
  auto responder = platform::net::MdnsResponder::create(&error);
  if (!responder) {
    logLine("[tvcast] mdns daemon failed: " + error);
    return;
  }
  const uint64_t generation = ++b.generation;
  const bool ok = responder->browse(
      TV_SERVICE_TYPE,
      [generation](const platform::net::MdnsBrowseEvent& e) {
        BrowseState& bs = browseState();
        std::lock_guard<std::mutex> l(bs.mu);
        // An event that arrives during browseStart waits for the lock and then finds the responder
        // in place. After a stop the responder is null, and after a restart the number differs.
        if (!bs.responder || bs.generation != generation) return;
        if (e.kind == platform::net::MdnsBrowseEvent::Kind::Removed) {
          bs.devices.erase(e.fullName);
          return;
        }
        if (e.addresses.empty()) return;
        // The event lists IPv4 addresses first.
        TvDevice d{instanceOf(e.fullName), e.addresses.front(), e.port};
        bs.devices[e.fullName] = d;
      },
      &error);
  if (!ok) {
    logLine("[tvcast] browse failed: " + error);
    responder->shutdown();
    return;
  }
  // Stored only once browsing works, so a failed start leaves no responder behind and the next
  // call can try again.
  b.responder = std::move(responder);
  b.devices.clear();
}

void TvCast::browseStop() {
  std::unique_ptr<platform::net::MdnsResponder> responder;
  {
    BrowseState& b = browseState();
    std::lock_guard<std::mutex> lock(b.mu);
    if (!b.responder) return;
    responder = std::move(b.responder);
    b.devices.clear();
    ++b.generation;
  }
  // Shut down outside the lock: the responder's thread may be waiting for it in an event.
  responder->stopBrowse(TV_SERVICE_TYPE);
  responder->shutdown();
}

std::vector<TvDevice> TvCast::devices() const {
  std::vector<TvDevice> out;
  {
    BrowseState& b = browseState();
    std::lock_guard<std::mutex> lock(b.mu);
    if (!b.responder) return out;
    for (const auto& [full, d] : b.devices) out.push_back(d);
  }
  std::sort(out.begin(), out.end(),
            [](const TvDevice& a, const TvDevice& b) { return a.name < b.name; });
  return out;
}

TvCastStatus TvCast::status() {
  PushState& s = pushState();
  std::lock_guard<std::mutex> lock(s.mu);
  TvCastStatus out;
  out.state = s.state;
  out.name = s.name;
  // A moved-from optional still holds a value, so the reset below is what makes the error appear
  // only once.
  out.error = std::move(s.error);
  s.error.reset();
  return out;
}

void TvCast::connect(const std::string& name, const std::string& host, uint16_t port) {
  PushState& s = pushState();
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The socket of a running push is not touched here: its thread sees the new number, says
    // goodbye to the TV and closes it. The notify below ends its wait at once.
    session = ++s.session;
    s.active = false;
    s.queue.clear();
    s.state = "connecting";
    s.name = name;
    s.error.reset();
    s.cv.notify_all();
  }
  std::thread(connectThread, name, host, port, session).detach();
}

void TvCast::disconnect() {
  PushState& s = pushState();
  std::lock_guard<std::mutex> lock(s.mu);
  // A thread still dialling notices the new number when it is done and closes its own socket.
  ++s.session;
  s.pushActive.store(0);
  s.active = false;
  s.queue.clear();
  s.state = "idle";
  s.name.reset();
  s.error.reset();
  s.cv.notify_all();
}

}  // namespace velqa::host

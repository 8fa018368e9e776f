/*
 * Wraps the POSIX socket calls for IPv4 listening, accepting, socket options and address queries.
 * The functions share no state: each takes or returns a plain descriptor, and a failure comes back
 * as -1, false, 0 or a fallback address rather than an exception. A server would call listenTcp,
 * read the chosen port with localPort, then loop on acceptPending.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velqa::platform::net {

namespace {

// Any address outside the local networks selects the outward route; this one is reserved
// for documentation, so nothing could ever answer it (and nothing is sent to it anyway).
constexpr const char* ROUTE_PROBE_ADDRESS = "192.0.2.1";

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  // Whole seconds and the remainder go to separate fields, so 2500 ms becomes 2 s and 500000 µs.
  // Zero gives an all-zero timeval, which the socket options read as no time-out.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::string systemError(int err) {
  return std::strerror(err);
}

int listenTcp(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    *error = "invalid bind address " + address;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = systemError(errno);
    return -1;
  }
  // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 128) < 0) {
    *error = systemError(errno);
    // The error text is built before this call, because close() may overwrite errno.
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool setNonBlocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool setNoDelay(int fd) {
  const int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool setTimeouts(int fd, std::chrono::milliseconds send, std::chrono::milliseconds receive) {
  const timeval s = toTimeval(send), r = toTimeval(receive);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0;
}

int acceptPending(int listenFd) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A signal that interrupts the call is retried; any other failure returns -1 with errno left
    // as accept4 set it.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::string lanAddress() {
  const std::string fallback = "127.0.0.1";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  // Connecting a datagram socket only fixes its peer and route, after which getsockname reports
  // the local address the system picked. If a step fails or that address is still the wildcard,
  // the fallback stays.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  inet_pton(AF_INET, ROUTE_PROBE_ADDRESS, &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::string out = fallback;
  char text[INET_ADDRSTRLEN] = {};
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY) &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    out = text;
  }
  close(fd);
  return out;
}

}  // namespace velqa::platform::net

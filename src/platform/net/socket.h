// Small POSIX socket helpers shared by the stream server, the LAN cast and mDNS.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velqa::platform::net {

// A listening TCP socket on `address`:`port` (IPv4 dotted text; port 0 lets the system
// choose). -1 with the system's error text on failure. The socket is close-on-exec.
int listenTcp(const std::string& address, uint16_t port, std::string* error);

// The local port of a bound socket (0 when it cannot be read).
uint16_t localPort(int fd);

bool setNonBlocking(int fd, bool on);
bool setNoDelay(int fd);
// Send and receive time-outs of a blocking socket; zero clears a time-out.
bool setTimeouts(int fd, std::chrono::milliseconds send, std::chrono::milliseconds receive);

// Accepts one pending connection of a non-blocking listener (close-on-exec); -1 when none.
int acceptPending(int listenFd);

// The dotted IPv4 address of the interface that routes outwards, found by asking the
// system for the route to an outside address (nothing is sent); "127.0.0.1" when there is
// no such route.
std::string lanAddress();

// The system's text for an errno value.
std::string systemError(int err);

}  // namespace velqa::platform::net

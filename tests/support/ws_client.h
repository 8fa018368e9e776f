// A minimal blocking WebSocket client for in-process tests of the stream server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velqa::test {

class WsClient {
 public:
  ~WsClient() { closeNow(); }

  // Connects from `address` (another loopback address, 127.0.0.2 and so on, stands for
  // another computer) instead of 127.0.0.1.
  void from(const std::string& address) { source_ = address; }

  // Connects to 127.0.0.1:`port` and runs the handshake for `target`. A `receiveBuffer`
  // above 0 shrinks the socket's receive buffer (a slow receiver fills up quickly).
  bool connect(uint16_t port, const std::string& target = "/", int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!source_.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return false;
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!fill(15000)) return false;
      head.assign(buf_.begin(), buf_.end());
      // The answer may arrive in one read with the first frames behind it (a server that was
      // busy has audio queued), so only an unfinished head counts as too long.
      if (head.find("\r\n\r\n") == std::string::npos && head.size() > 8192) return false;
    }
    const size_t end = head.find("\r\n\r\n") + 4;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(end));
    status_ = head.substr(0, head.find("\r\n"));
    return status_.find(" 101 ") != std::string::npos;
  }

  // Reads one frame; false at the end of the stream or after `timeoutMs` without one.
  bool readFrame(uint8_t* opcode, std::vector<uint8_t>* payload, int timeoutMs) {
    for (;;) {
      if (buf_.size() >= 2) {
        size_t len = buf_[1] & 0x7F, at = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = static_cast<size_t>(buf_[2]) << 8 | buf_[3];
          at = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | buf_[2 + i];
          at = 10;
        } else if (len >= 126) {
          at = 0;  // header incomplete
        }
        if (at > 0 && buf_.size() >= at + len) {
          *opcode = buf_[0] & 0x0F;
          payload->assign(buf_.begin() + static_cast<ptrdiff_t>(at),
                          buf_.begin() + static_cast<ptrdiff_t>(at + len));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(at + len));
          return true;
        }
      }
      if (!fill(timeoutMs)) return false;
    }
  }

  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  const std::string& status() const { return status_; }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t tmp[65536];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
  }

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  std::string status_;
  std::string source_;
};

}  // namespace velqa::test

/*
 * Elects one process per user and application name by a file lock, and lets later launches wake it
 * through a Unix socket. acquire() either wins the lock, binds the socket and starts the listener
 * thread, or sends its arguments to the process that holds the lock. The listener and the guard
 * share the Shared block: a stop flag, and a callback under a mutex. release() ends the thread
 * first, then removes the socket, then drops the lock.
 */
#include "platform/window/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velqa::platform {

namespace {

bool isPrivateDir(const std::string& path) {
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link fails the directory test even when its
  // target would pass. The mask 077 demands no group or other rights: 0700 passes, 0750 does not.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Equal length is refused too, since the path needs a terminating zero, which the memset has put
  // there.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads and discards what a later launch sends; bounded in size and time.
void drainNotice(int fd) {
  char buf[4096];
  size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (total < (1u << 16) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

struct SingleInstanceGuard::Shared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::function<void()> onActivate;
};

std::string userRuntimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && isPrivateDir(x)) return x;
  const std::string dir = "/tmp/velqa-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // Someone else's directory, or a symbolic link planted there, is never used.
  return isPrivateDir(dir) ? dir : "";
}

SingleInstanceGuard::Result SingleInstanceGuard::acquire(const std::string& appId,
                                                         const std::vector<std::string>& args,
                                                         const std::string& runtimeDir) {
  Result result;
  const std::string dir = runtimeDir.empty() ? userRuntimeDir() : runtimeDir;
  if (dir.empty()) {
    result.error = "no private runtime directory";
    return result;
  }
  std::unique_ptr<SingleInstanceGuard> g(new SingleInstanceGuard());
  g->shared_ = std::make_shared<Shared>();
  g->lockPath_ = dir + "/" + appId + ".lock";
  g->socketPath_ = dir + "/" + appId + ".sock";
  g->lockFd_ = open(g->lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (g->lockFd_ < 0) {
    result.error = "cannot open " + g->lockPath_ + ": " + std::strerror(errno);
    return result;
  }
  if (flock(g->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      result.error = std::string("cannot lock: ") + std::strerror(errno);
      return result;
    }
    // Another instance runs: hand the command line over. It may still be starting, so try
    // for a short while before giving up quietly.
    result.role = Role::Secondary;
    std::string payload;
    // Each item ends in a zero byte, so an argument may contain spaces or newlines and still be
    // told apart from the next.
    for (const auto& a : args) payload += a + '\0';
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) payload += std::string(cwd) + '\0';
    sockaddr_un addr{};
    if (!fillAddress(g->socketPath_, &addr)) return result;
    // Forty tries with 50 ms between them give the primary about 2 s to bind its socket. Each try
    // opens a new socket and sends the payload from its start.
    for (int attempt = 0; attempt < 40 && !result.handedOver; ++attempt) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        result.handedOver = writeAll(fd, payload);
      }
      close(fd);
      if (!result.handedOver) usleep(50 * 1000);
    }
    // g is destroyed on return, closing this process's lock descriptor; its listenFd_ is still -1,
    // so release() leaves the primary's socket file alone.
    return result;
  }

  // Primary: a socket left by a process that died is stale, since we hold the lock now.
  unlink(g->socketPath_.c_str());
  sockaddr_un addr{};
  if (fillAddress(g->socketPath_, &addr)) {
    g->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g->listenFd_ >= 0 &&
        (bind(g->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
         ::listen(g->listenFd_, 8) != 0)) {
      close(g->listenFd_);
      g->listenFd_ = -1;
    }
  }
  // The guard is returned even so: the lock still makes later launches secondary, but they cannot
  // hand over.
  if (g->listenFd_ < 0) result.error = "cannot listen on " + g->socketPath_;
  g->listen();
  result.guard = std::move(g);
  return result;
}

void SingleInstanceGuard::listen() {
  if (listenFd_ < 0) return;
  auto shared = shared_;
  const int fd = listenFd_;
  listener_ = std::thread([shared, fd] {
    while (!shared->stop.load()) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, 250);  // checks the stop flag four times a second
      if (r <= 0 || shared->stop.load()) continue;
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Only launches by the same user may raise our window.
      ucred cred{};
      socklen_t len = sizeof cred;
      const bool sameUser =
          getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
      if (sameUser) drainNotice(client);
      close(client);
      if (sameUser) {
        // The callback runs with the mutex held, so it must not call setOnActivate(), which would
        // wait for itself, nor release(), which would join its own thread.
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->onActivate) shared->onActivate();
      }
    }
  });
}

void SingleInstanceGuard::setOnActivate(std::function<void()> callback) {
  // Taking the mutex means the old callback is no longer running once this returns.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->onActivate = std::move(callback);
}

void SingleInstanceGuard::release() {
  shared_->stop.store(true);
  // Joined before the descriptor is closed, or the thread could poll a number already reused for
  // another file.
  if (listener_.joinable()) listener_.join();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Removed while the lock is still held; later, a new primary may already have bound its own
    // socket at this path.
    unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) {
    close(lockFd_);  // releases the lock
    lockFd_ = -1;
  }
}

SingleInstanceGuard::~SingleInstanceGuard() {
  release();
}

}  // namespace velqa::platform

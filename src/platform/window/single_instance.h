// One running desktop window per user.
//
// The first process takes an exclusive lock in the user's runtime directory and listens on a
// local socket beside it. A later launch finds the lock taken, hands its command line to the
// running process over that socket and exits; the running process then brings its window to
// the front. The lock and the socket are close-on-exec, so nothing the program spawns (a
// browser for a link, a relaunched copy of itself) keeps the lock alive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velqa::platform {

// The per-user runtime directory: $XDG_RUNTIME_DIR when it is a private directory of ours,
// otherwise /tmp/velqa-<uid>, created with mode 0700. Empty when neither can be had.
std::string userRuntimeDir();

class SingleInstanceGuard {
 public:
  enum class Role { Primary, Secondary };

  struct Result {
    Role role = Role::Primary;
    std::unique_ptr<SingleInstanceGuard> guard;  // set for the primary
    bool handedOver = false;                     // secondary: the notice reached the primary
    std::string error;                           // primary without a guard: why (runs anyway)
  };

  // Takes the lock named after `appId` in `runtimeDir` (userRuntimeDir() when empty). The
  // secondary sends `args` and the working directory to the primary before it returns.
  static Result acquire(const std::string& appId, const std::vector<std::string>& args,
                        const std::string& runtimeDir = "");

  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Called on the guard's listener thread each time another launch hands over. The payload
  // (command line and working directory) is read but not used.
  void setOnActivate(std::function<void()> callback);
  // Gives up the lock and the socket (before a relaunch); idempotent.
  void release();

  const std::string& lockPath() const { return lockPath_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  SingleInstanceGuard() = default;
  void listen();

  std::string lockPath_, socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread listener_;
};

}  // namespace velqa::platform

/*
 * Checks whether a URL may go to the desktop and, if so, starts the handler as a child process
 * with the URL as its one argument. The check runs before anything is spawned, so a refused URL
 * starts no process, and a detached thread waits for the child so the caller is not held up.
 */
#include "platform/links.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velqa::platform {

bool isExternalLink(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    // Needs a host: "https:" alone or "https:foo" is not a web address.
    return rest.size() > 2 && rest.substr(0, 2) == "//";
  }
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

bool openExternalLink(const std::string& url, std::string* error, const std::string& opener) {
  if (!isExternalLink(url)) {
    if (error) *error = "refused link";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads /dev/null as its standard input, so it cannot take input meant for us.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string prog = opener;
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns the error number instead of setting errno.
  if (rc != 0) {
    if (error) *error = std::string("cannot start ") + opener + ": " + std::strerror(rc);
    return false;
  }
  // The handler usually exits at once after passing the link on; reap it so no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace velqa::platform

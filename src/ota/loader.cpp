#include "ota/loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velqa::ota {

void* loadSealedLibrary(const std::string& bytes, const std::string& label, std::string* error) {
  auto fail = [&](const std::string& why) -> void* {
    if (error) *error = why;
    return nullptr;
  };
  const int fd = ::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return fail(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return fail(std::string("seal: ") + std::strerror(errno));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    ::close(fd);
    return fail(why ? why : "dlopen failed");
  }
  // The memory file stays open as long as its library is loaded, which is for good: the loader
  // knows a library by its path, and a closed descriptor's number (so its path) is reused by
  // the next package.
  return handle;
}

void* librarySymbol(void* handle, const char* name) {
  return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace velqa::ota

/*
 * Moves the process into a new network namespace during static initialisation and keeps the
 * outcome for privateNetwork(). Loopback starts out down there, so its flags are read and written
 * back with IFF_UP added.
 */
#include "tests/support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velqa::test {

namespace {

bool enterPrivateNetwork() {
  // Moves only the calling thread; threads started later inherit the namespace.
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

const bool isolated = enterPrivateNetwork();

}  // namespace

bool privateNetwork() {
  return isolated;
}

}  // namespace velqa::test

/*
 * Gives the calling thread its own network namespace, or falls back to the lock on the machine's
 * port. The constructor tries the namespace first and takes the lock, which may block, only when
 * that returns false. A thread that has moved stays there, even after the object is gone.
 */
#include "support/fixed_port.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sarvo::testing {
namespace {
// Per thread, because unshare moves only the calling thread.
thread_local bool entered = false;
}

bool enter_private_network(std::string& reason) {
  if (entered) return true;
  if (const char* off = std::getenv("SARVO_SHARED_PORT_9000"); off && *off == '1') {
    reason = "SARVO_SHARED_PORT_9000=1";
    return false;
  }
  // Opened before unshare, as this descriptor is the way back if loopback fails.
  int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNET) != 0) {
    reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (previous >= 0) ::close(previous);
    return false;
  }
  // A new namespace has only "lo", and it is down.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (!up) {
    // Without loopback nothing could connect: back to the network the thread had.
    reason = std::string("the private network's loopback did not come up: ") + std::strerror(errno);
    // Returning false here would promise the caller the machine's network while the thread has
    // none, so the process ends.
    if (previous < 0 || ::setns(previous, CLONE_NEWNET) != 0) std::abort();
    ::close(previous);
    return false;
  }
  if (previous >= 0) ::close(previous);
  entered = true;
  return true;
}

FixedPort9000::FixedPort9000() {
  std::string reason;
  if (!enter_private_network(reason)) lock_ = std::make_unique<FileLock>(kPort9000Lock);
}

FixedPort9000::~FixedPort9000() = default;

}  // namespace sarvo::testing

/*
 * Listens on a loopback port and, when asked, accepts one client whose connection it holds without
 * reading or writing.
 */
#include "testing/silent_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include "testing/loopback.h"

namespace quillsum::testing {

silentListener::silentListener() {
  loopbackListener l = listenOnLoopback(8);
  listener = std::move(l.fd);
  portNumber = l.port;
}

bool silentListener::waitForClient(std::chrono::milliseconds limit) {
  pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
  // A timeout (0) and an error (-1) both count as no client; polling first keeps accept4() from
  // blocking past the limit.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  accepted =
      uniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return static_cast<bool>(accepted);
}

}  // namespace quillsum::testing

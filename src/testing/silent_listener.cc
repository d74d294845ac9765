#include "testing/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillsum::testing {

silentListener::silentListener() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  portNumber = ntohs(addr.sin_port);
}

silentListener::~silentListener() {
  if (accepted >= 0) ::close(accepted);
  if (listener >= 0) ::close(listener);
}

bool silentListener::waitForClient(std::chrono::milliseconds limit) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return accepted >= 0;
}

}  // namespace quillsum::testing

#include "testing/tcp_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillsum::testing {

namespace {

// Polls wake up this often to notice the destructor.
constexpr int tickMS = 50;

int loopbackSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Writes all of buf; false when the peer has gone.
bool writeAll(int fd, const char* buf, ssize_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= w;
  }
  return true;
}

}  // namespace

tcpRecorder::tcpRecorder(int targetPort) : target(targetPort) {
  listener = loopbackSocket();
  if (listener < 0) return;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  portNumber = ntohs(addr.sin_port);
  worker = std::thread([this] { serve(); });
}

tcpRecorder::~tcpRecorder() {
  stopping = true;
  if (worker.joinable()) worker.join();
  if (listener >= 0) ::close(listener);
}

std::string tcpRecorder::sent() const {
  mutexLock lock(mu);
  return bytes;
}

int tcpRecorder::connections() const {
  mutexLock lock(mu);
  return accepted;
}

void tcpRecorder::serve() {
  while (!stopping) {
    pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, tickMS) != 1) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      mutexLock lock(mu);
      ++accepted;
    }
    relay(client);
    ::close(client);
  }
}

void tcpRecorder::relay(int client) {
  const int server = loopbackSocket();
  if (server < 0) return;
  sockaddr_in addr = loopback(target);
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(server);
    return;
  }
  char buf[16384];
  while (!stopping) {
    pollfd p[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                   {.fd = server, .events = POLLIN, .revents = 0}};
    const int n = ::poll(p, 2, tickMS);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (r <= 0) {
        open = false;
        break;
      }
      if (i == 0) {
        mutexLock lock(mu);
        bytes.append(buf, static_cast<size_t>(r));
      }
      open = writeAll(p[1 - i].fd, buf, r);
    }
    if (!open) break;
  }
  ::close(server);
}

}  // namespace quillsum::testing

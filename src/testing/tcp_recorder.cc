/*
 * One worker thread accepts a connection, relays it until either side ends, then accepts the next;
 * later clients wait in the listen backlog meanwhile. Both loops poll with a short timeout and
 * check stopping between polls, which is how the destructor gets the thread back. The recorded
 * bytes and the connection count are shared with callers under mu.
 */
#include "testing/tcp_recorder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "testing/loopback.h"

namespace quillsum::testing {

namespace {

// Polls wake up this often to notice the destructor.
constexpr int tickMS = 50;

// Writes all of buf; false when the peer has gone.
bool writeAll(int fd, const char* buf, ssize_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the test process.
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
  loopbackListener l = listenOnLoopback(16);
  // No thread starts, so port() stays 0 and the destructor has nothing to join.
  if (!l.fd) return;
  listener = std::move(l.fd);
  portNumber = l.port;
  worker = std::thread([this] { serve(); });
}

tcpRecorder::~tcpRecorder() {
  stopping = true;
  if (worker.joinable()) worker.join();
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
    pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, tickMS) != 1) continue;
    const int client =
        ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      // Released before relay(), which locks mu itself.
      mutexLock lock(mu);
      ++accepted;
    }
    relay(client);
    ::close(client);
  }
}

void tcpRecorder::relay(int client) {
  const uniqueFd connected = connectToLoopback(target);
  if (!connected) return;
  const int server = connected.get();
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
      // Recorded before it is passed on, so by the time the target answers a request, sent() holds
      // it.
      if (i == 0) {
        mutexLock lock(mu);
        bytes.append(buf, static_cast<size_t>(r));
      }
      open = writeAll(p[1 - i].fd, buf, r);
    }
    if (!open) break;
  }
}

}  // namespace quillsum::testing

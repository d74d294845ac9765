/*
 * Runs a small HTTP server on a thread of its own that reads a request's head and answers it with
 * a fixed 407. The constructor sets up the listening socket and a pipe before it starts the
 * thread; the destructor writes to that pipe to end the thread and then joins it. Connections are
 * served one after another, so a slow client delays the next.
 */
#include "testing/refusing_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "testing/loopback.h"

namespace quillsum::testing {

namespace {

constexpr std::string_view refusal =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"test\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

}  // namespace

refusingProxy::refusingProxy() {
  loopbackListener l = listenOnLoopback(64);
  int wake[2];
  // On failure no thread is started and portNumber stays 0, which is how a caller can tell.
  if (!l.fd || ::pipe2(wake, O_CLOEXEC) != 0) return;
  listener = std::move(l.fd);
  wakeRead = uniqueFd(wake[0]);
  wakeWrite = uniqueFd(wake[1]);
  portNumber = l.port;
  // Started last, because serve() uses the listener and the pipe's read end at once.
  server = std::thread([this] { serve(); });
}

refusingProxy::~refusingProxy() {
  if (server.joinable()) {
    const char b = 0;
    // Retried after a signal: without this byte serve() would stay in its endless poll and join()
    // would never return.
    while (::write(wakeWrite.get(), &b, 1) < 0 && errno == EINTR) {
    }
    server.join();
  }
}

std::string refusingProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(portNumber);
}

void refusingProxy::serve() {
  for (;;) {
    pollfd p[2] = {{.fd = listener.get(), .events = POLLIN, .revents = 0},
                   {.fd = wakeRead.get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a waiting client cannot delay the shutdown.
    if (p[1].revents != 0) return;
    uniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // The request's head, up to its blank line (at most a few KiB, or a
    // second of waiting): then the refusal.
    std::string head;
    char buf[4096];
    // The blank line may arrive split over two reads, so the search covers all that was collected,
    // not just the latest piece.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd c{.fd = conn.get(), .events = POLLIN, .revents = 0};
      if (::poll(&c, 1, 1000) != 1) break;
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // A client that connects and sends nothing is neither answered nor counted.
    if (head.empty()) continue;
    std::string_view rest = refusal;
    // send() may take part of the text; the loop goes on with what is left.
    while (!rest.empty()) {
      const ssize_t n =
          ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    refusedCount.fetch_add(1);
  }
}

}  // namespace quillsum::testing

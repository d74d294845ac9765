#include "supervise/watch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/format.h"

namespace quillsum::supervise {

result<signalReader> signalReader::open() {
  signalReader r;
  sigset_t watched;
  sigemptyset(&watched);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&watched, sig);
  }
  char buf[256];
  if (::sigprocmask(SIG_BLOCK, &watched, &r.child.mask) != 0) {
    return fail(
        fmt::format("sigprocmask: {}", ::strerror_r(errno, buf, sizeof buf)));
  }
  r.reader = uniqueFd(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!r.reader) {
    return fail(
        fmt::format("signalfd: {}", ::strerror_r(errno, buf, sizeof buf)));
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &r.child.sigpipe);
  return r;
}

void watchedChild::signal(int sig) const {
  if (!reaped()) ::kill(pid, sig);
}

void watchedChild::poll() {
  if (reaped()) return;
  int ws = 0;
  if (::waitpid(pid, &ws, WNOHANG) == pid) waitStatus = ws;
}

int watchChild(toolChild& child, const signalReader& signals,
               const watchHooks& hooks) {
  watchedChild watched(child.pid);
  std::string pending;  // bytes after the last newline
  char buf[65536];
  bool open = true;
  while (open || !watched.reaped()) {
    int timeout = -1;
    if (auto next = hooks.nextTick()) {
      const auto left = *next - std::chrono::steady_clock::now();
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[2] = {{.fd = signals.fd(), .events = POLLIN, .revents = 0},
                     {.fd = open ? child.stderrPipe.get() : -1,
                      .events = POLLIN,
                      .revents = 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;  // cannot happen with valid fds
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(child.stderrPipe.get(), buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl;
             (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          hooks.line(std::string_view(pending).substr(start, nl - start), false,
                     watched);
        }
        pending.erase(0, start);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (!pending.empty()) hooks.line(pending, true, watched);
        pending.clear();
        child.stderrPipe.reset();
        open = false;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(signals.fd(), &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
          watched.poll();
        } else {
          hooks.signal(info, watched);
        }
      }
    }
    // SIGCHLD may have come before the child's last bytes were read, or
    // merged with another; look again whenever the pipe has closed.
    if (!open) watched.poll();
    if (auto next = hooks.nextTick();
        next && std::chrono::steady_clock::now() >= *next) {
      hooks.tick(watched);
    }
  }
  return watched.reaped() ? watched.status() : 0;
}

}  // namespace quillsum::supervise

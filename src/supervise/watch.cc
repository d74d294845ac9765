#include "supervise/watch.h"

#include <poll.h>
#include <sys/socket.h>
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

namespace {

// One whole line or nothing, never waiting: a control object cut in half
// would spoil the next one too.
bool sendLine(int fd, std::string_view line) {
  if (fd < 0) return false;
  for (;;) {
    const ssize_t n =
        ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A stream socket with room takes a small line whole; a part sent
    // means the tool is not reading, and what follows is lost anyway.
    return n == static_cast<ssize_t>(line.size());
  }
}

// Splits what has come into lines and hands each to the hooks.
void readEvents(std::string& pending, const watchHooks& hooks,
                const watchedChild& watched) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    result<channelMessage> msg =
        readChannelLine(std::string_view(pending).substr(start, nl - start));
    if (!msg) {
      if (hooks.badEvent) hooks.badEvent(msg.error());
    } else if (hooks.event) {
      hooks.event(*msg, watched);
    }
  }
  pending.erase(0, start);
  if (pending.size() > maxChannelLine) {
    if (hooks.badEvent) hooks.badEvent(error::make("通道消息过长"));
    pending.clear();
  }
}

}  // namespace

bool watchedChild::send(const channelObject& control) const {
  return sendLine(channel, control.line());
}

bool sendHello(const toolChild& child, std::string_view hello) {
  return sendLine(child.channel.get(), hello);
}

void watchedChild::poll() {
  if (reaped()) return;
  int ws = 0;
  if (::waitpid(pid, &ws, WNOHANG) == pid) waitStatus = ws;
}

int watchChild(toolChild& child, const signalReader& signals,
               const watchHooks& hooks) {
  watchedChild watched(child.pid, child.channel.get());
  std::string pending;  // bytes after the last newline
  std::string events;   // the same, of the channel
  char buf[65536];
  bool open = true;
  // Standard error is read before the channel when both have something:
  // the tool writes a row's line before its event, so that what we make
  // of the event (the breaker's line) follows the line. The channel is
  // read to its end once standard error has closed: the stop event was
  // sent before the tool ended.
  const auto drainChannel = [&](bool toEnd) {
    while (child.channel) {
      const ssize_t n =
          ::recv(child.channel.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        events.append(buf, static_cast<std::size_t>(n));
        readEvents(events, hooks, watched);
        if (!toEnd) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !toEnd) return;
      // Closed, broken, or (to the end) nothing more without waiting.
      if (n == 0 || errno != EAGAIN) {
        child.channel.reset();
        watched.channelClosed();
      }
      return;
    }
  };
  while (open || !watched.reaped()) {
    int timeout = -1;
    if (auto next = hooks.nextTick()) {
      const auto left = *next - std::chrono::steady_clock::now();
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[3] = {{.fd = signals.fd(), .events = POLLIN, .revents = 0},
                     {.fd = open ? child.stderrPipe.get() : -1,
                      .events = POLLIN,
                      .revents = 0},
                     {.fd = child.channel.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) break;  // cannot happen with valid fds
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(child.stderrPipe.get(), buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl;
             (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          hooks.line(std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (!pending.empty()) hooks.line(pending);
        pending.clear();
        drainChannel(true);
        child.stderrPipe.reset();
        open = false;
      }
    }
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drainChannel(false);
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

#include "main/supervisor_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace quillsum {

namespace {

// Room behind the socket's own buffer for lines it did not take at once:
// a few thousand row events, for a supervisor that fell behind for a
// moment. A reader that has stopped for good costs no more than this.
constexpr std::size_t pendingLimit = 1 << 20;

// The descriptor the variable names, when it names one we may use: a
// number above the standard descriptors (the events must never reach our
// own standard error) that is an open socket.
int namedSocket(const char* value) {
  if (value == nullptr) return -1;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd <= 2) {
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  return fd;
}

}  // namespace

std::unique_ptr<supervisorChannel> supervisorChannel::openFromEnvironment() {
  const int fd = namedSocket(::getenv(channelVariable));
  ::unsetenv(channelVariable);
  if (fd < 0) return nullptr;
  // Nothing we start (there is nothing now, but a library might) gets it.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return open(uniqueFd(fd), helloWait);
}

std::unique_ptr<supervisorChannel> supervisorChannel::open(
    uniqueFd fd, std::chrono::milliseconds wait) {
  std::unique_ptr<supervisorChannel> ch(new supervisorChannel(std::move(fd)));
  if (!ch->readHello(wait)) return nullptr;  // closes the descriptor
  return ch;
}

bool supervisorChannel::readHello(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string got;
  char buf[4096];
  for (;;) {
    if (const std::size_t nl = got.find('\n'); nl != std::string::npos) {
      result<channelMessage> msg =
          readChannelLine(std::string_view(got).substr(0, nl));
      if (!msg || msg->type != "hello") return false;
      helloMessage = std::move(*msg);
      unread = got.substr(nl + 1);
      return true;
    }
    if (got.size() > maxChannelLine) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = socket.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(socket.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void supervisorChannel::onControl(std::string type, handler h) {
  handlers.insert_or_assign(std::move(type), std::move(h));
}

void supervisorChannel::startReading() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return;  // no control, events still go
  wakeRead = uniqueFd(wake[0]);
  wakeWrite = uniqueFd(wake[1]);
  // The thread starts with every signal blocked: SIGINT and SIGTERM are
  // the signal listener's to take (main/signals.h), and a thread that
  // started before it blocked them would die of them instead.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    reader = std::thread([this] { readControl(); });
  } catch (...) {
    // No thread to spare: the run goes on without control objects.
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void supervisorChannel::readControl() {
  std::string got = std::move(unread);
  char buf[4096];
  for (;;) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      result<channelMessage> msg =
          readChannelLine(std::string_view(got).substr(start, nl - start));
      if (!msg) continue;
      const auto h = handlers.find(msg->type);
      if (h != handlers.end()) h->second(*msg);
    }
    got.erase(0, start);
    // One line too long to be one: skipped up to its end.
    if (got.size() > maxChannelLine) got.clear();
    pollfd p[2] = {{.fd = socket.get(), .events = POLLIN, .revents = 0},
                   {.fd = wakeRead.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || p[1].revents != 0) return;
    const ssize_t n = ::recv(socket.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the supervisor closed its end, or it broke
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void supervisorChannel::flushLocked() {
  while (!pending.empty() && !gone) {
    const ssize_t n = ::send(socket.get(), pending.data(), pending.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pending.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EPIPE, ECONNRESET and the like: nobody will read any of it.
    gone = true;
    droppedLines.fetch_add(static_cast<std::int64_t>(
        std::count(pending.begin(), pending.end(), '\n')));
    pending.clear();
  }
}

void supervisorChannel::send(std::string_view line) noexcept {
  try {
    mutexLock lock(mu);
    // The buffer's lines go out with this one in the send below; a send of
    // its own first only when this line needs the room, since a reader that
    // is behind would refuse both.
    if (pending.size() + line.size() > pendingLimit) flushLocked();
    if (gone || pending.size() + line.size() > pendingLimit) {
      droppedLines.fetch_add(1);
      return;
    }
    pending.append(line);
    flushLocked();
  } catch (...) {
    // Short of memory for the buffer: this line is lost, the run is not.
    droppedLines.fetch_add(1);
  }
}

supervisorChannel::~supervisorChannel() {
  if (reader.joinable()) {
    const char b = 0;
    while (::write(wakeWrite.get(), &b, 1) < 0 && errno == EINTR) {
    }
    reader.join();
  }
}

}  // namespace quillsum

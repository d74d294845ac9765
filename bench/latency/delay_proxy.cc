// A TCP forwarder for the latency benchmark: accepts on 127.0.0.1 and hands
// every connection on to a loopback target, holding each direction's bytes
// for a fixed time. A chunk read at time t is written at t + delay, whatever
// came before it, so the delay adds to every round trip once per direction
// and never piles up; chunks keep their order. It also counts the exchanges
// of every connection (a client chunk after server bytes, or the first one),
// which are the round trips the client waited for, and how late each chunk
// was written against its due time.
//
//   delay_proxy --target 127.0.0.1:PORT --delay-us N --port-file FILE
//               [--stats-file FILE] [--lifetime SECONDS]
//
// It ends on SIGTERM, SIGINT or SIGHUP, when its parent process ends, or
// after --lifetime seconds (default 3600), whichever comes first. SIGUSR1
// writes the counters to --stats-file (whole, via rename); so does the end.
// The queues are unbounded: fine for the small requests of the benchmark,
// not a general-purpose proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nanos = std::int64_t;

nanos now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return nanos{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleepUntil(nanos due) {
  timespec ts{.tv_sec = due / 1000000000, .tv_nsec = due % 1000000000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
         EINTR) {
  }
}

// Counters shared by every connection's threads.
struct tally {
  static constexpr int lateBuckets = 20001;  // microseconds; the last: more
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::int64_t> exchanges{0};
  std::array<std::atomic<std::int64_t>, 2> chunks{};  // [0] client to server
  std::array<std::atomic<std::int64_t>, 2> bytes{};
  std::atomic<std::int64_t> writes{0};
  // From writing a request to the server to its first reply chunk: what the
  // server took, with its wake-up and this proxy's reading.
  std::atomic<std::int64_t> replies{0};
  std::atomic<std::int64_t> replySum{0};  // nanoseconds
  std::atomic<std::int64_t> lateSum{0};   // nanoseconds
  std::atomic<std::int64_t> lateMax{0};
  std::array<std::atomic<std::int64_t>, lateBuckets> late{};

  void wrote(nanos lateBy) {
    if (lateBy < 0) lateBy = 0;
    writes++;
    lateSum += lateBy;
    std::int64_t seen = lateMax.load();
    while (lateBy > seen && !lateMax.compare_exchange_weak(seen, lateBy)) {
    }
    std::int64_t us = lateBy / 1000;
    late[us < lateBuckets ? us : lateBuckets - 1]++;
  }

  // The smallest lateness in microseconds that q of the writes kept to.
  std::int64_t lateQuantile(double q) const {
    std::int64_t total = 0;
    for (const auto& b : late) total += b.load();
    const auto want = static_cast<std::int64_t>(q * static_cast<double>(total));
    std::int64_t seen = 0;
    for (int i = 0; i < lateBuckets; ++i) {
      seen += late[i].load();
      if (seen > want) return i;
    }
    return lateBuckets - 1;
  }
};

tally counts;

// One direction of one connection: what was read and not yet written.
struct chunk {
  nanos due;
  std::string data;  // empty: the sender closed its side
};

struct direction {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<chunk> queue;
};

// The two sockets of one forwarded connection and the two directions between
// them. The sockets close when the last thread lets go of the link.
struct link {
  int client = -1;
  int server = -1;
  std::array<direction, 2> dirs;        // [0] client to server
  std::atomic<int> lastFrom{-1};        // the direction of the last chunk read
  std::atomic<nanos> wroteToServer{0};  // when the last request chunk went
  ~link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

void readSide(const std::shared_ptr<link>& l, int from, nanos delay) {
  const int src = from == 0 ? l->client : l->server;
  direction& d = l->dirs[from];
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    const nanos due = now() + delay;
    if (n > 0) {
      const int before = l->lastFrom.exchange(from);
      if (before != 0 && from == 0) counts.exchanges++;
      if (before == 0 && from == 1) {
        counts.replies++;
        counts.replySum += due - delay - l->wroteToServer.load();
      }
      counts.chunks[from]++;
      counts.bytes[from] += n;
    }
    {
      std::lock_guard lock(d.mu);
      d.queue.push_back(
          {.due = due,
           .data = n > 0 ? std::string(buf.data(), static_cast<size_t>(n))
                         : std::string()});
    }
    d.ready.notify_one();
    if (n <= 0) return;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeSide(const std::shared_ptr<link>& l, int from) {
  const int src = from == 0 ? l->client : l->server;
  const int dst = from == 0 ? l->server : l->client;
  direction& d = l->dirs[from];
  for (;;) {
    chunk c;
    {
      std::unique_lock lock(d.mu);
      d.ready.wait(lock, [&] { return !d.queue.empty(); });
      c = std::move(d.queue.front());
      d.queue.pop_front();
    }
    sleepUntil(c.due);
    if (c.data.empty()) {
      // The sender closed its side: pass that on once its bytes are through.
      ::shutdown(dst, SHUT_WR);
      return;
    }
    counts.wrote(now() - c.due);
    // Before the write: the reply may be read before the write returns.
    if (from == 0) l->wroteToServer = now();
    if (!writeAll(dst, c.data)) {
      // The receiver is gone: stop reading from the sender as well.
      ::shutdown(src, SHUT_RDWR);
      ::shutdown(dst, SHUT_RDWR);
      return;
    }
  }
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void forward(int client, const sockaddr_in& target, nanos delay) {
  auto l = std::make_shared<link>();
  l->client = client;
  l->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->server < 0 ||
      ::connect(l->server, reinterpret_cast<const sockaddr*>(&target),
                sizeof target) != 0) {
    return;  // the link's end closes the client: it sees a refusal
  }
  noDelay(l->client);
  noDelay(l->server);
  counts.connections++;
  for (int from = 0; from < 2; ++from) {
    std::thread([l, from, delay] { readSide(l, from, delay); }).detach();
    std::thread([l, from] { writeSide(l, from); }).detach();
  }
}

bool parseInt(std::string_view s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// Only a loopback IPv4 target: the benchmark's traffic stays on this host.
bool parseTarget(std::string_view s, sockaddr_in& out) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(s.substr(0, colon));
  std::int64_t port = 0;
  if (!parseInt(s.substr(colon + 1), port) || port < 1 || port > 65535) {
    return false;
  }
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  return (ntohl(out.sin_addr.s_addr) >> 24) == 127;
}

void writeStats(const std::string& file) {
  if (file.empty()) return;
  const std::int64_t writes = counts.writes.load();
  const std::int64_t lateSum = counts.lateSum.load();
  char line[512];
  std::snprintf(
      line, sizeof line,
      "connections=%lld exchanges=%lld c2s_chunks=%lld c2s_bytes=%lld "
      "s2c_chunks=%lld s2c_bytes=%lld writes=%lld late_sum_us=%lld "
      "late_mean_us=%.1f late_p50_us=%lld late_p99_us=%lld "
      "late_max_us=%lld replies=%lld reply_sum_us=%lld\n",
      static_cast<long long>(counts.connections.load()),
      static_cast<long long>(counts.exchanges.load()),
      static_cast<long long>(counts.chunks[0].load()),
      static_cast<long long>(counts.bytes[0].load()),
      static_cast<long long>(counts.chunks[1].load()),
      static_cast<long long>(counts.bytes[1].load()),
      static_cast<long long>(writes), static_cast<long long>(lateSum / 1000),
      writes > 0
          ? static_cast<double>(lateSum) / static_cast<double>(writes) / 1000
          : 0.0,
      static_cast<long long>(counts.lateQuantile(0.5)),
      static_cast<long long>(counts.lateQuantile(0.99)),
      static_cast<long long>(counts.lateMax.load() / 1000),
      static_cast<long long>(counts.replies.load()),
      static_cast<long long>(counts.replySum.load() / 1000));
  const std::string tmp = file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(line, f);
  std::fclose(f);
  std::rename(tmp.c_str(), file.c_str());
}

int usage() {
  std::fputs(
      "usage: delay_proxy --target 127.0.0.1:PORT --delay-us N "
      "--port-file FILE [--stats-file FILE] [--lifetime SECONDS]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  // Ends with the script that started it, even one killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;
  // The default slack of 50 us would be a fifth of a 0.25 ms delay.
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  sockaddr_in target{};
  std::int64_t delayUS = -1;
  std::int64_t lifetime = 3600;
  std::string portFile, statsFile;
  bool haveTarget = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i], val = argv[i + 1];
    if (opt == "--target") {
      haveTarget = parseTarget(val, target);
      if (!haveTarget) return usage();
    } else if (opt == "--delay-us") {
      if (!parseInt(val, delayUS)) return usage();
    } else if (opt == "--lifetime") {
      if (!parseInt(val, lifetime)) return usage();
    } else if (opt == "--port-file") {
      portFile = val;
    } else if (opt == "--stats-file") {
      statsFile = val;
    } else {
      return usage();
    }
  }
  if (argc % 2 != 1 || !haveTarget || delayUS < 0 || portFile.empty()) {
    return usage();
  }

  // Every thread inherits this mask; only the main thread takes the signals.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(ls, 128) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  {
    const std::string tmp = portFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
      std::perror("delay_proxy: port file");
      return 1;
    }
    std::fprintf(f, "%d\n", ntohs(addr.sin_port));
    std::fclose(f);
    std::rename(tmp.c_str(), portFile.c_str());
  }

  const nanos delay = delayUS * 1000;
  std::thread([ls, target, delay] {
    for (;;) {
      const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        forward(c, target, delay);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }).detach();

  const nanos end = now() + lifetime * 1000000000;
  for (;;) {
    const nanos left = end - now();
    if (left <= 0) break;
    timespec wait{.tv_sec = left / 1000000000, .tv_nsec = left % 1000000000};
    const int s = ::sigtimedwait(&sigs, nullptr, &wait);
    if (s == SIGUSR1) {
      writeStats(statsFile);
      continue;
    }
    if (s < 0 && errno != EAGAIN) continue;  // EAGAIN: the lifetime is up
    break;
  }
  writeStats(statsFile);
  // The detached threads and open sockets end with the process.
  std::_Exit(0);
}

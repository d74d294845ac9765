#include "download/digest/usable_cores.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quillsum::download::digest {

namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::int64_t> number(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> tighter(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// cgroup v2: "<quota> <period>" or "max <period>".
std::optional<int> cpuMaxCores(const std::filesystem::path& dir) {
  const auto text = readSmallFile(dir / "cpu.max");
  if (!text) return std::nullopt;
  const std::size_t space = text->find(' ');
  if (space == std::string::npos) return std::nullopt;
  const auto quota = number(std::string_view(*text).substr(0, space));
  const auto period = number(std::string_view(*text).substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max" among them
  return quotaCores(*quota, *period);
}

// cgroup v1: the quota (-1 for none) and the period in two files.
std::optional<int> cfsCores(const std::filesystem::path& dir) {
  const auto quota = readSmallFile(dir / "cpu.cfs_quota_us");
  const auto period = readSmallFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = number(*quota), p = number(*period);
  if (!q || !p) return std::nullopt;
  return quotaCores(*q, *p);
}

// The group and every group above it up to the mount; a container sees its
// own group as the mount's root while its membership may name the host's
// path, so groups that are not there are passed over.
template <class Read>
std::optional<int> alongPath(const std::filesystem::path& mount,
                             std::string_view groupPath, Read read) {
  std::optional<int> best;
  std::filesystem::path rel = std::filesystem::path(groupPath).relative_path();
  for (;;) {
    best = tighter(best, read(mount / rel));
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return best;
}

bool listsController(std::string_view controllers, std::string_view want) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == want) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// -1: none pretended.
std::atomic<int> pretended{-1};

int affinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

std::optional<int> quotaCores(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::clamp<std::int64_t>(quota / period, 1, 1 << 20));
}

std::optional<int> cgroupQuotaCores(std::string_view membership,
                                    const std::filesystem::path& root) {
  std::optional<int> best;
  std::istringstream lines{std::string(membership)};
  for (std::string line; std::getline(lines, line);) {
    // "<hierarchy>:<controllers>:<path>"; v2's has hierarchy 0 and no
    // controllers.
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      // Where v1 hierarchies are mounted too, v2's sits at "unified".
      std::error_code ec;
      const std::filesystem::path mount =
          std::filesystem::exists(root / "cgroup.controllers", ec)
              ? root
              : root / "unified";
      best = tighter(best, alongPath(mount, path, cpuMaxCores));
    } else if (listsController(controllers, "cpu")) {
      for (const char* name : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(root / name, ec)) continue;
        best = tighter(best, alongPath(root / name, path, cfsCores));
        break;
      }
    }
  }
  return best;
}

std::optional<double> machineBusySeconds(std::string_view procStat,
                                         long ticksPerSecond) {
  if (!procStat.starts_with("cpu ") || ticksPerSecond <= 0) {
    return std::nullopt;
  }
  // user nice system idle iowait irq softirq steal; guest time is in user.
  std::int64_t v[8] = {};
  std::string_view rest = procStat.substr(4);
  for (std::int64_t& field : v) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of(" \n");
    const auto n = number(rest.substr(0, end));
    if (!n || *n < 0) return std::nullopt;
    field = *n;
    rest = end == std::string_view::npos ? "" : rest.substr(end);
  }
  const std::int64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  return static_cast<double>(busy) / static_cast<double>(ticksPerSecond);
}

int freeCPUs(int online, double machineBusy, double ownBusy, double seconds) {
  if (seconds <= 0) return 0;
  const double others = std::max(0.0, (machineBusy - ownBusy) / seconds);
  return static_cast<int>(std::clamp(online - others, 0.0, double(online)));
}

namespace {

constexpr std::chrono::milliseconds firstWindow{50};
constexpr std::chrono::milliseconds window{200};

struct cpuSample {
  std::chrono::steady_clock::time_point at;
  double machineBusy = 0;  // CPU seconds, all CPUs
  double ownBusy = 0;      // CPU seconds, this process
};

std::optional<cpuSample> sampleNow() {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto busy = machineBusySeconds(line, ::sysconf(_SC_CLK_TCK));
  if (!busy) return std::nullopt;
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return cpuSample{.at = std::chrono::steady_clock::now(),
                   .machineBusy = *busy,
                   .ownBusy = s(u.ru_utime) + s(u.ru_stime)};
}

// The last sample and what it gave: streams starting at once share one.
struct busySampler {
  mutex mu;
  std::optional<cpuSample> last GUARDED_BY(mu);
  std::optional<int> answer GUARDED_BY(mu);
};

}  // namespace

void pretendFreeCPUs(std::optional<int> n) { pretended = n.value_or(-1); }

std::optional<int> freeCPUsNow() {
  if (const int n = pretended.load(); n >= 0) return n;
  static busySampler sampler;
  mutexLock lock(sampler.mu);
  std::optional<cpuSample>& last = sampler.last;
  std::optional<int>& answer = sampler.answer;
  // Inside the window the last answer stands: reading /proc/stat (the
  // kernel sums every CPU's and interrupt's counts for it) and the online
  // count (glibc reads it from sysfs each time) would only be thrown away,
  // with every other stream's start waiting on the lock.
  if (last && answer &&
      std::chrono::steady_clock::now() - last->at < window) {
    return answer;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return std::nullopt;
  auto now = sampleNow();
  if (!now) return answer;
  if (!last) {
    // The first stream of the process waits a moment for a window of its
    // own; the others meanwhile wait for the lock.
    std::this_thread::sleep_for(firstWindow);
    last = now;
    now = sampleNow();
    if (!now) return answer;
  }
  if (now->at - last->at >= window || !answer) {
    answer =
        freeCPUs(static_cast<int>(online), now->machineBusy - last->machineBusy,
                 now->ownBusy - last->ownBusy,
                 std::chrono::duration<double>(now->at - last->at).count());
    last = now;
  }
  return answer;
}

int usableCores() {
  static const int cores = [] {
    int n = affinityCores();
    std::ifstream in("/proc/self/cgroup");
    if (in) {
      const std::string membership((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
      if (const auto q = cgroupQuotaCores(membership, "/sys/fs/cgroup")) {
        n = std::min(n, *q);
      }
    }
    return n;
  }();
  return cores;
}

}  // namespace quillsum::download::digest

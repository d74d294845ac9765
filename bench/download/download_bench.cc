// Hashes generated files served by the stand-in over loopback with
// `downloader::hash` on one or more worker threads, and compares the rate
// with the same number of threads feeding bytes already in memory into the
// same four digests. This machine's speed drifts by several per cent within
// seconds, so the in-memory rate is taken right before and right after each
// round, and the round is compared with their mean. Also reports the
// process's CPU time against the in-memory CPU time for the same bytes, the
// time the hypervisor stole from the machine meanwhile, and its peak
// resident memory.
//
//   download_bench [size in MiB, default 1024] [chunk size in MiB, default:
//   larger than the file, i.e. one whole-file request] [workers, default 1]
//   [files, default 1] [rounds, default 1]

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "download/digests.h"
#include "download/downloader.h"
#include "download/http/library_scope.h"
#include "testing/stand_in_server.h"

namespace {

using namespace quillsum;
using clockType = std::chrono::steady_clock;

constexpr std::int64_t mib = 1 << 20;

long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The time the hypervisor has stolen from this machine, all CPUs together,
// in ms (/proc/stat): a round that lost much is slow for that alone.
long stolenMs() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  long long v[8] = {};
  const int got =
      std::fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0],
                  &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  return got == 8 ? static_cast<long>(v[7] * 1000 / ::sysconf(_SC_CLK_TCK)) : 0;
}

double seconds(clockType::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User and system CPU time of the whole process: what the work costs,
// which a busy machine does not inflate the way it does wall time.
double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct rates {
  double wall = 0;  // bytes per second of wall time
  double cpu = 0;   // bytes per second of CPU time
};

// `threads` threads at once, each feeding `perThread` bytes from a 64 KiB
// buffer into four digests, as a download feeds them.
rates inMemoryRate(int threads, std::int64_t perThread) {
  std::latch ready(threads + 1);
  std::atomic<bool> failed{false};
  const auto hashOne = [&] {
    std::vector<char> buf(65536);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      buf[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    auto d = download::fourDigests::make();
    ready.arrive_and_wait();
    if (!d) {
      failed = true;
      return;
    }
    for (std::int64_t done = 0; done < perThread;
         done += static_cast<std::int64_t>(buf.size())) {
      if (!d->write(buf)) failed = true;
    }
    if (!d->finish(perThread)) failed = true;
  };
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(hashOne);
  ready.arrive_and_wait();
  const auto start = clockType::now();
  const double cpuStart = processCPUSeconds();
  pool.clear();  // joins
  const double s = seconds(clockType::now() - start);
  const double c = processCPUSeconds() - cpuStart;
  if (failed) return {};
  const auto total = static_cast<double>(perThread) * threads;
  return {total / s, total / c};
}

struct runResult {
  double seconds = 0;
  double cpuSeconds = 0;
  long stolenMs = 0;
  bool ok = true;
};

// Hashes every row once, the workers taking rows in turn.
runResult hashAll(const download::downloader& d,
                  const std::vector<firmware>& rows, int workers,
                  std::int64_t size) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  const context ctx;
  const auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) {
      auto h = d.hash(ctx, rows[i]);
      if (!h || h->Size != size) {
        std::fprintf(stderr, "hash %s: %s\n", rows[i].Name.text.c_str(),
                     h ? "wrong size" : h.error().text().c_str());
        ok = false;
      }
    }
  };
  const long stolenStart = stolenMs();
  const auto start = clockType::now();
  const double cpuStart = processCPUSeconds();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers; ++i) pool.emplace_back(work);
  }
  return {.seconds = seconds(clockType::now() - start),
          .cpuSeconds = processCPUSeconds() - cpuStart,
          .stolenMs = stolenMs() - stolenStart,
          .ok = ok};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * mib;
  const std::int64_t chunk = argc > 2 ? std::atoll(argv[2]) * mib : size + 1;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 1;
  const int files = argc > 4 ? std::atoi(argv[4]) : 1;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 1;
  if (size <= 0 || chunk <= 0 || workers <= 0 || files <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage: download_bench [size MiB] [chunk MiB] [workers] "
                 "[files] [rounds]\n");
    return 2;
  }
  download::libraryScope curl;

  std::string manifest = R"({"files":[)";
  std::vector<firmware> rows;
  const auto text = [](std::string s) {
    return nullText{.text = std::move(s), .present = true};
  };
  for (int i = 1; i <= files; ++i) {
    manifest += fmt::format(
        R"({}{{"bucket":"b","zone":"z","path":"/bench","name":"f{}.bin",)"
        R"("key":"k{}","chunk_size":{},"content":{{"seed":{},"size":{}}}}})",
        i > 1 ? "," : "", i, i, chunk, i, size);
    rows.push_back({.ID = i,
                    .Zone = text("z"),
                    .Bucket = text("b"),
                    .Path = text("/bench"),
                    .Name = text(fmt::format("f{}.bin", i)),
                    .Key = text(fmt::format("k{}", i)),
                    .ModifyTime = {}});
  }
  manifest += "]}";
  auto srv = testing::standInServer::start(manifest);
  if (!srv) {
    std::fprintf(stderr, "stand-in: %s\n", srv.error().text().c_str());
    return 1;
  }
  auto client =
      download::httpClient::make({.insecure = false,
                                  .requestTimeout = std::chrono::minutes(30),
                                  .maxIdleConnections = workers});
  if (!client) return 1;
  const download::downloader d({.apiURL = (*srv)->url(),
                                .accessKey = "test-access",
                                .secretKey = "test-secret",
                                .owner = "bench",
                                .workers = workers},
                               *client);

  const std::int64_t total = size * files;
  std::printf("%d file(s) of %lld MiB, %s, %d worker(s)\n", files,
              static_cast<long long>(size / mib),
              chunk > size
                  ? "one whole-file request each"
                  : fmt::format("chunks of {} MiB", chunk / mib).c_str(),
              workers);
  std::printf("%-6s %-8s %-8s %-10s %-10s %-6s %-9s %-9s %s\n", "round",
              "seconds", "MiB/s", "mem-before", "mem-after", "ratio",
              "cpu-ratio", "steal-ms", "peak-RSS");
  // The reference threads hash a quarter of the download's bytes between
  // them: long enough to be steady, short enough to stay next to the round.
  const std::int64_t perThread =
      std::max<std::int64_t>(total / 4 / workers, mib);
  bool ok = true;
  for (int r = 1; r <= rounds; ++r) {
    const rates before = inMemoryRate(workers, perThread);
    const runResult run = hashAll(d, rows, workers, size);
    const rates after = inMemoryRate(workers, perThread);
    ok = ok && run.ok;
    const double rate = static_cast<double>(total) / run.seconds;
    const double memRate = (before.wall + after.wall) / 2;
    const double cpuRate = static_cast<double>(total) / run.cpuSeconds;
    const double memCPURate = (before.cpu + after.cpu) / 2;
    std::printf(
        "%-6d %-8.2f %-8.1f %-10.1f %-10.1f %-6.3f %-9.3f %-9ld %.1f MiB\n", r,
        run.seconds, rate / mib, before.wall / mib, after.wall / mib,
        rate / memRate, cpuRate / memCPURate, run.stolenMs,
        static_cast<double>(peakRSSKiB()) / 1024);
  }
  std::printf("connections opened: %ld\n", client->openedConnections());
  return ok ? 0 : 1;
}

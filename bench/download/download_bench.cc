// Hashes one large generated file served by the stand-in over loopback and
// compares the rate with hashing bytes already in memory on one thread with
// the same digests; reports the process's peak resident memory.
//
//   download_bench [size in MiB, default 1024] [chunk size in MiB, default:
//   larger than the file, i.e. one whole-file request]

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/format.h"
#include "download/digests.h"
#include "download/downloader.h"
#include "testing/stand_in_server.h"

namespace {

using namespace quillsum;
using clockType = std::chrono::steady_clock;

long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds(clockType::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the calling thread: the hashing thread's own cost, which a
// busy machine does not inflate the way it does wall time.
double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct rates {
  double wall = 0;  // bytes per second of wall time
  double cpu = 0;   // bytes per second of this thread's CPU time
};

// Four digests over `total` bytes from a 64 KiB buffer, as the download
// feeds them.
rates inMemoryRate(std::int64_t total) {
  std::vector<char> buf(65536);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  auto d = download::fourDigests::make();
  if (!d) return {};
  const auto start = clockType::now();
  const double cpuStart = threadCPUSeconds();
  for (std::int64_t done = 0; done < total;
       done += static_cast<std::int64_t>(buf.size())) {
    if (!d->write(buf)) return {};
  }
  auto h = d->finish(total);
  const double s = seconds(clockType::now() - start);
  const double c = threadCPUSeconds() - cpuStart;
  return {static_cast<double>(total) / s, static_cast<double>(total) / c};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = 1 << 20;
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * mib;
  const std::int64_t chunk = argc > 2 ? std::atoll(argv[2]) * mib : size + 1;
  download::libraryScope curl;

  const std::string manifest = fmt::format(
      R"({{"files":[{{"bucket":"b","zone":"z","path":"/bench","name":"big.bin",)"
      R"("key":"big","chunk_size":{},"content":{{"seed":42,"size":{}}}}}]}})",
      chunk, size);
  auto srv = testing::standInServer::start(manifest);
  if (!srv) {
    std::fprintf(stderr, "stand-in: %s\n", srv.error().text().c_str());
    return 1;
  }
  auto client =
      download::httpClient::make({.insecure = false,
                                  .requestTimeout = std::chrono::minutes(30),
                                  .workers = 1});
  if (!client) return 1;
  const download::downloader d({.apiURL = (*srv)->url(),
                                .accessKey = "test-access",
                                .secretKey = "test-secret",
                                .owner = "bench"},
                               *client);
  const auto text = [](const char* s) {
    return nullText{.text = s, .present = true};
  };
  const firmware row{.ID = 1,
                     .Zone = text("z"),
                     .Bucket = text("b"),
                     .Path = text("/bench"),
                     .Name = text("big.bin"),
                     .Key = text("big"),
                     .ModifyTime = {}};

  // The machine's load may change during the run: the in-memory rate is
  // taken before and after the download and averaged.
  const rates memBefore = inMemoryRate(size / 4);
  const long rssBefore = peakRSSKiB();
  const auto start = clockType::now();
  const double cpuStart = threadCPUSeconds();
  auto h = d.hash(context(), row);
  const double took = seconds(clockType::now() - start);
  const double cpuTook = threadCPUSeconds() - cpuStart;
  const long rssPeak = peakRSSKiB();
  if (!h) {
    std::fprintf(stderr, "hash: %s\n", h.error().text().c_str());
    return 1;
  }
  const double netRate = static_cast<double>(size) / took;
  const double netCPURate = static_cast<double>(size) / cpuTook;
  const rates memAfter = inMemoryRate(size / 4);
  const double memRate = (memBefore.wall + memAfter.wall) / 2;
  const double memCPURate = (memBefore.cpu + memAfter.cpu) / 2;

  std::printf(
      "file            %lld MiB, %s\n", static_cast<long long>(size / mib),
      chunk > size ? "one whole-file request"
                   : fmt::format("chunks of {} MiB", chunk / mib).c_str());
  std::printf("hash over HTTP  %.2f s, %.1f MiB/s\n", took, netRate / mib);
  std::printf(
      "in memory       %.1f MiB/s (one thread, same digests; %.1f before, "
      "%.1f after)\n",
      memRate / mib, memBefore.wall / mib, memAfter.wall / mib);
  std::printf("ratio           %.3f (target >= 0.90)\n", netRate / memRate);
  std::printf("CPU-time ratio  %.3f (hashing thread: %.1f MiB/s per CPU "
              "second over HTTP, %.1f in memory)\n",
              netCPURate / memCPURate, netCPURate / mib, memCPURate / mib);
  std::printf(
      "peak RSS        %.1f MiB before, %.1f MiB while hashing "
      "(target < 32 MiB)\n",
      static_cast<double>(rssBefore) / 1024,
      static_cast<double>(rssPeak) / 1024);
  std::printf("sha256          %s\n", h->SHA256.c_str());
  return 0;
}

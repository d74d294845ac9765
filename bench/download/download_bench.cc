// Hashes one large generated file served by the stand-in over loopback and
// compares the rate with hashing bytes already in memory on one thread with
// the same digests; reports the process's peak resident memory.
//
//   download_bench [size in MiB, default 1024] [chunk size in MiB, default:
//   larger than the file, i.e. one whole-file request]

#include <sys/resource.h>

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

// Four digests over `total` bytes from a 64 KiB buffer, as the download
// feeds them.
double inMemoryRate(std::int64_t total) {
  std::vector<char> buf(65536);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  auto d = download::fourDigests::make();
  if (!d) return 0;
  const auto start = clockType::now();
  for (std::int64_t done = 0; done < total;
       done += static_cast<std::int64_t>(buf.size())) {
    if (!d->write(buf)) return 0;
  }
  auto h = d->finish(total);
  const double s = seconds(clockType::now() - start);
  return static_cast<double>(total) / s;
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
  const download::downloader d((*srv)->url(), "test-access", "test-secret",
                               "bench", *client);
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

  const long rssBefore = peakRSSKiB();
  const auto start = clockType::now();
  auto h = d.hash(context(), row);
  const double took = seconds(clockType::now() - start);
  const long rssPeak = peakRSSKiB();
  if (!h) {
    std::fprintf(stderr, "hash: %s\n", h.error().text().c_str());
    return 1;
  }
  const double netRate = static_cast<double>(size) / took;
  const double memRate = inMemoryRate(size);

  std::printf(
      "file            %lld MiB, %s\n", static_cast<long long>(size / mib),
      chunk > size ? "one whole-file request"
                   : fmt::format("chunks of {} MiB", chunk / mib).c_str());
  std::printf("hash over HTTP  %.2f s, %.1f MiB/s\n", took, netRate / mib);
  std::printf("in memory       %.1f MiB/s (one thread, same digests)\n",
              memRate / mib);
  std::printf("ratio           %.3f (target >= 0.90)\n", netRate / memRate);
  std::printf(
      "peak RSS        %.1f MiB before, %.1f MiB while hashing "
      "(target < 32 MiB)\n",
      static_cast<double>(rssBefore) / 1024,
      static_cast<double>(rssPeak) / 1024);
  std::printf("sha256          %s\n", h->SHA256.c_str());
  return 0;
}

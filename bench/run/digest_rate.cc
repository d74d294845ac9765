// Prints the machine's in-memory rate of MD5, SHA-1, SHA-256 and SHA-512
// fed together from a 64 KiB buffer into the tool's own digests, in bytes
// per second: the ceiling a download can reach per worker. With a thread
// count, that many threads hash at once and the combined rate is printed,
// which shows how far this machine's cores really scale.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "download/digests.h"

namespace {

// Through the digests the tool itself uses, so that the rate is the tool's:
// the project's kernel where this CPU runs it, OpenSSL otherwise.
void hashBytes(std::int64_t total) {
  std::vector<char> buf(65536);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  auto d = quillsum::download::fourDigests::make();
  if (!d) {
    std::fprintf(stderr, "digest_rate: %s\n", d.error().text().c_str());
    std::exit(1);
  }
  for (std::int64_t done = 0; done < total;
       done += static_cast<std::int64_t>(buf.size())) {
    if (!d->write(std::span<const char>(buf))) std::exit(1);
  }
  if (!d->finish(total)) std::exit(1);
}

}  // namespace

// digest_rate [bytes per thread] [threads]
int main(int argc, char** argv) {
  const std::int64_t total =
      argc > 1 ? std::atoll(argv[1]) : std::int64_t{1} << 30;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(hashBytes, total);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%.0f\n", static_cast<double>(total) * threads / seconds);
  return 0;
}

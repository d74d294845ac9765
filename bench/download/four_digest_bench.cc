// The four digests from a hot 64 KiB buffer, one path against another in
// alternating rounds, on as many threads as asked (each hashing its own
// stream): the rate a worker can reach, without the network.
//
//   four_digest_bench [threads=1] [rounds=15] [MiB per thread=256]
//                     [base=openssl] [path=automatic]
//
// Paths: openssl, automatic, shani, avx512, split2, split3 and split4 (the
// stream spread over the caller and one, two or three helper threads). Prints
// each round's rates and their ratio, then the median and range of the ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "download/digests.h"

namespace {

using quillsum::download::fourDigests;
using quillsum::download::digest::digestPath;

bool parsePath(std::string_view s, digestPath& p) {
  if (s == "openssl") {
    p = digestPath::openssl;
  } else if (s == "automatic") {
    p = digestPath::automatic;
  } else if (s == "shani") {
    p = digestPath::shaniKernel;
  } else if (s == "avx512") {
    p = digestPath::avx512Kernel;
  } else if (s == "split2") {
    p = digestPath::splitTwo;
  } else if (s == "split3") {
    p = digestPath::splitThree;
  } else if (s == "split4") {
    p = digestPath::splitFour;
  } else {
    return false;
  }
  return quillsum::download::digest::offers(p);
}

void hashStream(digestPath p, std::int64_t total) {
  std::vector<char> buf(65536);
  std::mt19937_64 rng(7);
  for (char& c : buf) c = static_cast<char>(rng());
  auto d = fourDigests::make(p);
  if (!d) std::abort();
  for (std::int64_t done = 0; done < total;
       done += static_cast<std::int64_t>(buf.size())) {
    if (!d->write(buf)) std::abort();
  }
  if (!d->finish(total)) std::abort();
}

// Bytes per second of all threads together.
double run(digestPath p, int threads, std::int64_t perThread) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back(hashStream, p, perThread);
  }
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return static_cast<double>(perThread) * threads / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::int64_t perThread =
      (argc > 3 ? std::atoll(argv[3]) : 256) * (std::int64_t{1} << 20);
  digestPath base = digestPath::openssl, path = digestPath::automatic;
  if (threads < 1 || rounds < 1 || perThread <= 0 ||
      (argc > 4 && !parsePath(argv[4], base)) ||
      (argc > 5 && !parsePath(argv[5], path))) {
    std::fprintf(stderr,
                 "usage: four_digest_bench [threads] [rounds] [MiB] [base] "
                 "[path] (paths: openssl automatic shani avx512 split2 split3 "
                 "split4, as "
                 "this CPU "
                 "offers)\n");
    return 2;
  }
  std::vector<double> baseRates, pathRates, ratios;
  std::printf("round  base-MB/s  path-MB/s  ratio\n");
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so that a drift of the machine within a
    // round does not favour one side.
    double b = 0, k = 0;
    if (r % 2 == 0) {
      b = run(base, threads, perThread);
      k = run(path, threads, perThread);
    } else {
      k = run(path, threads, perThread);
      b = run(base, threads, perThread);
    }
    baseRates.push_back(b);
    pathRates.push_back(k);
    ratios.push_back(k / b);
    std::printf("%-6d %-10.0f %-10.0f %.2f\n", r + 1, b / 1e6, k / 1e6, k / b);
    std::fflush(stdout);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "threads %d: base %.0f MB/s, path %.0f MB/s (medians); ratio median "
      "%.2f, range %.2f-%.2f\n",
      threads, median(baseRates) / 1e6, median(pathRates) / 1e6, median(ratios),
      *lo, *hi);
  return 0;
}

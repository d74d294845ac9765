// Prints the machine's in-memory rate of MD5, SHA-1, SHA-256 and SHA-512
// fed together from a 64 KiB buffer, in bytes per second: the ceiling a
// download can reach per worker. With a thread count, that many threads
// hash at once and the combined rate is printed, which shows how far this
// machine's cores really scale.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void hashBytes(std::int64_t total) {
  std::vector<unsigned char> buf(65536);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (unsigned char& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<unsigned char>(x);
  }
  // Fetched as the tool fetches them, once, outside the timed loop.
  EVP_MD* kinds[] = {EVP_MD_fetch(nullptr, "MD5", nullptr),
                     EVP_MD_fetch(nullptr, "SHA1", nullptr),
                     EVP_MD_fetch(nullptr, "SHA256", nullptr),
                     EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  EVP_MD_CTX* ctx[4];
  for (int i = 0; i < 4; ++i) {
    ctx[i] = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx[i], kinds[i], nullptr);
  }
  for (std::int64_t done = 0; done < total;
       done += static_cast<std::int64_t>(buf.size())) {
    for (EVP_MD_CTX* c : ctx) EVP_DigestUpdate(c, buf.data(), buf.size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n;
  for (EVP_MD_CTX* c : ctx) {
    EVP_DigestFinal_ex(c, out, &n);
    EVP_MD_CTX_free(c);
  }
  for (EVP_MD* k : kinds) EVP_MD_free(k);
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

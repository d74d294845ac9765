#include "download/digest/dispatch.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "download/digest/four_stream.h"
#include "download/digest/openssl_digests.h"

namespace quillsum::download::digest {

namespace {

struct knownAnswer {
  std::string_view input, md5, sha1, sha256, sha512;
};

// "abc" and the two-block messages of FIPS 180-2 reach both padding shapes
// (one block, and a length that spills into a second block).
constexpr knownAnswer knownAnswers[] = {
    {"abc", "900150983cd24fb0d6963f7d28e17f72",
     "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "03dd8807a93175fb062dfb55dc7d359c",
     "a49b2446a02c645bf419f995b67091253a04a259",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

bool answers(const digestBytes& d, const knownAnswer& a) {
  return hexText(d.md5) == a.md5 && hexText(d.sha1) == a.sha1 &&
         hexText(d.sha256) == a.sha256 && hexText(d.sha512) == a.sha512;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The SHA-NI variant without AVX-512 is not taken on its own: on this
// project's benchmark machine it hashed at 0.90-0.95 of OpenSSL's rate
// (bench/download/RESULTS.md), so a CPU without AVX-512 keeps OpenSSL.
const fourKernel* choose() {
  if (offers(digestPath::avx512Kernel) && passesSelfCheck(*avx512Kernel())) {
    return avx512Kernel();
  }
  return nullptr;
}

}  // namespace

bool passesSelfCheck(const fourKernel& k) {
  for (const knownAnswer& a : knownAnswers) {
    fourStream s(k);
    s.write(bytesOf(a.input), a.input.size());
    if (!answers(s.finish(), a)) return false;
  }
  // A few strides plus an uneven tail, fed in random pieces, so that both
  // the fused pass and the buffering between pieces are exercised.
  // Seeded from the clock: std::random_device may throw, and the buffer
  // needs to differ from run to run, not to be unpredictable.
  std::mt19937_64 rng(static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<unsigned char> buf(8192 + rng() % 256);
  for (unsigned char& c : buf) c = static_cast<unsigned char>(rng());
  auto ref = opensslDigests::make();
  if (!ref || !ref->write(buf)) return false;
  const auto want = ref->finish();
  if (!want) return false;
  fourStream s(k);
  for (std::size_t at = 0; at < buf.size();) {
    const std::size_t n = std::min<std::size_t>(rng() % 700, buf.size() - at);
    s.write(buf.data() + at, n);
    at += n;
  }
  return s.finish() == *want;
}

bool offers(digestPath p) {
  switch (p) {
    case digestPath::automatic:
    case digestPath::openssl:
    case digestPath::splitTwo:
    case digestPath::splitThree:
    case digestPath::splitFour:
      return true;
    case digestPath::shaniKernel:
      return shaniKernel() != nullptr && cpuOffers(cpuFeature::shaniKernel);
    case digestPath::avx512Kernel:
      return avx512Kernel() != nullptr && cpuOffers(cpuFeature::avx512Kernel);
  }
  return false;
}

const fourKernel* kernelFor(digestPath p) {
  switch (p) {
    case digestPath::automatic: {
      static const fourKernel* const chosen = choose();
      return chosen;
    }
    case digestPath::openssl:
    case digestPath::splitTwo:
    case digestPath::splitThree:
    case digestPath::splitFour:
      return nullptr;
    case digestPath::shaniKernel:
      return offers(p) ? shaniKernel() : nullptr;
    case digestPath::avx512Kernel:
      return offers(p) ? avx512Kernel() : nullptr;
  }
  return nullptr;
}

}  // namespace quillsum::download::digest

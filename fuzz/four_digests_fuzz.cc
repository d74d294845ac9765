// The four digests on every path this CPU offers, the kernels and the
// stream split over two, three and four threads, fed in pieces cut at points
// the input chooses, against OpenSSL's digests of the whole content. The first
// byte says how many cuts (up to 15) and each cut takes the next two bytes as
// the length of a piece; the rest is the content.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "download/digest/dispatch.h"
#include "download/digest/four_stream.h"
#include "download/digest/openssl_digests.h"
#include "download/digest/split_digests.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quillsum::download::digest;
  using quillsum::fuzz::require;
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::size_t> pieces;
  if (!in.empty()) {
    std::size_t cuts = in[0] % 16;
    in = in.subspan(1);
    for (; cuts > 0 && in.size() >= 2; --cuts) {
      pieces.push_back(in[0] | (std::size_t{in[1]} << 8));
      in = in.subspan(2);
    }
  }
  auto ref = opensslDigests::make();
  require(ref.has_value(), "OpenSSL computes the four digests");
  require(ref->write(in).has_value(), "OpenSSL takes the content");
  const auto want = ref->finish();
  require(want.has_value(), "OpenSSL finishes");

  for (const digestPath p : {digestPath::shaniKernel, digestPath::avx512Kernel,
                             digestPath::automatic}) {
    const fourKernel* k = kernelFor(p);
    if (k == nullptr) continue;
    fourStream s(*k);
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      const std::size_t take = n < in.size() - at ? n : in.size() - at;
      s.write(in.data() + at, take);
      at += take;
    }
    s.write(in.data() + at, in.size() - at);
    require(s.finish() == *want, "the kernel's digests are OpenSSL's");
  }
  for (const int helpers : {1, 2, 3}) {
    auto s = splitDigests::make(helpers);
    require(s.has_value(), "the split stream gets its helpers");
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      const std::size_t take = n < in.size() - at ? n : in.size() - at;
      require(s->write(in.subspan(at, take)).has_value(),
              "the split stream takes a piece");
      at += take;
    }
    require(s->write(in.subspan(at)).has_value(),
            "the split stream takes the rest");
    const auto got = s->finish();
    require(got.has_value() && *got == *want,
            "the split stream's digests are OpenSSL's");
  }
  return 0;
}

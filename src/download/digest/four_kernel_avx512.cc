// Compiled with -msha -msse4.1 -mavx512f -mavx512vl -mbmi2 (see
// CMakeLists.txt). MD5 and SHA-512 both want the scalar units, so SHA-512's
// rounds run on one lane of the vector registers, where AVX-512's rotates
// and three-input logic make a round about as short as on the scalar side.
#include "download/digest/four_rounds.h"

namespace quillsum::download::digest {

namespace {

// 64-bit words in lane 0 of xmm registers; the other lane is unused.
struct laneWords {
  using word = __m128i;
  static word load(const unsigned char* p) {
    return _mm_cvtsi64_si128(static_cast<long long>(loadBE64(p)));
  }
  static word constant(std::uint64_t k) {
    return _mm_cvtsi64_si128(static_cast<long long>(k));
  }
  static word add(word x, word y) { return _mm_add_epi64(x, y); }
  static word xor3(word x, word y, word z) {
    return _mm_ternarylogic_epi64(x, y, z, 0x96);
  }
  static word bigSigma0(word x) {
    return xor3(_mm_ror_epi64(x, 28), _mm_ror_epi64(x, 34),
                _mm_ror_epi64(x, 39));
  }
  static word bigSigma1(word x) {
    return xor3(_mm_ror_epi64(x, 14), _mm_ror_epi64(x, 18),
                _mm_ror_epi64(x, 41));
  }
  static word smallSigma0(word x) {
    return xor3(_mm_ror_epi64(x, 1), _mm_ror_epi64(x, 8), _mm_srli_epi64(x, 7));
  }
  static word smallSigma1(word x) {
    return xor3(_mm_ror_epi64(x, 19), _mm_ror_epi64(x, 61),
                _mm_srli_epi64(x, 6));
  }
  // e ? f : g, and the majority of three, as one ternary-logic instruction.
  static word choose(word e, word f, word g) {
    return _mm_ternarylogic_epi64(e, f, g, 0xCA);
  }
  static word majority(word a, word b, word c) {
    return _mm_ternarylogic_epi64(a, b, c, 0xE8);
  }
  static word in(std::uint64_t x) {
    return _mm_cvtsi64_si128(static_cast<long long>(x));
  }
  static std::uint64_t out(word x) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
  }
};

constexpr int avx512Slots = 16;

const fourKernel avx512{
    .name = "avx-512",
    .strides = strides<laneWords, avx512Slots>,
    .md5 = md5Blocks,
    .sha1 = sha1Blocks,
    .sha256 = sha256Blocks,
    .sha512 = sha512Blocks<laneWords>,
};

}  // namespace

const fourKernel* avx512Kernel() { return &avx512; }

}  // namespace quillsum::download::digest

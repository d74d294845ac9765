// Compiled with -msha -mssse3 -msse4.1 -mavx512f -mavx512vl -mbmi2 (see
// CMakeLists.txt): as the SHA-NI variant, with BMI2's three-operand rotates
// for MD5 and SHA-512's rounds and AVX-512's rotates and three-way xor for
// SHA-512's message schedule. (MD5 on a vector lane, with one ternary-logic
// instruction per step function, ran at half the scalar rate on this
// machine's processor: the vector units' longer latency lies on MD5's chain.)
#include "download/digest/four_rounds.h"

namespace quillsum::download::digest {

namespace {

// SHA-512's schedule with AVX-512's rotates and three-way xor.
struct scheduleAVX512 {
  static __m128i sigma0(__m128i x) {
    return _mm_ternarylogic_epi64(_mm_ror_epi64(x, 1), _mm_ror_epi64(x, 8),
                                  _mm_srli_epi64(x, 7), 0x96);
  }
  static __m128i sigma1(__m128i x) {
    return _mm_ternarylogic_epi64(_mm_ror_epi64(x, 19), _mm_ror_epi64(x, 61),
                                  _mm_srli_epi64(x, 6), 0x96);
  }
};

// Slots per 128 bytes; bench/download/RESULTS.md has how they were chosen.
constexpr int avx512Slots = 16;

const fourKernel avx512{
    .name = "avx-512",
    .strides = strides<scheduleAVX512, avx512Slots>,
    .md5 = md5Blocks,
    .sha1 = sha1Blocks,
    .sha256 = sha256Blocks,
    .sha512 = sha512Blocks<scheduleAVX512>,
};

}  // namespace

const fourKernel* avx512Kernel() { return &avx512; }

}  // namespace quillsum::download::digest

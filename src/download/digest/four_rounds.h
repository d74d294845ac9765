/*
 * Advances the MD5, SHA-1, SHA-256 and SHA-512 states held in one fourState over whole message
 * blocks; buffering and padding are left to the caller. strides moves the state into per-algorithm
 * lanes, has strideSlots interleave the steps of each 128-byte stride, and writes the lanes back
 * after the last one; the single-algorithm block functions follow the same path with one set of
 * lanes. Steps must run in ascending order on the same lanes: step 0 saves the chaining value,
 * later steps consume message words prepared by earlier ones, and the last step adds the saved
 * value back.
 */
#pragma once

// The four algorithms' steps as templates over the step number, so that a
// kernel can lay the steps of all four out in one straight-line body and
// the compiler sees every register rotation and constant at compile time.
//
// Only the kernel files include this, each compiled for its own
// instruction set. Everything here has internal linkage on purpose: a
// shared inline copy built for AVX-512 could otherwise be picked by the
// linker for code that runs on every CPU.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "download/digest/four_kernel.h"

namespace quillsum::download::digest {
namespace {

constexpr std::uint32_t md5K[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu,
    0x4787c62au, 0xa8304613u, 0xfd469501u, 0x698098d8u, 0x8b44f7afu,
    0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu,
    0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau,
    0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u,
    0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u,
    0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u,
    0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u, 0x432aff97u,
    0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du,
    0x85845dd1u, 0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u,
    0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// sha256Step reads four entries at a time, group J starting at entry 4J, through an aligned load,
// so the 16-byte alignment is a requirement.
alignas(16) constexpr std::uint32_t sha256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu,
    0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u, 0xd807aa98u, 0x12835b01u,
    0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u,
    0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu,
    0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u,
    0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u,
    0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u,
    0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u, 0x1e376c08u,
    0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu,
    0x682e6ff3u, 0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
    0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// Read in pairs by sha512StorePair, again through an aligned load.
alignas(16) constexpr std::uint64_t sha512K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full,
    0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull, 0x59f111f1b605d019ull,
    0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull,
    0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull,
    0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull, 0x2de92c6f592b0275ull,
    0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full,
    0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull,
    0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull,
    0x92722c851482353bull, 0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull,
    0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull,
    0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull,
    0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull,
    0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull,
    0xc67178f2e372532bull, 0xca273eceea26619cull, 0xd186b8c721c0c207ull,
    0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull,
    0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull,
    0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

// Memory order on x86 is little-endian, which is MD5's word order, so no byte swap is needed as in
// the SHA loads. The memcpy allows any alignment of p.
[[gnu::always_inline]] inline std::uint32_t loadLE32(const unsigned char* p) {
  std::uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// N must lie in 1 to 63: with 0 the left shift would be by 64, which is undefined.
template <int N>
[[gnu::always_inline]] inline std::uint64_t rotr64(std::uint64_t x) {
  return (x >> N) | (x << (64 - N));
}

// --- MD5: 64 dependent steps on the scalar units ---

// 32-bit words in general-purpose registers: on a vector lane MD5 ran at
// half this rate (bench/download/RESULTS.md).
struct md5Lanes {
  // The slots of v change roles from step to step; save is the chaining value from the start of
  // the block.
  std::uint32_t v[4], save[4];
};

// A step is written as calls to these rather than as one expression: g++ 12
// then allocates the fused loop's registers as in the kernel whose rates
// bench/download/RESULTS.md records, instruction for instruction. Written
// as plain expressions, the same operations come out with about a dozen
// more moves and stack accesses in the loop.
inline std::uint32_t md5Load(const unsigned char* p) { return loadLE32(p); }
inline std::uint32_t md5Word32(std::uint32_t x) { return x; }
inline std::uint32_t md5Add(std::uint32_t x, std::uint32_t y) { return x + y; }
// S comes from md5Shift and lies in 4 to 23, so neither shift reaches the undefined count of 32.
template <int S>
inline std::uint32_t md5Rotl(std::uint32_t x) {
  return (x << S) | (x >> (32 - S));
}
// A bitwise choice with a single AND: where b is 1, d ^ (c ^ d) leaves c; where b is 0, d remains.
inline std::uint32_t md5F(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return d ^ (b & (c ^ d));
}
// The same choice with d as the selector: 1 takes the bit of b, 0 that of c.
inline std::uint32_t md5G(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return c ^ (d & (b ^ c));
}
inline std::uint32_t md5H(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return b ^ c ^ d;
}
inline std::uint32_t md5I(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return c ^ (b | ~d);
}

constexpr int md5Shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Which of the block's 16 words step i reads. Each group of 16 steps visits every word once, since
// the factors 5, 3 and 7 are odd: step 17 reads 86 % 16 = 6, step 32 reads 101 % 16 = 5, step 49
// reads 343 % 16 = 7.
constexpr int md5Word(int i) {
  if (i < 16) return i;
  if (i < 32) return (5 * i + 1) % 16;
  if (i < 48) return (3 * i + 5) % 16;
  return (7 * i) % 16;
}

// Step I of a block; the four words rotate through v by index, not by moves.
template <int I>
[[gnu::always_inline]] inline void md5Step(md5Lanes& m,
                                           const unsigned char* block) {
  // Step 0 finds a, b, c, d in slots 0, 1, 2, 3 and step 1 in 3, 0, 1, 2, because the slot just
  // written serves as the next b. 64 is a multiple of 4, so after a block the roles are back in
  // their first slots and match save.
  constexpr int a = (0 - I) & 3, b = (1 - I) & 3, c = (2 - I) & 3,
                d = (3 - I) & 3;
  if constexpr (I == 0) {
    for (int i = 0; i < 4; ++i) m.save[i] = m.v[i];
  }
  std::uint32_t f;
  if constexpr (I < 16) {
    f = md5F(m.v[b], m.v[c], m.v[d]);
  } else if constexpr (I < 32) {
    f = md5G(m.v[b], m.v[c], m.v[d]);
  } else if constexpr (I < 48) {
    f = md5H(m.v[b], m.v[c], m.v[d]);
  } else {
    f = md5I(m.v[b], m.v[c], m.v[d]);
  }
  const std::uint32_t x =
      md5Add(md5Add(m.v[a], f),
             md5Add(md5Word32(md5K[I]), md5Load(block + 4 * md5Word(I))));
  m.v[a] = md5Add(m.v[b], md5Rotl<md5Shift[I]>(x));
  // The sums are the chaining value that step 0 of the next block saves.
  if constexpr (I == 63) {
    for (int i = 0; i < 4; ++i) m.v[i] = md5Add(m.v[i], m.save[i]);
  }
}

// --- SHA-1 with SHA-NI: 20 four-round steps per block ---

struct sha1Lanes {
  // abcd keeps a in its top lane. The two e registers alternate by step parity: one feeds the
  // current rounds, the other keeps the state that yields the next E. m is a ring in which words
  // 4g to 4g+3 sit in m[g % 4].
  __m128i abcd, e[2], m[4], abcdSave, eSave;
};

template <int J>
[[gnu::always_inline]] inline void sha1Step(sha1Lanes& s,
                                            const unsigned char* block) {
  // e[0] holds E at the start of each block: sha1In puts it there, and step 19 leaves it there
  // because (19 + 1) % 2 is 0.
  if constexpr (J == 0) {
    s.abcdSave = s.abcd;
    s.eSave = s.e[0];
  }
  if constexpr (J < 4) {
    // Reverses all 16 bytes, which turns the big-endian words into native ones and puts the
    // earliest word in the top lane, where the SHA-1 instructions take it first.
    const __m128i swap =
        _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    s.m[J] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * J)),
        swap);
  }
  // In step 0, E is the chaining value itself and is simply added. Later it is the a of four
  // rounds earlier, which sha1nexte first rotates left by 30. The plain add needs the lower three
  // lanes of e[0] to be zero, or it would alter message words 1 to 3.
  if constexpr (J == 0) {
    s.e[0] = _mm_add_epi32(s.e[0], s.m[0]);
  } else {
    s.e[J % 2] = _mm_sha1nexte_epu32(s.e[J % 2], s.m[J % 4]);
  }
  // Must be taken before the rounds below replace abcd: its top lane becomes E four rounds on.
  s.e[(J + 1) % 2] = s.abcd;
  // Message words 4(J+1)..4(J+1)+3 are finished one step before they are
  // needed; msg1 and the xor prepare them two and one steps earlier.
  if constexpr (J >= 3 && J <= 18) {
    // For words 16 to 19, step 1 applies msg1 to m[0], step 2 xors in m[2], and step 3 finishes
    // them here with m[3]. The bounds of the three conditions are those steps carried on up to
    // words 76 to 79, which step 18 completes.
    s.m[(J + 1) % 4] = _mm_sha1msg2_epu32(s.m[(J + 1) % 4], s.m[J % 4]);
  }
  // J / 5 selects the round function and constant, 0 to 3, each for five steps or 20 rounds. The
  // instruction takes it as an immediate, so it has to be a compile-time constant.
  s.abcd = _mm_sha1rnds4_epu32(s.abcd, s.e[J % 2], J / 5);
  if constexpr (J >= 1 && J <= 16) {
    s.m[(J + 3) % 4] = _mm_sha1msg1_epu32(s.m[(J + 3) % 4], s.m[J % 4]);
  }
  if constexpr (J >= 2 && J <= 17) {
    s.m[(J + 2) % 4] = _mm_xor_si128(s.m[(J + 2) % 4], s.m[J % 4]);
  }
  if constexpr (J == 19) {
    // e[0] is the abcd from before the last four rounds; its rotated top lane plus eSave is the
    // new E. The lower lanes are copied from eSave and so stay zero, as step 0 of the next block
    // needs.
    s.e[0] = _mm_sha1nexte_epu32(s.e[0], s.eSave);
    s.abcd = _mm_add_epi32(s.abcd, s.abcdSave);
  }
}

// --- SHA-256 with SHA-NI: 16 four-round steps per block ---

struct sha256Lanes {
  // From the top lane down the registers hold a, b, e, f and c, d, g, h, the split that the
  // SHA-256 round instruction works on. m is a ring as in sha1Lanes.
  __m128i abef, cdgh, m[4], abefSave, cdghSave;
};

template <int J>
[[gnu::always_inline]] inline void sha256Step(sha256Lanes& s,
                                              const unsigned char* block) {
  if constexpr (J == 0) {
    s.abefSave = s.abef;
    s.cdghSave = s.cdgh;
  }
  if constexpr (J < 4) {
    // Reverses the bytes inside each word but keeps the word order, so the earliest word is in the
    // lowest lane, the opposite of sha1Step.
    const __m128i swap =
        _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    s.m[J] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * J)),
        swap);
  }
  __m128i msg = _mm_add_epi32(
      s.m[J % 4],
      _mm_load_si128(reinterpret_cast<const __m128i*>(sha256K) + J));
  // Two rounds, fed by the two low lanes of msg. The result is the new ABEF, while the old ABEF is
  // by definition the new CDGH, so the two variables trade roles here and trade back at the second
  // call.
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, msg);
  // Finishes the words for step J + 1; t supplies those seven places back, at J = 3 words 9 to 12
  // for words 16 to 19. This must come before the msg1 below, which overwrites m[(J + 3) % 4]
  // while t still needs its original words.
  if constexpr (J >= 3 && J <= 14) {
    const __m128i t = _mm_alignr_epi8(s.m[J % 4], s.m[(J + 3) % 4], 4);
    s.m[(J + 1) % 4] =
        _mm_sha256msg2_epu32(_mm_add_epi32(s.m[(J + 1) % 4], t), s.m[J % 4]);
  }
  // Brings the upper two sums down to the lanes that the next two rounds read.
  msg = _mm_shuffle_epi32(msg, 0x0E);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, msg);
  if constexpr (J >= 1 && J <= 12) {
    s.m[(J + 3) % 4] = _mm_sha256msg1_epu32(s.m[(J + 3) % 4], s.m[J % 4]);
  }
  if constexpr (J == 15) {
    s.abef = _mm_add_epi32(s.abef, s.abefSave);
    s.cdgh = _mm_add_epi32(s.cdgh, s.cdghSave);
  }
}

// --- SHA-512: 80 rounds on the scalar units, the message schedule two
// words at a time in vector registers ---

// The schedule's vector steps without AVX-512: rotates are two shifts.
struct scheduleSSE {
  // Rotate right by 1 (right 1, left 63), rotate right by 8 (right 8, left 56) and shift right by
  // 7. The halves of a rotate share no bits, so xor joins them as an or would.
  static __m128i sigma0(__m128i x) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, 1), _mm_srli_epi64(x, 7)),
                      _mm_srli_epi64(x, 8)),
        _mm_xor_si128(_mm_slli_epi64(x, 63), _mm_slli_epi64(x, 56)));
  }
  // Rotates by 19 and 61 and a shift by 6, joined the same way.
  static __m128i sigma1(__m128i x) {
    return _mm_xor_si128(
        _mm_xor_si128(
            _mm_xor_si128(_mm_srli_epi64(x, 19), _mm_srli_epi64(x, 61)),
            _mm_srli_epi64(x, 6)),
        _mm_xor_si128(_mm_slli_epi64(x, 45), _mm_slli_epi64(x, 3)));
  }
};

// P is a type with static sigma0 and sigma1 over pairs of 64-bit words, such as scheduleSSE.
template <class P>
struct sha512Lanes {
  std::uint64_t v[8], save[8];
  std::uint64_t abXor;  // a ^ b of the round before, which is b ^ c now
  __m128i m[8];         // message words 2k and 2k+1 in m[k % 8]
  alignas(16) std::uint64_t wk[80];  // each round's message word plus K
};

[[gnu::always_inline]] inline __m128i sha512LoadPair(const unsigned char* p) {
  // Reverses the bytes within each 64-bit word; the earlier word stays in the low lane.
  const __m128i swap =
      _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                          swap);
}

// K counts pairs of words, 0 to 39. It must run while m[K % 8] still holds pair K, before pair K +
// 8 takes its place.
template <class P, int K>
[[gnu::always_inline]] inline void sha512StorePair(sha512Lanes<P>& s) {
  _mm_store_si128(
      reinterpret_cast<__m128i*>(s.wk + 2 * K),
      _mm_add_epi64(s.m[K % 8], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                    sha512K + 2 * K))));
}

template <class P, int I>
[[gnu::always_inline]] inline void sha512Step(sha512Lanes<P>& s,
                                              const unsigned char* block) {
  // Roles rotate as in md5Step, with a period of 8: step 1 finds a in slot 7 and b in slot 0. 80
  // is a multiple of 8, so v and save line up again at the end.
  constexpr int a = (0 - I) & 7, b = (1 - I) & 7, c = (2 - I) & 7,
                d = (3 - I) & 7, e = (4 - I) & 7, f = (5 - I) & 7,
                g = (6 - I) & 7, h = (7 - I) & 7;
  if constexpr (I == 0) {
    for (int i = 0; i < 8; ++i) s.save[i] = s.v[i];
    // Step 0 has no round before it in this block, so b ^ c is computed directly.
    s.abXor = s.v[b] ^ s.v[c];
    // The whole block is loaded first because the schedule code further down already reads m[7],
    // words 14 and 15, in this same step.
    s.m[0] = sha512LoadPair(block);
    s.m[1] = sha512LoadPair(block + 16);
    s.m[2] = sha512LoadPair(block + 32);
    s.m[3] = sha512LoadPair(block + 48);
    s.m[4] = sha512LoadPair(block + 64);
    s.m[5] = sha512LoadPair(block + 80);
    s.m[6] = sha512LoadPair(block + 96);
    s.m[7] = sha512LoadPair(block + 112);
    sha512StorePair<P, 0>(s);
    sha512StorePair<P, 1>(s);
    sha512StorePair<P, 2>(s);
    sha512StorePair<P, 3>(s);
    sha512StorePair<P, 4>(s);
    sha512StorePair<P, 5>(s);
    sha512StorePair<P, 6>(s);
    sha512StorePair<P, 7>(s);
  }
  // Words 2k and 2k+1, sixteen rounds before they are needed.
  if constexpr (I % 2 == 0 && I <= 62) {
    // At I = 0, k is 8 and w is m[0], words 0 and 1, to become words 16 and 17. The odd distances
    // straddle two registers: w15 is words 1 and 2, w7 is words 9 and 10. m[(k - 1) % 8] gives
    // words 14 and 15.
    constexpr int k = I / 2 + 8;
    __m128i& w = s.m[k % 8];
    const __m128i w15 = _mm_alignr_epi8(s.m[(k - 7) % 8], w, 8);
    const __m128i w7 = _mm_alignr_epi8(s.m[(k - 3) % 8], s.m[(k - 4) % 8], 8);
    w = _mm_add_epi64(_mm_add_epi64(w, P::sigma0(w15)),
                      _mm_add_epi64(w7, P::sigma1(s.m[(k - 1) % 8])));
    sha512StorePair<P, k>(s);
  }
  const std::uint64_t e1 =
      rotr64<14>(s.v[e]) ^ rotr64<18>(s.v[e]) ^ rotr64<41>(s.v[e]);
  const std::uint64_t ch = s.v[g] ^ (s.v[e] & (s.v[f] ^ s.v[g]));
  const std::uint64_t t1 = s.v[h] + s.wk[I] + e1 + ch;
  const std::uint64_t a0 =
      rotr64<28>(s.v[a]) ^ rotr64<34>(s.v[a]) ^ rotr64<39>(s.v[a]);
  const std::uint64_t ab = s.v[a] ^ s.v[b];
  // The majority of a, b and c: where a equals b, or b equals c, the result is b; where b differs
  // from both, it is flipped to their value.
  const std::uint64_t maj = s.v[b] ^ (ab & s.abXor);
  // This step's a and b are the next step's b and c, so the xor carries over.
  s.abXor = ab;
  // This slot is the next step's e and the slot of h its a. The old h was already consumed in t1,
  // so it can be overwritten.
  s.v[d] += t1;
  s.v[h] = t1 + a0 + maj;
  if constexpr (I == 79) {
    for (int i = 0; i < 8; ++i) s.v[i] += s.save[i];
  }
}

// --- moving the state in and out of the lanes ---

[[gnu::always_inline]] inline md5Lanes md5In(const fourState& st) {
  md5Lanes m{};
  for (int i = 0; i < 4; ++i) m.v[i] = md5Word32(st.md5[i]);
  return m;
}

[[gnu::always_inline]] inline void md5Out(const md5Lanes& m, fourState& st) {
  for (int i = 0; i < 4; ++i) st.md5[i] = md5Word32(m.v[i]);
}

[[gnu::always_inline]] inline sha1Lanes sha1In(const fourState& st) {
  sha1Lanes s{};
  // 0x1B reverses the four words, which puts a in the top lane.
  s.abcd = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(st.sha1)), 0x1B);
  // The zero lanes matter: step 0 adds the whole register to message words 0 to 3.
  s.e[0] = _mm_set_epi32(static_cast<int>(st.sha1[4]), 0, 0, 0);
  return s;
}

[[gnu::always_inline]] inline void sha1Out(const sha1Lanes& s, fourState& st) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st.sha1),
                   _mm_shuffle_epi32(s.abcd, 0x1B));
  st.sha1[4] = static_cast<std::uint32_t>(_mm_extract_epi32(s.e[0], 3));
}

[[gnu::always_inline]] inline sha256Lanes sha256In(const fourState& st) {
  sha256Lanes s{};
  const __m128i abcd =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(st.sha256));
  const __m128i efgh =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(st.sha256 + 4));
  // From the top lane down, cdab is c, d, a, b and hgfe is e, f, g, h. The alignr joins a, b with
  // e, f, and the blend joins c, d with g, h.
  const __m128i cdab = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  s.abef = _mm_alignr_epi8(cdab, hgfe, 8);
  s.cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  return s;
}

[[gnu::always_inline]] inline void sha256Out(const sha256Lanes& s,
                                             fourState& st) {
  // The reverse of sha256In. From the lowest lane up, feba is a, b, e, f and dchg is g, h, c, d,
  // so the blend gives a to d and the alignr e to h.
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st.sha256),
                   _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st.sha256 + 4),
                   _mm_alignr_epi8(dchg, feba, 8));
}

// Sets v alone; the steps write the other members before they read them.
template <class P>
[[gnu::always_inline]] inline void sha512In(const fourState& st,
                                            sha512Lanes<P>& s) {
  for (int i = 0; i < 8; ++i) s.v[i] = st.sha512[i];
}

template <class P>
[[gnu::always_inline]] inline void sha512Out(const sha512Lanes<P>& s,
                                             fourState& st) {
  for (int i = 0; i < 8; ++i) st.sha512[i] = s.v[i];
}

// --- laying the steps out ---

// Steps From..To-1 of each algorithm over one 128-byte stride: MD5, SHA-1
// and SHA-256 number their steps across the stride's two blocks.
template <int From, int To>
[[gnu::always_inline]] inline void md5Steps(md5Lanes& m,
                                            const unsigned char* p) {
  if constexpr (From < To) {
    // Step 70 of a stride is step 6 of the block at p + 64. Step 64 becomes step 0 again and saves
    // the chaining value that step 63 has just completed.
    md5Step<From % 64>(m, p + 64 * (From / 64));
    md5Steps<From + 1, To>(m, p);
  }
}

template <int From, int To>
[[gnu::always_inline]] inline void sha1Steps(sha1Lanes& s,
                                             const unsigned char* p) {
  if constexpr (From < To) {
    sha1Step<From % 20>(s, p + 64 * (From / 20));
    sha1Steps<From + 1, To>(s, p);
  }
}

template <int From, int To>
[[gnu::always_inline]] inline void sha256Steps(sha256Lanes& s,
                                               const unsigned char* p) {
  if constexpr (From < To) {
    sha256Step<From % 16>(s, p + 64 * (From / 16));
    sha256Steps<From + 1, To>(s, p);
  }
}

template <class P, int From, int To>
[[gnu::always_inline]] inline void sha512Steps(sha512Lanes<P>& s,
                                               const unsigned char* p) {
  if constexpr (From < To) {
    // A stride is a single SHA-512 block, so the step number needs no reduction.
    sha512Step<P, From>(s, p);
    sha512Steps<P, From + 1, To>(s, p);
  }
}

// Slot S of N: each algorithm's share of the stride's steps, so that the
// four dependency chains advance side by side. N = 1 runs them one after
// another.
template <class P, int S, int N>
[[gnu::always_inline]] inline void strideSlots(md5Lanes& md5, sha1Lanes& sha1,
                                               sha256Lanes& sha256,
                                               sha512Lanes<P>& sha512,
                                               const unsigned char* p) {
  if constexpr (S < N) {
    // With N = 16 a slot takes 8 MD5, 2 SHA-256 and 5 SHA-512 steps. SHA-1's 40 do not divide
    // evenly: slot 0 takes steps 0 and 1, slot 1 takes 2 to 4. One slot's end is the same
    // expression as the next one's start, so no step is skipped or repeated, whatever N is.
    md5Steps<128 * S / N, 128 * (S + 1) / N>(md5, p);
    sha1Steps<40 * S / N, 40 * (S + 1) / N>(sha1, p);
    sha256Steps<32 * S / N, 32 * (S + 1) / N>(sha256, p);
    sha512Steps<P, 80 * S / N, 80 * (S + 1) / N>(sha512, p);
    strideSlots<P, S + 1, N>(md5, sha1, sha256, sha512, p);
  }
}

// Reads 128 * count bytes from p, at any alignment. The state is converted once at each end and
// stays in the lanes between strides; a count of 0 leaves it unchanged.
template <class P, int N>
void strides(fourState& st, const unsigned char* p, std::size_t count) {
  md5Lanes md5 = md5In(st);
  sha1Lanes sha1 = sha1In(st);
  sha256Lanes sha256 = sha256In(st);
  sha512Lanes<P> sha512;
  sha512In(st, sha512);
  for (; count > 0; --count, p += 128) {
    strideSlots<P, 0, N>(md5, sha1, sha256, sha512, p);
  }
  md5Out(md5, st);
  sha1Out(sha1, st);
  sha256Out(sha256, st);
  sha512Out(sha512, st);
}

// Each algorithm alone, for the blocks of the padded end.
void md5Blocks(fourState& st, const unsigned char* p, std::size_t blocks) {
  md5Lanes m = md5In(st);
  // All 64 steps have From / 64 equal to 0, so they stay on the block at p and the loop does the
  // advancing.
  for (; blocks > 0; --blocks, p += 64) md5Steps<0, 64>(m, p);
  md5Out(m, st);
}

void sha1Blocks(fourState& st, const unsigned char* p, std::size_t blocks) {
  sha1Lanes s = sha1In(st);
  for (; blocks > 0; --blocks, p += 64) sha1Steps<0, 20>(s, p);
  sha1Out(s, st);
}

void sha256Blocks(fourState& st, const unsigned char* p, std::size_t blocks) {
  sha256Lanes s = sha256In(st);
  for (; blocks > 0; --blocks, p += 64) sha256Steps<0, 16>(s, p);
  sha256Out(s, st);
}

template <class P>
void sha512Blocks(fourState& st, const unsigned char* p, std::size_t blocks) {
  sha512Lanes<P> s;
  sha512In(st, s);
  // blocks counts SHA-512's own 128-byte blocks here, against 64 bytes for the other three.
  for (; blocks > 0; --blocks, p += 128) sha512Steps<P, 0, 80>(s, p);
  sha512Out(s, st);
}

}  // namespace
}  // namespace quillsum::download::digest

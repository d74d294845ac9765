/*
 * Computes MD5, SHA-1, SHA-256 and SHA-512 together over a stream given in pieces. write() passes
 * whole 128-byte strides to the kernel and keeps the remainder in pending, so finish() has less
 * than one stride left to pad. finish() then pads that remainder separately for each algorithm,
 * because block size, length field and byte order differ, and writes out the state words.
 */
#include "download/digest/four_stream.h"

#include <cstring>

namespace quillsum::download::digest {

namespace {

constexpr fourState initialState{
    .md5 = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u},
    .sha1 = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u},
    .sha256 = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu,
               0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u},
    .sha512 = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull,
               0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
               0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
               0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull},
};

void putBE(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) {
    p[i] = static_cast<unsigned char>(v);
  }
}

void putLE(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// The last bytes of a 64-byte-block algorithm, padded: a 1 bit, zeros, and
// the length in bits in the last 8 bytes; one block or two.
template <class Blocks>
void finishBlocks64(fourState& st, Blocks blocks, const unsigned char* tail,
                    std::size_t n, std::uint64_t total, bool bigEndian) {
  // The tail can hold up to 127 bytes, so one whole 64-byte block may come before the padding: n =
  // 100 hashes 64 bytes and pads the other 36.
  if (n >= 64) {
    blocks(st, tail, 1);
    tail += 64;
    n -= 64;
  }
  unsigned char pad[128] = {};
  std::memcpy(pad, tail, n);
  pad[n] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: n = 55 just fills one block, n = 56 needs a
  // second.
  const std::size_t size = n < 56 ? 64 : 128;
  if (bigEndian) {
    putBE(pad + size - 8, total << 3, 8);
  } else {
    putLE(pad + size - 8, total << 3, 8);
  }
  blocks(st, pad, size / 64);
}

}  // namespace

fourStream::fourStream(const fourKernel& k) : kernel(&k), st(initialState) {}

void fourStream::write(const unsigned char* p, std::size_t n) {
  if (n == 0) return;  // p may be null then, which memcpy must not see
  total += n;
  if (used > 0) {
    const std::size_t take = n < 128 - used ? n : 128 - used;
    std::memcpy(pending + used, p, take);
    used += take;
    p += take;
    n -= take;
    // Still short of a stride, so the bytes wait; going on would hash a partly filled buffer and
    // reset used.
    if (used < 128) return;
    kernel->strides(st, pending, 1);
    used = 0;
  }
  if (n >= 128) {
    kernel->strides(st, p, n / 128);
    p += n / 128 * 128;
    n %= 128;
  }
  if (n > 0) std::memcpy(pending, p, n);
  used = n;
}

digestBytes fourStream::finish() {
  finishBlocks64(st, kernel->md5, pending, used, total, false);
  finishBlocks64(st, kernel->sha1, pending, used, total, true);
  finishBlocks64(st, kernel->sha256, pending, used, total, true);

  unsigned char pad[256] = {};
  std::memcpy(pad, pending, used);
  pad[used] = 0x80;
  const std::size_t size = used < 112 ? 128 : 256;
  // The length in bits takes 16 bytes here: the shift by 3 below loses the top three bits of
  // total, which go into the upper half.
  putBE(pad + size - 16, total >> 61, 8);
  putBE(pad + size - 8, total << 3, 8);
  kernel->sha512(st, pad, size / 128);

  digestBytes out;
  for (int i = 0; i < 4; ++i) putLE(out.md5.data() + 4 * i, st.md5[i], 4);
  for (int i = 0; i < 5; ++i) putBE(out.sha1.data() + 4 * i, st.sha1[i], 4);
  for (int i = 0; i < 8; ++i) putBE(out.sha256.data() + 4 * i, st.sha256[i], 4);
  for (int i = 0; i < 8; ++i) putBE(out.sha512.data() + 8 * i, st.sha512[i], 8);
  return out;
}

}  // namespace quillsum::download::digest

#pragma once

#include <cstddef>
#include <cstdint>

namespace quillsum::download::digest {

// The running state of MD5, SHA-1, SHA-256 and SHA-512 over the same bytes,
// in each algorithm's own word order, between calls into a kernel.
struct fourState {
  std::uint32_t md5[4];
  std::uint32_t sha1[5];
  std::uint32_t sha256[8];
  std::uint64_t sha512[8];
};

// One variant of the kernel: the fused pass over whole 128-byte strides
// (two blocks of MD5, SHA-1 and SHA-256 and one of SHA-512 each), and each
// algorithm alone over whole blocks of its own size, for the padded end.
// The functions only run on a CPU that has the variant's instructions.
struct fourKernel {
  const char* name;
  void (*strides)(fourState& s, const unsigned char* p, std::size_t count);
  void (*md5)(fourState& s, const unsigned char* p, std::size_t blocks);
  void (*sha1)(fourState& s, const unsigned char* p, std::size_t blocks);
  void (*sha256)(fourState& s, const unsigned char* p, std::size_t blocks);
  void (*sha512)(fourState& s, const unsigned char* p, std::size_t blocks);
};

// The variants built into this binary, null where a build leaves them out.
// Whether this CPU can run one is for cpuOffers to say.
const fourKernel* shaniKernel();  // SHA-NI and SSE4.1; tests only, see dispatch
const fourKernel* avx512Kernel();  // SHA-NI, AVX-512F/VL and BMI2

enum class cpuFeature { shaniKernel, avx512Kernel };
// True when the processor has the instructions and the operating system
// saves the registers the variant uses.
bool cpuOffers(cpuFeature f);

}  // namespace quillsum::download::digest

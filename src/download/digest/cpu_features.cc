#include <cpuid.h>

#include <cstdint>

#include "download/digest/four_kernel.h"

namespace quillsum::download::digest {

namespace {

struct features {
  bool sha = false, sse41 = false, ssse3 = false, avx512f = false,
       avx512vl = false, bmi2 = false, osAVX512 = false;
};

std::uint64_t enabledState() {
  std::uint32_t lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

features probe() {
  features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  f.sse41 = (c & bit_SSE4_1) != 0;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.sha = (b & bit_SHA) != 0;
  f.avx512f = (b & bit_AVX512F) != 0;
  f.avx512vl = (b & bit_AVX512VL) != 0;
  f.bmi2 = (b & bit_BMI2) != 0;
  // The processor may have AVX-512 while the operating system does not save
  // its registers: XCR0 must enable SSE and AVX state (bits 1-2) and the
  // opmask and both halves of the upper registers (bits 5-7).
  f.osAVX512 = osxsave && (enabledState() & 0xE6) == 0xE6;
  return f;
}

}  // namespace

bool cpuOffers(cpuFeature want) {
  static const features f = probe();
  const bool shani = f.sha && f.ssse3 && f.sse41;
  switch (want) {
    case cpuFeature::shaniKernel:
      return shani;
    case cpuFeature::avx512Kernel:
      return shani && f.avx512f && f.avx512vl && f.bmi2 && f.osAVX512;
  }
  return false;
}

}  // namespace quillsum::download::digest

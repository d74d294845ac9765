#pragma once

#include <cstddef>
#include <cstdint>

#include "download/digest/digest_bytes.h"
#include "download/digest/four_kernel.h"

namespace quillsum::download::digest {

// The four digests over a stream of pieces of any size, through one kernel
// variant: whole 128-byte strides go to the fused pass, the rest waits in a
// small buffer, and the padded end goes through each algorithm alone.
// A plain value; one thread at a time.
class fourStream {
 public:
  // The kernel must be one this CPU runs.
  explicit fourStream(const fourKernel& k);

  void write(const unsigned char* p, std::size_t n);
  // The stream is spent afterwards.
  digestBytes finish();

 private:
  const fourKernel* kernel;
  fourState st;
  unsigned char pending[128];
  std::size_t used = 0;
  std::uint64_t total = 0;  // bytes; the tool's sizes are signed 64-bit
};

}  // namespace quillsum::download::digest

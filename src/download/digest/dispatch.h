#pragma once

#include "download/digest/four_kernel.h"

namespace quillsum::download::digest {

// Which code computes the four digests. The tool always takes the automatic
// choice; tests name a path to run each one that this machine offers. The
// split paths spread OpenSSL's digests over one, two or three helper
// threads beside the caller (split_digests.h).
enum class digestPath {
  automatic,
  openssl,
  shaniKernel,
  avx512Kernel,
  splitTwo,
  splitThree,
  splitFour
};

// The kernel for a path, or null for OpenSSL. The automatic choice is made
// once for the process, on first use: the AVX-512 variant where this CPU
// runs it and it passes the self-check, else OpenSSL. Safe for concurrent
// use.
const fourKernel* kernelFor(digestPath p);

// Whether this build and CPU can take the path.
bool offers(digestPath p);

// Known answers and a random buffer in random pieces, each compared with
// OpenSSL; false also when OpenSSL cannot compute the reference.
bool passesSelfCheck(const fourKernel& k);

}  // namespace quillsum::download::digest

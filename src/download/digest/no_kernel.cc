// The build without the kernel (QUILLSUM_DIGEST_KERNEL=OFF, or a processor
// other than x86-64): every digest goes through OpenSSL.
#include "download/digest/four_kernel.h"

namespace quillsum::download::digest {

const fourKernel* shaniKernel() { return nullptr; }
const fourKernel* avx512Kernel() { return nullptr; }
bool cpuOffers(cpuFeature) { return false; }

}  // namespace quillsum::download::digest

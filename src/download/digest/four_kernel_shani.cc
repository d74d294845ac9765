// Compiled with -msha -mssse3 -msse4.1 (see CMakeLists.txt): MD5 and
// SHA-512's rounds on the scalar units, SHA-1 and SHA-256 on the SHA-NI unit,
// SHA-512's message schedule in SSE registers.
#include "download/digest/four_rounds.h"

namespace quillsum::download::digest {

namespace {

// Slots per stride; bench/download/RESULTS.md has how the choice was made.
constexpr int shaniSlots = 16;

const fourKernel shani{
    .name = "sha-ni",
    .strides = strides<scheduleSSE, shaniSlots>,
    .md5 = md5Blocks,
    .sha1 = sha1Blocks,
    .sha256 = sha256Blocks,
    .sha512 = sha512Blocks<scheduleSSE>,
};

}  // namespace

const fourKernel* shaniKernel() { return &shani; }

}  // namespace quillsum::download::digest

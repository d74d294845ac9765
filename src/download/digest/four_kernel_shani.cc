// Compiled with -msha -msse4.1 (see CMakeLists.txt): MD5 and SHA-512 on the
// scalar units, SHA-1 and SHA-256 on the SHA-NI unit.
#include "download/digest/four_rounds.h"

namespace quillsum::download::digest {

namespace {

// Slots per stride; see bench/RESULTS.md for how the choice was measured.
constexpr int shaniSlots = 16;

const fourKernel shani{
    .name = "sha-ni",
    .strides = strides<scalarWords, shaniSlots>,
    .md5 = md5Blocks,
    .sha1 = sha1Blocks,
    .sha256 = sha256Blocks,
    .sha512 = sha512Blocks<scalarWords>,
};

}  // namespace

const fourKernel* shaniKernel() { return &shani; }

}  // namespace quillsum::download::digest

#pragma once

// OpenSSL's handles for the digests, for the .cc files of this folder only:
// a header that code outside it includes must not bring in OpenSSL's, so
// that the library can be upgraded or swapped here alone
// (scripts/check-layers.sh).

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>

#include "download/digest/openssl_digests.h"

namespace quillsum::download {

struct evpMDCtxCleanup {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using evpMDCtx = std::unique_ptr<EVP_MD_CTX, evpMDCtxCleanup>;

struct evpMDCleanup {
  void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
};
using evpMD = std::unique_ptr<EVP_MD, evpMDCleanup>;

// The algorithm, looked up once for the process: the implicit lookup behind
// EVP_md5() and its like takes a global lock on every use. Null when the
// library does not offer it.
const EVP_MD* digestAlgorithm(digestKind kind);

}  // namespace quillsum::download

namespace quillsum::download::digest {

struct opensslDigests::contexts {
  std::array<evpMDCtx, 4> ctx;  // MD5, SHA-1, SHA-256, SHA-512
};

// One algorithm's context, for a caller that feeds each from a thread of
// its own (split_digests.h) and then calls finish() once they are done.
inline EVP_MD_CTX* context(opensslDigests& d, digestKind kind) {
  return d.evp().ctx[static_cast<std::size_t>(kind)].get();
}

}  // namespace quillsum::download::digest

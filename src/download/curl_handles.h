#pragma once

#include <openssl/evp.h>

#include <memory>

namespace quillsum::download {

struct evpMDCtxCleanup {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using evpMDCtx = std::unique_ptr<EVP_MD_CTX, evpMDCtxCleanup>;

struct evpMDCleanup {
  void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
};
using evpMD = std::unique_ptr<EVP_MD, evpMDCleanup>;

enum class digestKind { md5, sha1, sha256, sha512 };

// The algorithm, looked up once for the process (download/digests.cc): the
// implicit lookup behind EVP_md5() and its like takes a global lock on every
// use. Null when the library does not offer it.
const EVP_MD* digestAlgorithm(digestKind kind);

}  // namespace quillsum::download

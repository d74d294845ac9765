#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>

#include "common/error.h"
#include "download/digest/digest_bytes.h"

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

// The algorithm, looked up once for the process: the implicit lookup behind
// EVP_md5() and its like takes a global lock on every use. Null when the
// library does not offer it.
const EVP_MD* digestAlgorithm(digestKind kind);

}  // namespace quillsum::download

namespace quillsum::download::digest {

// OpenSSL's four digests fed one after another: the path on a CPU without
// the kernel's instructions, and the reference the kernel is checked
// against. Move-only; one thread at a time.
class opensslDigests {
 public:
  static result<opensslDigests> make();

  [[nodiscard]] result<void> write(std::span<const unsigned char> bytes);
  // The digests are spent afterwards.
  result<digestBytes> finish();

  // One algorithm's context, for a caller that feeds each from a thread of
  // its own (split_digests.h) and then calls finish() once they are done.
  EVP_MD_CTX* context(digestKind kind) {
    return ctxs[static_cast<std::size_t>(kind)].get();
  }

 private:
  opensslDigests() = default;
  std::array<evpMDCtx, 4> ctxs;  // MD5, SHA-1, SHA-256, SHA-512
};

}  // namespace quillsum::download::digest

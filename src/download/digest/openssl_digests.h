#pragma once

#include <memory>
#include <span>

#include "common/error.h"
#include "download/digest/digest_bytes.h"

namespace quillsum::download {

enum class digestKind { md5, sha1, sha256, sha512 };

}  // namespace quillsum::download

namespace quillsum::download::digest {

// OpenSSL's four digests fed one after another: the path on a CPU without
// the kernel's instructions, and the reference the kernel is checked
// against. Move-only; one thread at a time. OpenSSL's contexts are behind
// a pointer to a type that only this folder's .cc files see
// (download/digest/evp_handles.h): one allocation a stream, none a write.
class opensslDigests {
 public:
  struct contexts;

  static result<opensslDigests> make();
  opensslDigests(opensslDigests&&) noexcept;
  opensslDigests& operator=(opensslDigests&&) noexcept;
  ~opensslDigests();

  [[nodiscard]] result<void> write(std::span<const unsigned char> bytes);
  // The digests are spent afterwards.
  result<digestBytes> finish();

  // The contexts themselves, for context() in evp_handles.h.
  contexts& evp() { return *ctxs; }

 private:
  explicit opensslDigests(std::unique_ptr<contexts> c);
  std::unique_ptr<contexts> ctxs;
};

}  // namespace quillsum::download::digest

/*
 * Hashes text to hexadecimal with the shared SHA-256 algorithm, and wipes secrets in place.
 */
#include "download/digest/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <span>

#include "common/hex.h"
#include "download/digest/evp_handles.h"

namespace quillsum::download {

result<std::string> sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha256 = digestAlgorithm(digestKind::sha256);
  if (sha256 == nullptr ||
      EVP_Digest(text.data(), text.size(), md, &len, sha256, nullptr) != 1) {
    return fail("计算签名失败");
  }
  // Only the first len bytes of md are filled: 32 for SHA-256, which gives 64 characters.
  return hexText(std::span(md, len));
}

void wipeSecret(std::string& s) noexcept {
  OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace quillsum::download

/*
 * Computes reference digests as lowercase hex text by passing the whole input to OpenSSL in one
 * call per algorithm.
 */
#include "testing/reference_digests.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "common/format.h"

namespace quillsum::testing {

namespace {

std::string hexDigest(const EVP_MD* md, std::string_view bytes) {
  // Sized for the largest digest; len then tells how many bytes this algorithm filled.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a", so MD5's 16 bytes always give 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

}  // namespace

hashes digestOf(std::string_view bytes) {
  return hashes{.MD5 = hexDigest(EVP_md5(), bytes),
                .SHA1 = hexDigest(EVP_sha1(), bytes),
                .SHA256 = hexDigest(EVP_sha256(), bytes),
                .SHA512 = hexDigest(EVP_sha512(), bytes),
                .Size = static_cast<std::int64_t>(bytes.size())};
}

}  // namespace quillsum::testing

/*
 * Decides whether an API request carries the expected headers and a matching signature. The
 * headers are checked first, because the signed text is then built by dereferencing them.
 */
#include "stand_in/signature.h"

#include <openssl/evp.h>

#include <span>
#include <string_view>

#include "common/hex.h"

namespace quillsum::standin {

namespace {

// EVP_Digest sets len to 32 for SHA-256, so only that part of md is converted.
std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hexText(std::span(md, len));
}

// Digits only: "", "-5" and "1.5" all fail.
bool decimal(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool signedCorrectly(const httpRequest& req, const serverOptions& opts) {
  const std::string* contentType = req.header("Content-Type");
  const std::string* access = req.header("X-Access-Key");
  const std::string* stamp = req.header("X-Timestamp");
  const std::string* user = req.header("X-User-Id");
  const std::string* signature = req.header("X-Signature");
  const bool headersOK =
      contentType != nullptr && *contentType == "application/json" &&
      access != nullptr && *access == opts.accessKey && stamp != nullptr &&
      decimal(*stamp) && user != nullptr &&
      (opts.owner.empty() || *user == opts.owner) && signature != nullptr &&
      req.method == "POST";
  if (!headersOK) return false;
  // Fields are joined unencoded in this fixed order, for example
  // /p?body_data={}&header_access_key=A&header_secret_key=S&header_timestamp=5&header_user_id=7.
  const std::string text =
      req.path + "?body_data=" + req.body + "&header_access_key=" + *access +
      "&header_secret_key=" + opts.secretKey + "&header_timestamp=" + *stamp +
      "&header_user_id=" + *user;
  return sha256Hex(text) == *signature;
}

}  // namespace quillsum::standin

#include "download/digests.h"

#include <array>
#include <string>

#include "common/hex.h"
#include "download/curl_handles.h"

namespace quillsum::download {

namespace {

// Freed at exit before OpenSSL's own clean-up, which the first lookup
// registers.
struct algorithms {
  std::array<evpMD, 4> md{evpMD(EVP_MD_fetch(nullptr, "MD5", nullptr)),
                          evpMD(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
                          evpMD(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
                          evpMD(EVP_MD_fetch(nullptr, "SHA512", nullptr))};
};

}  // namespace

const EVP_MD* digestAlgorithm(digestKind kind) {
  static const algorithms fetched;
  return fetched.md[static_cast<std::size_t>(kind)].get();
}

struct fourDigests::state {
  std::array<evpMDCtx, 4> ctxs;  // MD5, SHA-1, SHA-256, SHA-512
};

fourDigests::fourDigests(std::unique_ptr<state> s) : st(std::move(s)) {}
fourDigests::fourDigests(fourDigests&&) noexcept = default;
fourDigests& fourDigests::operator=(fourDigests&&) noexcept = default;
fourDigests::~fourDigests() = default;

result<fourDigests> fourDigests::make() {
  auto s = std::make_unique<state>();
  const EVP_MD* kinds[] = {
      digestAlgorithm(digestKind::md5), digestAlgorithm(digestKind::sha1),
      digestAlgorithm(digestKind::sha256), digestAlgorithm(digestKind::sha512)};
  for (std::size_t i = 0; i < s->ctxs.size(); ++i) {
    s->ctxs[i].reset(EVP_MD_CTX_new());
    if (kinds[i] == nullptr || !s->ctxs[i] ||
        EVP_DigestInit_ex(s->ctxs[i].get(), kinds[i], nullptr) != 1) {
      return fail("初始化摘要失败");
    }
  }
  return fourDigests(std::move(s));
}

result<void> fourDigests::write(std::span<const char> bytes) {
  for (evpMDCtx& c : st->ctxs) {
    if (EVP_DigestUpdate(c.get(), bytes.data(), bytes.size()) != 1) {
      return fail("计算摘要失败");
    }
  }
  return {};
}

result<hashes> fourDigests::finish(std::int64_t size) {
  std::array<std::string, 4> out;
  for (std::size_t i = 0; i < st->ctxs.size(); ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(st->ctxs[i].get(), md, &len) != 1) {
      return fail("计算摘要失败");
    }
    out[i] = hexText(std::span(md, len));
  }
  return hashes{.MD5 = std::move(out[0]),
                .SHA1 = std::move(out[1]),
                .SHA256 = std::move(out[2]),
                .SHA512 = std::move(out[3]),
                .Size = size};
}

}  // namespace quillsum::download

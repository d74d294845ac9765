/*
 * Runs MD5, SHA-1, SHA-256 and SHA-512 through OpenSSL, with one context for each. The algorithms
 * are fetched once, on first use, and shared by later streams; make() sets up the contexts,
 * write() feeds a piece to one after another, and finish() collects the results. Algorithms,
 * contexts and output spans are matched by position, in the order of digestKind.
 */
#include "download/digest/openssl_digests.h"

#include <algorithm>

#include "download/digest/evp_handles.h"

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
  // Null when the fetch failed, so callers check it; the fetch is not repeated, so the null stays
  // for the life of the process.
  return fetched.md[static_cast<std::size_t>(kind)].get();
}

}  // namespace quillsum::download

namespace quillsum::download::digest {

opensslDigests::opensslDigests(std::unique_ptr<contexts> c)
    : ctxs(std::move(c)) {}
// Defaulted here, where contexts is a complete type, as unique_ptr needs in order to delete it.
opensslDigests::opensslDigests(opensslDigests&&) noexcept = default;
opensslDigests& opensslDigests::operator=(opensslDigests&&) noexcept = default;
opensslDigests::~opensslDigests() = default;

result<opensslDigests> opensslDigests::make() {
  auto c = std::make_unique<contexts>();
  const EVP_MD* kinds[] = {
      digestAlgorithm(digestKind::md5), digestAlgorithm(digestKind::sha1),
      digestAlgorithm(digestKind::sha256), digestAlgorithm(digestKind::sha512)};
  for (std::size_t i = 0; i < c->ctx.size(); ++i) {
    c->ctx[i].reset(EVP_MD_CTX_new());
    if (kinds[i] == nullptr || !c->ctx[i] ||
        EVP_DigestInit_ex(c->ctx[i].get(), kinds[i], nullptr) != 1) {
      return fail("初始化摘要失败");
    }
  }
  return opensslDigests(std::move(c));
}

result<void> opensslDigests::write(std::span<const unsigned char> bytes) {
  for (evpMDCtx& c : ctxs->ctx) {
    // A failure midway leaves earlier contexts with these bytes and later ones without, so the
    // stream cannot be resumed.
    if (EVP_DigestUpdate(c.get(), bytes.data(), bytes.size()) != 1) {
      return fail("计算摘要失败");
    }
  }
  return {};
}

result<digestBytes> opensslDigests::finish() {
  digestBytes out;
  const std::span<unsigned char> into[] = {out.md5, out.sha1, out.sha256,
                                           out.sha512};
  for (std::size_t i = 0; i < ctxs->ctx.size(); ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The length is compared before the copy, which does not check the room in into[i] itself.
    if (EVP_DigestFinal_ex(ctxs->ctx[i].get(), md, &len) != 1 ||
        len != into[i].size()) {
      return fail("计算摘要失败");
    }
    std::copy(md, md + len, into[i].begin());
  }
  return out;
}

}  // namespace quillsum::download::digest

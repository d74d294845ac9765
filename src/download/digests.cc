/*
 * Computes the four digests of one stream behind a single interface, whichever of three engines
 * does the work. make() chooses the engine once, and write() and finish() then dispatch on the
 * variant it filled. The order of calls is make(), write() for each piece in stream order, then
 * finish() once.
 */
#include "download/digests.h"

#include <variant>

#include "common/hex.h"
#include "download/digest/four_stream.h"
#include "download/digest/openssl_digests.h"
#include "download/digest/split_digests.h"

namespace quillsum::download {

// Defined here so that users of the header need none of the engines' headers.
struct fourDigests::state {
  std::variant<digest::fourStream, digest::opensslDigests, digest::splitDigests>
      impl;
};

// The special members are defaulted here because std::unique_ptr can destroy a state only where
// that type is complete. After a move the source holds null and must not be written to or
// finished.
fourDigests::fourDigests(std::unique_ptr<state> s) : st(std::move(s)) {}
fourDigests::fourDigests(fourDigests&&) noexcept = default;
fourDigests& fourDigests::operator=(fourDigests&&) noexcept = default;
fourDigests::~fourDigests() = default;

result<fourDigests> fourDigests::make(digest::digestPath path,
                                      streamShape shape) {
  if (!digest::offers(path)) return fail("初始化摘要失败");
  if (path == digest::digestPath::automatic) {
    // An empty answer is no error: the choice falls through to the kernel or OpenSSL below.
    auto split = digest::splitDigests::whereItPays(
        shape.size, shape.callers, digest::kernelFor(path) != nullptr);
    if (split) return fourDigests(std::make_unique<state>(std::move(*split)));
  }
  if (path == digest::digestPath::splitTwo ||
      path == digest::digestPath::splitThree ||
      path == digest::digestPath::splitFour) {
    // The argument is one less than the number in the path's name, so splitFour passes 3. Unlike
    // the automatic path, a failure here is returned.
    auto split = digest::splitDigests::make(
        path == digest::digestPath::splitTwo     ? 1
        : path == digest::digestPath::splitThree ? 2
                                                 : 3);
    if (!split) return std::unexpected(split.error());
    return fourDigests(std::make_unique<state>(std::move(*split)));
  }
  if (const digest::fourKernel* k = digest::kernelFor(path)) {
    return fourDigests(std::make_unique<state>(digest::fourStream(*k)));
  }
  auto ossl = digest::opensslDigests::make();
  if (!ossl) return std::unexpected(ossl.error());
  return fourDigests(std::make_unique<state>(std::move(*ossl)));
}

result<void> fourDigests::write(std::span<const char> bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (auto* s = std::get_if<digest::fourStream>(&st->impl)) {
    s->write(p, bytes.size());
    return {};
  }
  if (auto* s = std::get_if<digest::splitDigests>(&st->impl)) {
    return s->write(std::span(p, bytes.size()));
  }
  return std::get<digest::opensslDigests>(st->impl).write(
      std::span(p, bytes.size()));
}

// size is only copied into the result, not compared with the bytes written, so the caller must
// have checked it.
result<hashes> fourDigests::finish(std::int64_t size) {
  digest::digestBytes d;
  if (auto* s = std::get_if<digest::fourStream>(&st->impl)) {
    d = s->finish();
  } else if (auto* t = std::get_if<digest::splitDigests>(&st->impl)) {
    auto got = t->finish();
    if (!got) return std::unexpected(got.error());
    d = *got;
  } else {
    auto got = std::get<digest::opensslDigests>(st->impl).finish();
    if (!got) return std::unexpected(got.error());
    d = *got;
  }
  return hashes{.MD5 = hexText(d.md5),
                .SHA1 = hexText(d.sha1),
                .SHA256 = hexText(d.sha256),
                .SHA512 = hexText(d.sha512),
                .Size = size};
}

}  // namespace quillsum::download

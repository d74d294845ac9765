#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/hashes.h"
#include "download/digest/dispatch.h"

namespace quillsum::download {

// MD5, SHA-1, SHA-256 and SHA-512 fed together in one pass, in that order.
// One attempt owns one; one thread at a time.
class fourDigests {
 public:
  // The tool takes the automatic path: the project's kernel where this CPU
  // runs it and it passed its self-check, OpenSSL otherwise. Tests name a
  // path that offers() accepts.
  static result<fourDigests> make(
      digest::digestPath path = digest::digestPath::automatic);
  fourDigests(fourDigests&&) noexcept;
  fourDigests& operator=(fourDigests&&) noexcept;
  ~fourDigests();

  [[nodiscard]] result<void> write(std::span<const char> bytes);
  // The lowercase hexadecimal digests; the digests are spent afterwards.
  result<hashes> finish(std::int64_t size);

  struct state;

 private:
  explicit fourDigests(std::unique_ptr<state> s);
  std::unique_ptr<state> st;
};

}  // namespace quillsum::download

#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/hashes.h"
#include "download/digest/dispatch.h"

namespace quillsum::download {

// What the automatic path weighs before it spreads a stream over threads.
struct streamShape {
  std::int64_t size = 0;  // bytes the stream will have; 0 when not known
  int callers = 1;        // threads that hash streams of their own at once
};

// MD5, SHA-1, SHA-256 and SHA-512 fed together in one pass, in that order.
// One attempt owns one; one thread at a time.
class fourDigests {
 public:
  // The tool takes the automatic path: a stream spread over idle cores
  // where that pays (download/digest/split_digests.h says when), else the
  // project's kernel where this CPU runs it and it passed its self-check,
  // else OpenSSL. Tests name a path that offers() accepts.
  static result<fourDigests> make(
      digest::digestPath path = digest::digestPath::automatic,
      streamShape shape = {});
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

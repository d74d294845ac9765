#pragma once

#include <array>

namespace quillsum::download::digest {

// The four finished digests as bytes, in the order they are printed.
struct digestBytes {
  std::array<unsigned char, 16> md5;
  std::array<unsigned char, 20> sha1;
  std::array<unsigned char, 32> sha256;
  std::array<unsigned char, 64> sha512;

  friend bool operator==(const digestBytes&, const digestBytes&) = default;
};

}  // namespace quillsum::download::digest

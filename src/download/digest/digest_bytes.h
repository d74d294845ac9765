#pragma once

#include <array>

namespace quillsum::download::digest {

// The four finished digests as bytes, in the order they are printed.
struct digestBytes {
  std::array<unsigned char, 16> MD5;
  std::array<unsigned char, 20> SHA1;
  std::array<unsigned char, 32> SHA256;
  std::array<unsigned char, 64> SHA512;

  friend bool operator==(const digestBytes&, const digestBytes&) = default;
};

}  // namespace quillsum::download::digest

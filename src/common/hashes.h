#pragma once

#include <cstdint>
#include <string>

namespace quillsum {

// The digests of one file as lowercase hexadecimal, and the bytes hashed.
struct hashes {
  std::string MD5;     // 32 characters
  std::string SHA1;    // 40
  std::string SHA256;  // 64
  std::string SHA512;  // 128
  std::int64_t Size = 0;

  friend bool operator==(const hashes&, const hashes&) = default;
};

}  // namespace quillsum

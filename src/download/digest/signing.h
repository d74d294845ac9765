#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quillsum::download {

// What a request's signature needs from the crypto library, so that the
// signing code above it stays plain code.

// Lowercase hexadecimal SHA-256 of text.
result<std::string> sha256Hex(std::string_view text);

// Overwrites s with zeros in a way the compiler may not drop as a dead
// store: s held the secret key.
void wipeSecret(std::string& s) noexcept;

}  // namespace quillsum::download

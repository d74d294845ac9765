#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "download/endpoints.h"

namespace quillsum::download {

// Compact JSON, members in the order of the body's table in
// download/endpoints.h, escaped the way the platform signs it: <, > and &
// and control characters as \u00xx, U+2028/U+2029 escaped, invalid UTF-8
// bytes as \ufffd, all else raw UTF-8.
std::string encodeJSON(const fileRequest& r);
std::string encodeJSON(const chunkRequest& r);

// Where text stops naming one exact thing in a body: the offset of its
// first byte that is no part of valid UTF-8 (JSON can only carry it as
// U+FFFD), or of a U+FFFD itself (what a server's conversion puts in
// place of a code it has no character for); none when every byte goes out
// as it is.
std::optional<std::size_t> inexactAt(std::string_view text);

// What is signed: looks like a query string but is never sent. It holds the
// secret key, so it must not be logged or kept.
std::string signingText(std::string_view path, std::string_view body,
                        std::string_view accessKey, std::string_view secretKey,
                        std::string_view timestamp, std::string_view owner);

}  // namespace quillsum::download

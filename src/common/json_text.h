#pragma once

#include <string>
#include <string_view>

namespace quillsum {

// A JSON text literal, quotes included, escaped the way the platform signs
// it (and safe anywhere else JSON goes): <, > and & and control characters
// as \u00xx, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd, all
// else raw UTF-8.
void appendJSONText(std::string& out, std::string_view text);

}  // namespace quillsum

#pragma once

#include <string_view>

namespace quillsum::database {

// Data type names as the information schema spells them (lower case, no
// width or sign).

// True for the integer types an id or create_user may have.
bool integerType(std::string_view dataType);

// True for the types that keep a hex text as it is: numbers, dates and
// binary strings convert or pad it.
bool characterType(std::string_view dataType);

// True for the binary string types, whose values are bytes in no character
// set.
bool binaryType(std::string_view dataType);

// True for the approximate numeric types (FLOAT, DOUBLE and its synonym
// REAL), whose text is rounded.
bool approximateType(std::string_view dataType);

}  // namespace quillsum::database

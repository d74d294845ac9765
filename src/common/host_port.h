#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillsum {

// A "host:port" address taken apart: a bracketed IPv6 literal loses its
// brackets; either part may be empty, and neither is examined further.
struct hostPort {
  std::string host;
  std::string port;
};

// Why an address could not be taken apart. Callers word it themselves.
enum class hostPortFault {
  missingPort,     // no colon, or none right after "]"
  missingBracket,  // "[" never closed
  tooManyColons,   // a colon outside brackets besides the port's
  strayOpen,       // "[" anywhere but at the start
  strayClose,      // "]" anywhere but closing a leading "["
};

// The port is left as text because the two readers of an address differ:
// the settings check only says whether the text is well formed (":" is),
// while connecting needs a port it can use (see portNumber).
std::expected<hostPort, hostPortFault> parseHostPort(std::string_view address);

// A port to connect to: decimal digits only (no sign, no blank), with a
// value from 1 to 65535; leading zeros are allowed. Nothing otherwise.
std::optional<unsigned int> portNumber(std::string_view port);

}  // namespace quillsum

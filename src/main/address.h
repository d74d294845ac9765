#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quillsum {

// A "host:port" address: a bracketed IPv6 literal loses its brackets;
// either part may be empty, and neither is examined further.
struct hostPort {
  std::string host;
  std::string port;
};

// Fails for a missing port, a colon too many outside brackets, or a stray
// bracket, with texts like "address db: missing port in address".
result<hostPort> splitHostPort(std::string_view address);

// True for an http or https root address (scheme in any letter case): a
// host name, an optional port, and no user information, path, query or
// fragment, not even an empty "?" or "#".
bool isRootURL(std::string_view url);

}  // namespace quillsum
